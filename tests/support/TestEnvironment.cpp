/*
 * Gives each test case a new temporary home folder, made in OnTestStart under the TMPDIR read at
 * construction and removed in OnTestEnd; home() reads it from a file-level string.
 */
#include "TestEnvironment.h"

#include "PrivateHome.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>

namespace {
QString g_home;
} // namespace

TestEnvironment::TestEnvironment()
{
    // Read once, before any case points TMPDIR into its home, so no case folder is made inside the
    // previous one.
    m_baseTmp = qEnvironmentVariable("TMPDIR", QStringLiteral("/tmp"));
}

TestEnvironment::~TestEnvironment() = default;

void TestEnvironment::OnTestStart(const ::testing::TestInfo&)
{
    m_dir = std::make_unique<QTemporaryDir>(m_baseTmp + QStringLiteral("/vesk-test-XXXXXX"));
    const QString home = m_dir->path();
    PrivateHome::enter(home);
    g_home = home;
}

void TestEnvironment::OnTestEnd(const ::testing::TestInfo&)
{
    // Removing the QTemporaryDir deletes the case folder and everything in it.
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
