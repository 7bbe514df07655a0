/*
 * Tests the settings store by opening it on an INI file in the application data directory, saving
 * through it, and then reading the result either through a new store or straight from the file
 * with QSettings. Each case gets its store from open(), which builds it on the file and calls
 * Load, so a checked value has gone through a simulated program restart. The cases cover defaults,
 * file permissions, values edited by hand, delayed writing, the bitrate and latency-mode tables,
 * and the protected credential. For the credential, the cases also check the per-user key file
 * beside the INI file and what the store returns when that key cannot be used.
 */
#include "AppSettings.h"

#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <sys/stat.h>

namespace {

// A 32-hex-digit credential. The cases check that, once saved, it does not appear in the file as
// written, and that a plain copy placed in the file by hand still reads back.
const QString kHash = QStringLiteral("e10adc3949ba59abbe56e057f20f883e");

class AppSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // These names decide the path that AppDataLocation returns, so they must be set before
        // m_dir is read.
        QCoreApplication::setOrganizationName(QStringLiteral("Vesk"));
        QCoreApplication::setApplicationName(QStringLiteral("VeskPublisher"));
        m_dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // Creates the directory so that the first save and the raw QSettings writes have somewhere
        // to go.
        QDir().mkpath(m_dir);
    }

    QString iniPath() const { return m_dir + QStringLiteral("/app_setting.ini"); }
    // The key file sits beside the INI file under the name the store publishes.
    // CredentialOfAnotherUserReadsEmpty damages the key through this path.
    QString keyPath() const { return m_dir + QStringLiteral("/") + QLatin1String(AppSettings::kKeyFileName); }

    std::unique_ptr<AppSettings> open() const
    {
        // Each call builds a new store and loads it, as a program start would, so what it returns
        // comes from the file and not from a store that was open before.
        auto s = std::make_unique<AppSettings>(iniPath());
        s->Load();
        return s;
    }

    // What another program (or the user) would see in the file.
    QString rawValue(const QString& key) const
    {
        // A new QSettings on every call, so the value is read from the file as it stands now. Keys
        // take the group/key form, such as /users/veskpwd.
        return QSettings(iniPath(), QSettings::IniFormat).value(key).toString();
    }
    void setRawValue(const QString& key, const QVariant& value) const
    {
        // The write is flushed when this object is destroyed at the end of the call, which comes
        // before the next open() reads the file.
        QSettings raw(iniPath(), QSettings::IniFormat);
        raw.setValue(key, value);
    }

    // Packs the account and the credential into a pair, so a case can compare both in one
    // EXPECT_EQ. Both are empty when nothing usable is stored.
    static std::pair<QString, QString> accountOf(const AppSettings& s)
    {
        QString account;
        QString credential;
        s.GetAccount(account, credential);
        return {account, credential};
    }

    QString m_dir;
};

TEST_F(AppSettingsTest, FreshInstallLoadsDefaults)
{
    const auto s = open();
    EXPECT_EQ(accountOf(*s), std::make_pair(QString(), QString()));
    EXPECT_EQ(s->bitrate(), QStringLiteral("48 kbps"));
    EXPECT_EQ(s->latencyMode(), QStringLiteral("NORMAL"));
    EXPECT_FALSE(s->agc());
    EXPECT_FALSE(s->aec());
}

// It holds the account and the protected credential: only its owner reads it, a new file
// and one an earlier version left readable alike.
TEST_F(AppSettingsTest, TheFileIsTheOwnersOnly)
{
    // Returns only the permission bits, or 0 if stat fails, so a missing file fails the 0600 check
    // instead of passing it.
    const auto modeOf = [this] {
        struct stat st;
        return ::stat(QFile::encodeName(iniPath()).constData(), &st) == 0 ? st.st_mode & 0777 : 0;
    };
    // The temporary store is destroyed at the end of this statement, which writes the file before
    // its mode is read.
    open()->SaveAccount(QStringLiteral("13800000000"), kHash);
    EXPECT_EQ(modeOf(), 0600u);
    // Loosens the mode by hand. A later save of an unrelated value must bring it back to 0600 and
    // keep the stored account readable.
    ASSERT_EQ(::chmod(QFile::encodeName(iniPath()).constData(), 0644), 0);
    open()->SaveBitrate(QStringLiteral("32 kbps"));
    EXPECT_EQ(modeOf(), 0600u);
    // Tightening the mode must not lose the account saved first, and the bitrate saved after it
    // must survive as well.
    const auto saved = accountOf(*open());
    EXPECT_EQ(saved.first, QStringLiteral("13800000000"));
    EXPECT_EQ(saved.second, kHash);
    EXPECT_EQ(open()->bitrate(), QStringLiteral("32 kbps"));
}

