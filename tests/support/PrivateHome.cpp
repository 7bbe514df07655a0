/*
 * Creates the temp, config, data, cache and runtime folders under a root and points the
 * environment at them, so later lookups by this process and by children it starts land there.
 */
#include "PrivateHome.h"

#include <QDir>
#include <QFile>

namespace {

void setEnv(const char* name, const QString& value)
{
    // QFile::encodeName turns the path into the local 8-bit encoding that the environment holds.
    qputenv(name, QFile::encodeName(value));
}

} // namespace

void PrivateHome::enter(const QString& root)
{
    // mkpath also creates missing parent folders, so ".local/share" needs no separate ".local"
    // entry.
    const char* const subdirs[] = {"tmp", ".config", ".local/share", ".cache", "runtime"};
    for (const char* sub : subdirs)
        QDir(root).mkpath(QString::fromLatin1(sub));
    // XDG_RUNTIME_DIR must be private, or Qt warns and picks another.
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setEnv("HOME", root);
    setEnv("TMPDIR", root + QStringLiteral("/tmp"));
    setEnv("XDG_CONFIG_HOME", root + QStringLiteral("/.config"));
    setEnv("XDG_DATA_HOME", root + QStringLiteral("/.local/share"));
    setEnv("XDG_CACHE_HOME", root + QStringLiteral("/.cache"));
    setEnv("XDG_RUNTIME_DIR", root + QStringLiteral("/runtime"));
}
