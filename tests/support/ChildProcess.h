#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// How a child process ended, as waitpid reports it.
struct ChildResult
{
    bool finished = false; // false: still running at the deadline, then killed
    bool signaled = false; // WIFSIGNALED
    int signal = 0;        // WTERMSIG
    int exitCode = -1;     // WEXITSTATUS
    QByteArray output;     // standard output and standard error together
};

// Runs a program to its end with a bound, for tests of processes that crash on purpose.
class ChildProcess
{
public:
    // The child gets the test's environment plus `environment`.
    static ChildResult run(const QString& program, const QStringList& arguments,
                           const QMap<QString, QString>& environment = {}, int timeoutMs = 60000);
};
