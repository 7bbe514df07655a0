/*
 * Runs a program under test as a child in its own process group and talks to it line by line:
 * requests go to its standard input, and output lines carrying "@@reply " or "@@event " are
 * collected. It uses either the plain QProcess channels or, through startThroughNamedPipes, two
 * named pipes in a folder, so that processes the program starts detached can keep answering and be
 * found through /proc by the pipe they hold as standard output. readOutput is the one collector
 * for both modes; the Qt signals, the socket notifier and the polling loops all feed it, and those
 * loops spin the event loop with QTest::qWait so the deliveries happen. The destructor kills the
 * child, its group and any remaining pipe writers before it closes the descriptors.
 */
#include "ProgramProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Puts the child into a process group of its own, so that whatever it starts can be
// found (and stopped) through the group after it ended.
class GroupProcess : public QProcess
{
protected:
    // Runs in the child between fork and exec, making its pid the group id; signalling -m_pid in
    // the destructor and groupAlive relies on that.
    void setupChildProcess() override { ::setpgid(0, 0); }
};

} // namespace

ProgramProcess::ProgramProcess() : m_process(new GroupProcess) {}

ProgramProcess::~ProgramProcess()
{
    // The direct child goes first, with up to 5 s to end, then the whole group, so children that
    // stayed in the group die too.
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    if (m_pid > 0)
        ::kill(static_cast<pid_t>(-m_pid), SIGKILL);
    // What it started detached is in sessions of its own: found by the pipe they hold.
    if (m_outputFd >= 0 && !m_pipesClosed)
        killPipeWriters();
    // The notifier goes before the descriptor it watches is closed.
    delete m_outputNotifier;
    for (const int fd : {m_inputFd, m_outputFd}) {
        if (fd >= 0)
            ::close(fd);
    }
    delete m_process;
}

bool ProgramProcess::startThroughNamedPipes(const QString& program, const QMap<QString, QString>& environment,
                                            const QString& folder)
{
    QDir().mkpath(folder);
    // With links resolved, as /proc names what a process holds open: that is how the
    // processes holding the pipes are found at the end.
    const QString dir = QFileInfo(folder).canonicalFilePath();
    // canonicalFilePath is empty when the folder does not exist, that is, when mkpath failed.
    if (dir.isEmpty())
        return false;
    const QString input = dir + QStringLiteral("/stdin");
    m_outputPipe = dir + QStringLiteral("/stdout");
    m_errorFile = dir + QStringLiteral("/stderr");
    for (const QString& pipe : {input, m_outputPipe}) {
        // A leftover file of that name would make mkfifo fail, so it is removed first.
        QFile::remove(pipe);
        if (::mkfifo(QFile::encodeName(pipe).constData(), 0600) != 0)
            return false;
    }
    // Both ends are held here for as long as this object lives: the reading end of the
    // output, and the input both ways, so that opening either never waits for a partner
    // and the input never reaches its end.
    m_outputFd = ::open(QFile::encodeName(m_outputPipe).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    m_inputFd = ::open(QFile::encodeName(input).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_outputFd < 0 || m_inputFd < 0)
        return false;
    m_process->setStandardInputFile(input);
    m_process->setStandardOutputFile(m_outputPipe);
    // Standard error goes to an ordinary file, appended to across runs, which standardError reads
    // back whole.
    m_process->setStandardErrorFile(m_errorFile, QIODevice::Append);
    if (!start(program, environment))
        return false;
    // Created only once the start succeeded; since m_outputFd is set, readOutput then reads the
    // pipe rather than QProcess.
    m_outputNotifier = new QSocketNotifier(m_outputFd, QSocketNotifier::Read);
    QObject::connect(m_outputNotifier, &QSocketNotifier::activated, [this] { readOutput(); });
    return true;
}

bool ProgramProcess::start(const QString& program, const QMap<QString, QString>& environment)
{
    // Given entries override the inherited ones with the same name.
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
    // Kept for signalling the process group, even after QProcess has forgotten the child.
    m_pid = m_process->processId();
    return true;
}

QByteArray ProgramProcess::readPipe()
{
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        // The descriptor is non-blocking, so the loop ends on -1 (nothing more for now) or 0, and
        // only EINTR retries.
        const ssize_t n = ::read(m_outputFd, buffer, sizeof(buffer));
        if (n > 0) {
            bytes.append(buffer, static_cast<int>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            // Every writer has ended; the pipe reads as ended from now on.
            m_pipesClosed = true;
            if (m_outputNotifier)
                m_outputNotifier->setEnabled(false);
        }
        return bytes;
    }
}

bool ProgramProcess::answering() const
{
    // In pipe mode the program counts as answering while anything still holds the output pipe,
    // which can outlast the direct child.
    return m_outputFd >= 0 ? !m_pipesClosed : m_process->state() == QProcess::Running;
}

QList<qint64> ProgramProcess::pipeWriters() const
{
    QList<qint64> writers;
    const QByteArray pipe = QFile::encodeName(m_outputPipe);
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid || pid == ::getpid())
            continue;
        char target[4096];
        // Only descriptor 1 is checked, so a process holding the pipe under another number is not
        // found; readlink gives no terminator, hence the length n.
        const QByteArray link = QFile::encodeName(proc.filePath(entry + QStringLiteral("/fd/1")));
        const ssize_t n = ::readlink(link.constData(), target, sizeof(target));
        if (n > 0 && QByteArray(target, static_cast<int>(n)) == pipe)
            writers << pid;
    }
    return writers;
}