// Values placed in the file directly are returned as written. A bitrate outside the table and a
// lower-case mode come back unchanged, not replaced by defaults.
TEST_F(AppSettingsTest, ValuesWrittenByHandAreReadUnchecked)
{
    setRawValue(QStringLiteral("/app/agc"), QStringLiteral("true"));
    setRawValue(QStringLiteral("/app/aec"), QStringLiteral("true"));
    setRawValue(QStringLiteral("/app/bitrate"), QStringLiteral("50 kbps"));
    setRawValue(QStringLiteral("/app/latency_mode"), QStringLiteral("normal"));
    const auto s = open();
    EXPECT_TRUE(s->agc());
    EXPECT_TRUE(s->aec());
    EXPECT_EQ(s->bitrate(), QStringLiteral("50 kbps"));
    EXPECT_EQ(s->latencyMode(), QStringLiteral("normal"));
    // An unknown mode selects the row for any other name.
    EXPECT_EQ(s->BitrateValue(s->bitrate()), 48000);
}

TEST_F(AppSettingsTest, AudioChoicesSurviveRestart)
{
    {
        // This store is destroyed at the closing brace, so the second open() reads only what
        // reached the disk.
        const auto s = open();
        s->SaveBitrate(QStringLiteral("96 kbps"));
        s->SaveLatencyMode(QStringLiteral("LOW2"));
        EXPECT_EQ(s->bitrate(), QStringLiteral("96 kbps"));
        EXPECT_EQ(s->latencyMode(), QStringLiteral("LOW2"));
    }
    const auto s = open();
    EXPECT_EQ(s->bitrate(), QStringLiteral("96 kbps"));
    EXPECT_EQ(s->latencyMode(), QStringLiteral("LOW2"));
}

// Changes are written a moment after they are made, while the program runs on, and
// whatever is still pending when the store closes.
TEST_F(AppSettingsTest, ChangesReachTheFileWhileRunningAndAtClose)
{
    // Reads the raw bytes instead of going through QSettings, so only text that has really reached
    // the disk counts.
    const auto fileHas = [this](const char* text) {
        QFile ini(iniPath());
        return ini.open(QIODevice::ReadOnly) && ini.readAll().contains(text);
    };
    auto s = open();
    s->SaveBitrate(QStringLiteral("96 kbps"));
    s->SaveAccount(QStringLiteral("alias01"), kHash);
    // qWaitFor keeps the event loop running while it polls. The limit is ten times the store's
    // sync delay, well past the moment the write is due.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fileHas("bitrate=96 kbps") && fileHas("veskaccount=alias01"); },
                                10 * DeferredSyncSettings::kSyncDelayMs));

    // There is no wait after this save. The value must be on disk as soon as reset() destroys the
    // store.
    s->SaveLatencyMode(QStringLiteral("LOW"));
    s.reset();
    EXPECT_TRUE(fileHas("latency_mode=LOW"));
}

TEST_F(AppSettingsTest, BitrateTable)
{
    // Each named rate maps to its bits per second, whatever latency mode is selected, including an
    // unknown one. The mode matters only for names outside this table.
    const std::pair<const char*, int> rows[] = {
        {"8 kbps", 8000},     {"11 kbps", 11000},   {"16 kbps", 16000},   {"24 kbps", 24000},
        {"32 kbps", 32000},   {"48 kbps", 48000},   {"64 kbps", 64000},   {"96 kbps", 96000},
        {"128 kbps", 128000}, {"160 kbps", 160000}, {"192 kbps", 192000}, {"224 kbps", 224000},
        {"320 kbps", 320000},
    };
    const auto s = open();
    for (const QString& mode : {QStringLiteral("NORMAL"), QStringLiteral("LOW2"), QStringLiteral("odd")}) {
        // The saved mode changes what BitrateValue falls back to, so each mode is set before its
        // pass over the rows.
        s->SaveLatencyMode(mode);
        for (const auto& [name, bps] : rows)
            EXPECT_EQ(s->BitrateValue(QString::fromLatin1(name)), bps)
                << name << " in " << mode.toStdString();
    }
}

