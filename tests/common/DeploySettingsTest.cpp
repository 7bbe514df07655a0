/*
 * Checks how DeploySettings, one shared instance, takes its values on reload from the INI named by
 * VESK_DEPLOY_INI, or else from deploy.ini beside the executable, with a default for each key that
 * is missing, malformed or out of range. Each case points the variable at a file or writes the
 * file beside the program, calls reload, then reads the accessors. The file beside the program is
 * shared by parallel runs of this binary, so a case that touches it first takes an exclusive flock
 * on a separate .lock file and holds it until TearDown.
 */
#include "DeploySettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

class DeploySettingsTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Order matters: unset the variable and remove this case's file beside the program, reload
        // so the instance drops their values, and only then release the lock, so no other process
        // writes that file before this reload.
        qunsetenv("VESK_DEPLOY_INI");
        // Only a case that took the lock removes the file beside the program; otherwise the file
        // may belong to a case in another process.
        if (m_besideLock >= 0)
            QFile::remove(besideExecutable());
        DeploySettings::instance().reload();
        if (m_besideLock >= 0)
            close(m_besideLock);
    }

    static QString besideExecutable()
    {
        // /proc/self/exe resolves to the running binary on Linux, so this is the folder of the
        // test program itself, with links followed.
        return QDir(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath()).filePath("deploy.ini");
    }

    // The cases run in parallel processes of this one program, which share the file beside
    // it: a case that writes or removes it holds it until its end.
    QString takeFileBesideExecutable()
    {
        // The lock is taken once per case; later calls reuse the descriptor.
        if (m_besideLock < 0) {
            // The lock lives on its own .lock file because deploy.ini itself is removed and
            // rewritten, which would leave a lock on it behind on an old file; O_CLOEXEC keeps the
            // descriptor out of child processes.
            m_besideLock = open(QFile::encodeName(besideExecutable() + ".lock").constData(),
                                O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            // EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions
            // that return void.
            EXPECT_GE(m_besideLock, 0);
            EXPECT_EQ(flock(m_besideLock, LOCK_EX), 0);
        }
        return besideExecutable();
    }

    static QString tempPath(const QString& name)
    {
        return QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation)).filePath(name);
    }

    static void writeFile(const QString& path, const QByteArray& content)
    {
        QFile f(path);
        // In this void helper a failed ASSERT returns only from writeFile; the calling case goes
        // on and fails later.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

    static DeploySettings& useFile(const QString& path)
    {
        qputenv("VESK_DEPLOY_INI", QFile::encodeName(path));
        DeploySettings::instance().reload();
        return DeploySettings::instance();
    }

    // -1 means this case holds no lock.
    int m_besideLock = -1;
};

void expectAllDefaults(const DeploySettings& s)
{
    EXPECT_EQ(s.chatHost(), DeploySettings::defaultValue("chat/host"));
    EXPECT_EQ(s.chatPort(), DeploySettings::defaultValue("chat/port").toUInt());
    // Only sizes are checked for the key material; its default values are not repeated here.
    EXPECT_EQ(s.rsaModulus().size(), 256);
    EXPECT_EQ(s.rsaExponent(), QByteArray("010001"));
    EXPECT_EQ(s.mediaAppSign().size(), 32);
    EXPECT_FALSE(s.organization().isEmpty());
    EXPECT_TRUE(s.tlsCaFile().isEmpty());
}

TEST_F(DeploySettingsTest, DefaultsWithoutAnyFile)
{
    // With the file removed under the lock, filePath still reports the path beside the program
    // even though nothing is there.
    QFile::remove(takeFileBesideExecutable());
    qunsetenv("VESK_DEPLOY_INI");
    DeploySettings::instance().reload();
    EXPECT_EQ(DeploySettings::filePath(), besideExecutable());
    expectAllDefaults(DeploySettings::instance());
}

TEST_F(DeploySettingsTest, FileBesideTheExecutable)
{
    qunsetenv("VESK_DEPLOY_INI");
    writeFile(takeFileBesideExecutable(), "[chat]\nhost=chat.example.test\nport=9000\n");
    DeploySettings::instance().reload();
    EXPECT_EQ(DeploySettings::instance().chatHost(), "chat.example.test");
    EXPECT_EQ(DeploySettings::instance().chatPort(), 9000);
    // Keys the file leaves out keep their defaults.
    EXPECT_EQ(DeploySettings::instance().rsaExponent(), QByteArray("010001"));
}

