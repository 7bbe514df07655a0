#include "DetachedProcess.h"

#include <QFile>
#include <QFileInfo>

#include <vector>

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace {

// How the program is started: in its own folder and a session of its own, so that it
// outlives ours; with nothing of ours but the standard streams, no signal blocked and each
// one handled the default way, whatever the caller does with them.
class SpawnSettings
{
public:
    explicit SpawnSettings(const QByteArray& workDir)
    {
        if (posix_spawn_file_actions_init(&m_actions) != 0)
            return;
        if (posix_spawnattr_init(&m_attributes) != 0) {
            posix_spawn_file_actions_destroy(&m_actions);
            return;
        }
        m_made = true;
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        m_ready = posix_spawn_file_actions_addchdir_np(&m_actions, workDir.constData()) == 0 &&
                  posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1) == 0 &&
                  posix_spawnattr_setsigmask(&m_attributes, &none) == 0 &&
                  posix_spawnattr_setsigdefault(&m_attributes, &all) == 0 &&
                  posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                              POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnSettings()
    {
        if (!m_made)
            return;
        posix_spawnattr_destroy(&m_attributes);
        posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    bool ready() const { return m_ready; }
    const posix_spawn_file_actions_t* actions() const { return &m_actions; }
    const posix_spawnattr_t* attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
    bool m_made = false;
    bool m_ready = false;
};

} // namespace

bool DetachedProcess::start(const QString& program, const QStringList& arguments)
{
    const QFileInfo info(program);
    const QString path = info.absoluteFilePath();
    // A folder of that name would be "started" by nothing; say so instead.
    if (!info.isFile())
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

    const SpawnSettings settings(QFile::encodeName(info.absolutePath()));
    if (!settings.ready())
        return false;
    pid_t pid = 0;
    // Fails, too, when the file cannot be executed: the error of exec comes back here.
    return posix_spawn(&pid, argv[0], settings.actions(), settings.attributes(), argv.data(), environ) == 0;
}
