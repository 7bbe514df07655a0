#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

class QSocketNotifier;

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
    // Like start(), with standard input and output through named pipes in `folder` that
    // this object holds open, and standard error into a file there. What the program starts
    // detached inherits them: the updater it hands over to, and the program the updater
    // starts again, which then answers here as the first one did. Nothing any of them
    // writes meets a pipe closed at the first one's end.
    bool startThroughNamedPipes(const QString& program, const QMap<QString, QString>& environment,
                                const QString& folder);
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
    // With named pipes: waits until every process holding them has ended, the ones started
    // detached included; false when they did not in time (then they are killed).
    bool waitForPipesClosed(int timeoutMs);
    bool exitedNormally() const;
    int exitCode() const;
    // Whether any process of the child's group is still alive (a child it left behind).
    bool groupAlive() const;
    QByteArray standardError();
    // Everything it wrote to standard output, the hook's lines included.
    QByteArray standardOutput();

private:
    void readOutput();
    QByteArray readPipe();
    bool answering() const;
    // The processes that write into the output pipe.
    QList<qint64> pipeWriters() const;
    void killPipeWriters();

    QProcess* m_process = nullptr;
    qint64 m_pid = 0;
    QByteArray m_outBuffer;
    QStringList m_replies;
    QStringList m_events;
    QByteArray m_stderr;
    QByteArray m_stdout;
    // Named pipes: ours to write requests into and to read answers from.
    QString m_outputPipe;
    QString m_errorFile;
    int m_inputFd = -1;
    int m_outputFd = -1;
    QSocketNotifier* m_outputNotifier = nullptr;
    bool m_pipesClosed = false;
};
