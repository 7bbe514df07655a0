#include "InstallFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <vector>

#include <signal.h>
#include <spawn.h>

extern char** environ;

const char* const InstallFolder::kPublisher = "VeskPublisher";
const char* const InstallFolder::kUpdater = "VeskUpdater";
const char* const InstallFolder::kUpdaterBackup = "VeskUpdater.bak";
const char* const InstallFolder::kUpdateIni = "update.ini";

QString InstallFolder::defaultPath()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

QString InstallFolder::file(const QString& dir, const char* name)
{
    return QDir(dir).absoluteFilePath(QString::fromLatin1(name));
}

bool InstallFolder::startDetached(const QString& dir, const char* program, const QStringList& arguments)
{
    const QString path = file(dir, program);
    // A folder of that name would be "started" by nothing; say so instead.
    if (!QFileInfo(path).isFile())
        return false;

    // The caller has other threads, which may hold any lock at the moment of the start. A
    // forked copy of it that allocated or took a lock before exec could wait forever, and
    // the caller with it; posix_spawn runs nothing of ours in the child, so all it needs
    // is made here.
    std::vector<QByteArray> words{QFile::encodeName(path)};
    for (const QString& argument : arguments)
        words.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const QByteArray workDir = QFile::encodeName(QDir(dir).absolutePath());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.constData());
    // A session of its own, so it outlives ours; default signal handling, whatever ours is.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t reset;
    sigemptyset(&reset);
    sigaddset(&reset, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &reset);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    // Fails, too, when the file cannot be executed: the error of exec comes back here.
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0;
}