void ProgramProcess::killPipeWriters()
{
    for (const qint64 pid : pipeWriters())
        ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool ProgramProcess::waitForPipesClosed(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Output is read every 50 ms while waiting; on timeout the remaining writers are killed and
    // false is returned.
    while (answering() && !deadline.hasExpired()) {
        QTest::qWait(50);
        readOutput();
    }
    if (answering()) {
        killPipeWriters();
        return false;
    }
    return true;
}

void ProgramProcess::readOutput()
{
    const QByteArray bytes = m_outputFd >= 0 ? readPipe() : m_process->readAllStandardOutput();
    m_stdout += bytes;
    m_outBuffer += bytes;
    int end;
    // A line without its break stays in m_outBuffer until the rest arrives.
    while ((end = m_outBuffer.indexOf('\n')) >= 0) {
        QString line = QString::fromUtf8(m_outBuffer.left(end));
        m_outBuffer.remove(0, end + 1);
        // The program writes to standard output itself too (the feedback service's answer,
        // without a line break): a line may carry that in front of the hook's marker.
        const int marker = line.indexOf(QLatin1String("@@"));
        // For "5@@reply ok 7", marker is 1 and the line becomes "@@reply ok 7"; 0 needs nothing,
        // -1 means no marker.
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
    if (!answering())
        return false;
    // Replies left from earlier requests are dropped so the first reply taken belongs to this
    // line.
    m_replies.clear();
    const QByteArray bytes = line.toUtf8() + '\n';
    if (m_inputFd >= 0) {
        // The input pipe is non-blocking, so a short write, for example when the pipe is full,
        // fails the request.
        if (::write(m_inputFd, bytes.constData(), static_cast<size_t>(bytes.size())) != bytes.size())
            return false;
    } else {
        m_process->write(bytes);
    }
    const QDeadlineTimer deadline(timeoutMs);
    while (m_replies.isEmpty() && answering() && !deadline.hasExpired())
        QTest::qWait(20);
    if (m_replies.isEmpty())
        return false;
    const QString reply = m_replies.takeFirst();
    // For "ok 7" the answer is "7" and true is returned; for any other reply the first six
    // characters are dropped and false is returned.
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
        // Each try uses request's own timeout; last gets the latest answer, even from a failed
        // try.
        const bool ok = request(line, &answer);
        if (last)
            *last = answer;
        if (ok && done(answer))
            return true;
        if (deadline.hasExpired() || !answering())
            return false;
        // Retries every 100 ms until done accepts an ok answer, the deadline passes or the program
        // stops answering.
        QTest::qWait(100);
    }
}

QStringList ProgramProcess::events()
{
    readOutput();
    // Events pile up and are never cleared, so this returns every event since the start.
    return m_events;
}

bool ProgramProcess::waitForExit(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (m_process->state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(50);
    if (m_process->state() != QProcess::NotRunning) {
        // On timeout the child is killed and output is not drained.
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
    // Signal 0 only tests existence; EPERM still means some process of the group exists.
    return ::kill(static_cast<pid_t>(-m_pid), 0) == 0 || errno == EPERM;
}

QByteArray ProgramProcess::standardError()
{
    // Pipe mode reads the whole file on each call; otherwise the bytes gathered from the channel
    // are returned.
    if (!m_errorFile.isEmpty()) {
        QFile file(m_errorFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    m_stderr += m_process->readAllStandardError();
    return m_stderr;
}

QByteArray ProgramProcess::standardOutput()
{
    readOutput();
    // Includes everything read so far, marker lines and other output alike.
    return m_stdout;
}
