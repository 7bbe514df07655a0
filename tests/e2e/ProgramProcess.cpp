#include "ProgramProcess.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

// Puts the child into a process group of its own, so that whatever it starts can be
// found (and stopped) through the group after it ended.
class GroupProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

} // namespace

ProgramProcess::ProgramProcess() : m_process(new GroupProcess) {}

ProgramProcess::~ProgramProcess()
{
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    if (m_pid > 0)
        ::kill(static_cast<pid_t>(-m_pid), SIGKILL);
    delete m_process;
}

bool ProgramProcess::start(const QString& program, const QMap<QString, QString>& environment)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        env.insert(it.key(), it.value());
    m_process->setProcessEnvironment(env);
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(m_process, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    QObject::connect(m_process, &QProcess::readyReadStandardError,
                     [this] { m_stderr += m_process->readAllStandardError(); });
    m_process->start(program, QStringList());
    if (!m_process->waitForStarted(10000))
        return false;
    m_pid = m_process->processId();
    return true;
}

void ProgramProcess::readOutput()
{
    const QByteArray bytes = m_process->readAllStandardOutput();
    m_stdout += bytes;
    m_outBuffer += bytes;
    int end;
    while ((end = m_outBuffer.indexOf('\n')) >= 0) {
        QString line = QString::fromUtf8(m_outBuffer.left(end));
        m_outBuffer.remove(0, end + 1);
        // The program writes to standard output itself too (the feedback service's answer,
        // without a line break): a line may carry that in front of the hook's marker.
        const int marker = line.indexOf(QLatin1String("@@"));
        if (marker > 0)
            line.remove(0, marker);
        if (line.startsWith(QLatin1String("@@reply ")))
            m_replies << line.mid(8);
        else if (line.startsWith(QLatin1String("@@event ")))
            m_events << line.mid(8);
    }
}

bool ProgramProcess::request(const QString& line, QString* answer, int timeoutMs)
{
    if (m_process->state() != QProcess::Running)
        return false;
    m_replies.clear();
    m_process->write(line.toUtf8() + '\n');
    const QDeadlineTimer deadline(timeoutMs);
    while (m_replies.isEmpty() && m_process->state() == QProcess::Running && !deadline.hasExpired())
        QTest::qWait(20);
    if (m_replies.isEmpty())
        return false;
    const QString reply = m_replies.takeFirst();
    const bool ok = reply.startsWith(QLatin1String("ok"));
    if (answer)
        *answer = reply.mid(ok ? 3 : 6);
    return ok;
}

bool ProgramProcess::waitForAnswer(const QString& line, const std::function<bool(const QString&)>& done,
                                   int timeoutMs, QString* last)
{
    const QDeadlineTimer deadline(timeoutMs);
    QString answer;
    while (true) {
        const bool ok = request(line, &answer);
        if (last)
            *last = answer;
        if (ok && done(answer))
            return true;
        if (deadline.hasExpired() || m_process->state() != QProcess::Running)
            return false;
        QTest::qWait(100);
    }
}

QStringList ProgramProcess::events()
{
    readOutput();
    return m_events;
}

bool ProgramProcess::waitForExit(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (m_process->state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(50);
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
        return false;
    }
    readOutput();
    m_stderr += m_process->readAllStandardError();
    return true;
}

bool ProgramProcess::exitedNormally() const
{
    return m_process->exitStatus() == QProcess::NormalExit;
}

int ProgramProcess::exitCode() const
{
    return m_process->exitCode();
}

bool ProgramProcess::groupAlive() const
{
    if (m_pid <= 0)
        return false;
    return ::kill(static_cast<pid_t>(-m_pid), 0) == 0 || errno == EPERM;
}

QByteArray ProgramProcess::standardError()
{
    m_stderr += m_process->readAllStandardError();
    return m_stderr;
}

QByteArray ProgramProcess::standardOutput()
{
    readOutput();
    return m_stdout;
}