TEST_F(AppSettingsTest, UnknownBitrateFollowsSelectedLatencyMode)
{
    // The lookup is by exact name, so "48kbps" without its space is unknown, just like "50 kbps".
    // The fallback then depends only on the saved mode, compared case-sensitively: lower-case
    // "low" behaves like an unknown mode and gives 48000.
    const std::pair<const char*, int> rows[] = {
        {"NORMAL", 11000}, {"NORMAL2", 48000}, {"LOW", 16000}, {"LOW2", 8000}, {"low", 48000}, {"", 48000},
    };
    const auto s = open();
    for (const auto& [mode, bps] : rows) {
        s->SaveLatencyMode(QString::fromLatin1(mode));
        EXPECT_EQ(s->BitrateValue(QStringLiteral("50 kbps")), bps) << mode;
        EXPECT_EQ(s->BitrateValue(QStringLiteral("48kbps")), bps) << mode;
    }
}

TEST_F(AppSettingsTest, LatencyModeTable)
{
    struct Row
    {
        const char* mode;
        int value;
        QStringList bitrates;
    };
    const QStringList normal{"11 kbps", "16 kbps", "24 kbps", "32 kbps", "48 kbps"};
    // LatencyModeValue is static and case-sensitive. The four known names each have their own
    // number and list of allowed rates. Any other name, such as "normal", "Low" or the empty
    // string, gets NORMAL's 0 and NORMAL's list.
    const Row rows[] = {
        {"NORMAL", 0, normal},
        {"NORMAL2", 2, {"48 kbps", "96 kbps", "128 kbps", "160 kbps", "192 kbps", "224 kbps", "320 kbps"}},
        {"LOW", 1, {"16 kbps", "24 kbps", "32 kbps", "64 kbps"}},
        {"LOW2", 3, {"8 kbps"}},
        {"normal", 0, normal},
        {"Low", 0, normal},
        {"", 0, normal},
    };
    const auto s = open();
    for (const Row& row : rows) {
        EXPECT_EQ(AppSettings::LatencyModeValue(QString::fromLatin1(row.mode)), row.value) << row.mode;
        EXPECT_EQ(s->BitratesFor(QString::fromLatin1(row.mode)), row.bitrates) << row.mode;
    }
    // The modes are listed in this fixed order, which is not the order of their values (0, 2, 1,
    // 3).
    EXPECT_EQ(AppSettings::LatencyModes(), (QStringList{"NORMAL", "NORMAL2", "LOW", "LOW2"}));
}

