#include "TestEnvironment.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>

namespace {
QString g_home;

void setEnv(const char* name, const QString& value)
{
    qputenv(name, QFile::encodeName(value));
}
} // namespace

TestEnvironment::TestEnvironment()
{
    m_baseTmp = qEnvironmentVariable("TMPDIR", QStringLiteral("/tmp"));
}

TestEnvironment::~TestEnvironment() = default;

void TestEnvironment::OnTestStart(const ::testing::TestInfo&)
{
    m_dir = std::make_unique<QTemporaryDir>(m_baseTmp + QStringLiteral("/vesk-test-XXXXXX"));
    const QString home = m_dir->path();
    const char* const subdirs[] = {"tmp", ".config", ".local/share", ".cache", "runtime"};
    for (const char* sub : subdirs)
        QDir(home).mkpath(QString::fromLatin1(sub));
    QFile::setPermissions(home + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setEnv("HOME", home);
    setEnv("TMPDIR", home + QStringLiteral("/tmp"));
    setEnv("XDG_CONFIG_HOME", home + QStringLiteral("/.config"));
    setEnv("XDG_DATA_HOME", home + QStringLiteral("/.local/share"));
    setEnv("XDG_CACHE_HOME", home + QStringLiteral("/.cache"));
    setEnv("XDG_RUNTIME_DIR", home + QStringLiteral("/runtime"));
    g_home = home;
}

void TestEnvironment::OnTestEnd(const ::testing::TestInfo&)
{
    m_dir.reset();
    g_home.clear();
}

QString TestEnvironment::home()
{
    return g_home;
}

QString TestEnvironment::sourceDir()
{
    return qEnvironmentVariable("VESK_SOURCE_DIR", QStringLiteral(VESK_TEST_SOURCE_DIR));
}

QString TestEnvironment::python()
{
    return qEnvironmentVariable("VESK_PYTHON", QStringLiteral(VESK_TEST_PYTHON));
}