TEST_F(DeploySettingsTest, EnvironmentOverridesTheFileBesideTheExecutable)
{
    writeFile(takeFileBesideExecutable(), "[chat]\nhost=beside.test\n");
    const QString other = tempPath("other.ini");
    writeFile(other, "[chat]\nhost=override.test\n[media]\nserver_port=6000\napp_id=42\n"
                     "app_sign=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
                     "[tls]\nca_file=certs/ca.pem\n");
    const DeploySettings& s = useFile(other);
    EXPECT_EQ(s.chatHost(), "override.test");
    EXPECT_EQ(s.mediaServerPort(), 6000);
    EXPECT_EQ(s.mediaAppId(), 42u);
    EXPECT_EQ(s.mediaAppSign().toHex(),
              QByteArray("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    // A relative CA path is taken from the INI file's own folder.
    EXPECT_EQ(s.tlsCaFile(), QFileInfo(other).absolutePath() + "/certs/ca.pem");
}

TEST_F(DeploySettingsTest, BadValuesFallBackToDefaults)
{
    const QString file = tempPath("bad.ini");
    // Each value is unusable in its own way: 99999 is past the port range, "abc" is not a number,
    // -3 is negative, and "abcd" gives 2 bytes where 32 are expected.
    writeFile(file, "[chat]\nport=99999\n[media]\nserver_port=abc\napp_id=-3\napp_sign=abcd\n");
    const DeploySettings& s = useFile(file);
    EXPECT_EQ(s.chatPort(), DeploySettings::defaultValue("chat/port").toUInt());
    EXPECT_EQ(s.mediaServerPort(), DeploySettings::defaultValue("media/server_port").toUInt());
    EXPECT_EQ(s.mediaAppId(), DeploySettings::defaultValue("media/app_id").toUInt());
    EXPECT_EQ(s.mediaAppSign().size(), 32);
}

TEST_F(DeploySettingsTest, ReloadSeesAFileRewrittenInTheSameInstant)
{
    const QString file = tempPath("same.ini");
    writeFile(file, "[chat]\nhost=first.test\n");
    EXPECT_EQ(useFile(file).chatHost(), "first.test");
    // Same path, same size, same second: nothing may be served from a cache.
    writeFile(file, "[chat]\nhost=secnd.test\n");
    EXPECT_EQ(useFile(file).chatHost(), "secnd.test");
}

TEST_F(DeploySettingsTest, CommentsQuotesAndBlanksAreHandled)
{
    const QString file = tempPath("styled.ini");
    // CRLF line ends, ";" and "#" comment lines, blanks around key and "=", quotes around a value,
    // and an empty value that must give the default.
    writeFile(file, "; deployment\r\n[chat]\r\n  host = \"quoted.test\" \r\n# port=1\r\nport=\r\n");
    const DeploySettings& s = useFile(file);
    EXPECT_EQ(s.chatHost(), "quoted.test");
    EXPECT_EQ(s.chatPort(), DeploySettings::defaultValue("chat/port").toUInt());
}

struct UnusableFile
{
    const char* name;
    void (*make)(const QString& path);
};

class DeploySettingsUnusableFile : public DeploySettingsTest,
                                   public ::testing::WithParamInterface<UnusableFile>
{
};

TEST_P(DeploySettingsUnusableFile, ReadsAsDefaults)
{
    const QString path = tempPath("deploy.ini");
    GetParam().make(path);
    expectAllDefaults(useFile(path));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeploySettingsUnusableFile,
    ::testing::Values(UnusableFile{"Missing", [](const QString&) {}},
                      UnusableFile{"Directory", [](const QString& p) { QDir().mkpath(p); }},
                      UnusableFile{"Garbage",
                                   [](const QString& p) {
                                       QFile f(p);
                                       f.open(QIODevice::WriteOnly);
                                       // The length is given because the data starts with a NUL
                                       // byte, where a plain C string would end.
                                       f.write(QByteArray("\x00\xff\xfe[[[=\n\x01", 10));
                                   }},
                      UnusableFile{"Unreadable",
                                   [](const QString& p) {
                                       QFile f(p);
                                       f.open(QIODevice::WriteOnly);
                                       f.write("[chat]\nhost=secret.test\n");
                                       f.close();
                                       // root reads anything: there the file must at least not break
                                       // start-up.
                                       if (geteuid() != 0)
                                           f.setPermissions(QFileDevice::Permissions());
                                       else
                                           QFile::remove(p);
                                   }}),
    [](const ::testing::TestParamInfo<UnusableFile>& info) { return std::string(info.param.name); });

} // namespace
