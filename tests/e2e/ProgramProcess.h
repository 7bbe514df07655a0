#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

// The test build of the program as a child in a process group of its own, driven through
// its automation hook (standard input and output); its standard error (the log's copy)
// is kept apart.
class ProgramProcess
{
public:
    ProgramProcess();
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    bool start(const QString& program, const QMap<QString, QString>& environment);
    qint64 pid() const { return m_pid; }

    // One request, its answer's text; false on an error answer, an end or the time-out.
    bool request(const QString& line, QString* answer = nullptr, int timeoutMs = 10000);
    // Asks `line` until the answer satisfies `done` (the event loop keeps running).
    bool waitForAnswer(const QString& line, const std::function<bool(const QString&)>& done, int timeoutMs,
                       QString* last = nullptr);
    // "@@event" lines so far, without the prefix.
    QStringList events();

    // Waits for the end; false when it did not end in time (then it is killed).
    bool waitForExit(int timeoutMs);
    bool exitedNormally() const;
    int exitCode() const;
    // Whether any process of the child's group is still alive (a child it left behind).
    bool groupAlive() const;
    QByteArray standardError();
    // Everything it wrote to standard output, the hook's lines included.
    QByteArray standardOutput();

private:
    void readOutput();

    QProcess* m_process = nullptr;
    qint64 m_pid = 0;
    QByteArray m_outBuffer;
    QStringList m_replies;
    QStringList m_events;
    QByteArray m_stderr;
    QByteArray m_stdout;
};