TEST_F(AppSettingsTest, PendingCredentialIsTakenOnce)
{
    const auto s = open();
    // Before anything is set, Take returns an empty string rather than failing.
    EXPECT_TRUE(s->TakePendingPassword().isEmpty());
    s->SetPendingPassword(kHash);
    // A second Set replaces the first value. Take then empties the slot, so the second Take
    // returns empty.
    s->SetPendingPassword(QStringLiteral("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(s->TakePendingPassword(), QStringLiteral("0123456789abcdef0123456789abcdef"));
    EXPECT_TRUE(s->TakePendingPassword().isEmpty());
}

TEST_F(AppSettingsTest, PendingCredentialSurvivesRestartProtected)
{
    open()->SetPendingPassword(kHash);
    // The pending credential is stored under /users/tmp in protected form, so it survives a
    // restart without its plain value appearing in the file.
    const QString stored = rawValue(QStringLiteral("/users/tmp"));
    EXPECT_TRUE(stored.startsWith(QStringLiteral("dp1:")));
    EXPECT_FALSE(stored.contains(kHash));
    EXPECT_EQ(open()->TakePendingPassword(), kHash);
}

TEST_F(AppSettingsTest, SavedCredentialRoundTripsProtected)
{
    const QString account = QStringLiteral("声音小号01");
    open()->SaveAccount(account, kHash);

    // The account is stored as written, non-ASCII text included, while the credential gets the
    // "dp1:" prefix.
    const QString stored = rawValue(QStringLiteral("/users/veskpwd"));
    EXPECT_TRUE(stored.startsWith(QStringLiteral("dp1:")));
    // \A and \z anchor the whole string, so this fails only if the stored value is exactly 32 hex
    // digits.
    EXPECT_FALSE(QRegularExpression(QStringLiteral("\\A[0-9A-Fa-f]{32}\\z")).match(stored).hasMatch());
    QFile ini(iniPath());
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    // Searches the whole file, not just this key, so no other entry holds the plain value either.
    EXPECT_FALSE(ini.readAll().contains(kHash.toLatin1()));

    EXPECT_EQ(accountOf(*open()), std::make_pair(account, kHash));
}

TEST_F(AppSettingsTest, LegacyPlainCredentialIsReadAndProtectedOnNextSave)
{
    // A plain hex credential placed in the file is read back as it is.
    setRawValue(QStringLiteral("/users/veskaccount"), QStringLiteral("13800000000"));
    setRawValue(QStringLiteral("/users/veskpwd"), kHash);
    auto s = open();
    EXPECT_EQ(accountOf(*s), std::make_pair(QStringLiteral("13800000000"), kHash));

    // Saving the same pair again rewrites it in protected form, and that form still reads back to
    // the same value.
    s->SaveAccount(QStringLiteral("13800000000"), kHash);
    s.reset(); // the file is written when the store goes, as at program exit
    EXPECT_TRUE(rawValue(QStringLiteral("/users/veskpwd")).startsWith(QStringLiteral("dp1:")));
    EXPECT_EQ(accountOf(*open()).second, kHash);
}

// A credential protected for one user reads as empty for anyone else; the account
// still pre-fills.
TEST_F(AppSettingsTest, CredentialOfAnotherUserReadsEmpty)
{
    struct Case
    {
        const char* name;
        std::function<void(const QString& keyPath)> spoil;
    };
    // Each case damages the key file in its own way, after the account and credential have been
    // saved with a sound key.
    const Case cases[] = {
        {"key readable by others", [](const QString& p) { ::chmod(QFile::encodeName(p).constData(), 0644); }},
        {"key of another installation",
         [](const QString& p) {
             QFile::remove(p);
             // Creates a new key where the removed one was. The file then exists with the right
             // owner and mode, but the credential stored earlier no longer reads back with it.
             ASSERT_FALSE(UserKeyFile(p).readOrCreate().isEmpty());
         }},
        {"key file missing", [](const QString& p) { QFile::remove(p); }},
        {"key owned by someone else",
         [](const QString& p) { ASSERT_EQ(::chown(QFile::encodeName(p).constData(), 65534, 65534), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a file to another uid needs root, so this case is skipped when the test runs as
        // any other user.
        if (QByteArray(c.name) == "key owned by someone else" && ::geteuid() != 0)
            continue;
        // Both files are removed so that each case starts from a new key, not from the key the
        // previous case damaged.
        QFile::remove(iniPath());
        QFile::remove(keyPath());
        open()->SaveAccount(QStringLiteral("alias"), kHash);
        c.spoil(keyPath());
        EXPECT_EQ(accountOf(*open()), std::make_pair(QStringLiteral("alias"), QString()));
    }
}

TEST_F(AppSettingsTest, CredentialMovedBetweenKeysReadsEmpty)
{
    open()->SetPendingPassword(kHash);
    // Copies the protected pending value into the saved credential's key. The stored form is tied
    // to the key name it was saved under, so it does not read back there.
    setRawValue(QStringLiteral("/users/veskpwd"), rawValue(QStringLiteral("/users/tmp")));
    EXPECT_TRUE(accountOf(*open()).second.isEmpty());
}

TEST_F(AppSettingsTest, NoPlainCredentialWithoutPrivateKey)
{
    open()->SaveAccount(QStringLiteral("alias"), kHash);
    ::chmod(QFile::encodeName(keyPath()).constData(), 0644);
    auto s = open();
    s->SaveAccount(QStringLiteral("alias"), kHash);
    s->SetPendingPassword(kHash);
    s.reset();
    QFile ini(iniPath());
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    EXPECT_FALSE(ini.readAll().contains(kHash.toLatin1()));
}

} // namespace
