/*
 * Runs a program with posix_spawn, with its standard output and standard error both sent into one
 * temporary file. It then waits for the child to exit, up to a deadline, by polling a pidfd, and
 * kills it with SIGKILL if it has not ended. Finally it reaps the child with waitpid and fills a
 * ChildResult from the exit status and the file's contents. The child's environment is the
 * parent's, minus any names the map overrides, plus the map's entries.
 */
#include "ChildProcess.h"

#include <QFile>
#include <QTemporaryFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Arguments and environment as the NULL-terminated arrays posix_spawn wants.
class CStrings
{
public:
    void add(const QByteArray& s) { m_strings.push_back(s); }
    // Rebuilds the pointer list on every call from the current strings, so the returned array
    // holds only until the next add.
    char** data()
    {
        m_pointers.clear();
        for (QByteArray& s : m_strings)
            m_pointers.push_back(s.data());
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    std::vector<QByteArray> m_strings;
    std::vector<char*> m_pointers;
};

} // namespace

ChildResult ChildProcess::run(const QString& program, const QStringList& arguments,
                              const QMap<QString, QString>& environment, int timeoutMs)
{
    ChildResult result;
    QTemporaryFile output;
    if (!output.open())
        return result;

    CStrings argv;
    argv.add(QFile::encodeName(program));
    for (const QString& a : arguments)
        argv.add(QFile::encodeName(a));
    CStrings envp;
    for (char** e = environ; *e; ++e) {
        const QByteArray entry(*e);
        // The name is the text before the first '=', so a map key HOME drops the inherited
        // HOME=... and the map's value is the only one the child sees.
        if (!environment.contains(QString::fromLocal8Bit(entry.left(entry.indexOf('=')))))
            envp.add(entry);
    }
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        envp.add(it.key().toLocal8Bit() + '=' + it.value().toLocal8Bit());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both descriptors share one open file, so output and errors interleave in the order they were
    // written.
    posix_spawn_file_actions_adddup2(&actions, output.handle(), 1);
    posix_spawn_file_actions_adddup2(&actions, output.handle(), 2);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so program must name the executable's path.
    const int spawned = posix_spawn(&pid, argv.data()[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return result;

    // Wait for the child's end, not for a time: the pidfd becomes readable when it exits.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // If pidfd_open fails, finished stays false and the child is killed rather than waited on
    // without a bound.
    if (pidfd >= 0) {
        pollfd entry{pidfd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&entry, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        close(pidfd);
        // poll returns 0 when timeoutMs passes with no exit.
        result.finished = ready > 0;
    }
    if (!result.finished)
        kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child in both cases, so after a kill the status reports SIGKILL.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.signaled = WIFSIGNALED(status);
    result.signal = result.signaled ? WTERMSIG(status) : 0;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    // Opens the file again by name because the offset shared with the child sits at the end of
    // what it wrote.
    QFile reader(output.fileName());
    if (reader.open(QIODevice::ReadOnly))
        result.output = reader.readAll();
    return result;
}
