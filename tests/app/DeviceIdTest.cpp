/*
 * Tests DeviceId::readOrCreate, which takes the device id from key d of an ini file or, when the
 * value is missing or empty, makes one from a uuid, stores its bytes and logs the uuid; each start
 * also logs the id in upper-case hex. The DeviceIdFile fixture runs one start at a time with a
 * counting uuid factory and captures the log, then reads the file back through QSettings or as raw
 * bytes. Other tests cover the file mode, the digit conversions and where the settings file lives.
 */
#include "DeviceId.h"
#include "FeedbackReport.h"
#include "LogCapture.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <sys/stat.h>

namespace {

// A fixed uuid whose bytes in text order are kUuidBytes; kStored is another 16-byte value, used as
// an id already on file.
const QUuid kUuid(QStringLiteral("{00112233-4455-6677-8899-aabbccddeeff}"));
const QByteArray kUuidBytes = QByteArray::fromHex("00112233445566778899aabbccddeeff");
const QByteArray kStored = QByteArray::fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f");

class DeviceIdFile : public ::testing::Test
{
protected:
    // Each test gets its own file below the test home; its app folder is only made when settings
    // are written.
    void SetUp() override { m_path = QDir(TestEnvironment::home()).filePath(QStringLiteral("app/d.ini")); }

    // The value reaches the file when ini goes out of scope at the end of the call.
    void store(const QVariant& value)
    {
        QSettings ini(m_path, QSettings::IniFormat);
        ini.setValue(QStringLiteral("d"), value);
    }

    QByteArray fileBytes() const
    {
        QFile file(m_path);
        // A missing or unreadable file reads as empty.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QByteArray storedValue() const
    {
        return QSettings(m_path, QSettings::IniFormat).value(QStringLiteral("d")).toByteArray();
    }

    // One start: the id as main hands it to the codec, with what was logged.
    QByteArray start(const QUuid& uuid = kUuid)
    {
        LogCapture log;
        QByteArray id;
        {
            // Closing the settings inside this scope writes the file before the test reads it.
            QSettings ini(m_path, QSettings::IniFormat);
            // The factory counts its calls, so a test can tell whether a new uuid was made.
            id = DeviceId::readOrCreate(ini, [this, uuid] {
                ++m_uuidsMade;
                return uuid;
            });
        }
        m_log = log.lines();
        return id;
    }

    QStringList logged(const QString& start) const
    {
        // The argument is a pattern anchored at line start, so a caller can end it with $ to match
        // a whole line.
        return m_log.filter(QRegularExpression(QLatin1Char('^') + start));
    }

    QString m_path;
    QStringList m_log;
    int m_uuidsMade = 0;
};

TEST_F(DeviceIdFile, FirstStartStoresTheUuidBytesInTextOrderAndTheSecondReadsThem)
{
    ASSERT_FALSE(QFile::exists(m_path));
    EXPECT_EQ(start(), kUuidBytes);
    EXPECT_EQ(logged(QStringLiteral("uuid ")),
              QStringList{QStringLiteral("uuid \"00112233445566778899aabbccddeeff\"")});
    EXPECT_EQ(logged(QStringLiteral("device id ")),
              QStringList{QStringLiteral("device id  \"00112233445566778899AABBCCDDEEFF\"")});
    // The folder is made when the settings are closed.
    EXPECT_EQ(storedValue(), kUuidBytes);

    const QByteArray file = fileBytes();
    // A second start with a fresh random uuid must still return the stored id, never call the
    // factory or log a uuid, and leave the file byte for byte as it was.
    EXPECT_EQ(start(QUuid::createUuid()), kUuidBytes);
    EXPECT_EQ(m_uuidsMade, 1);
    EXPECT_TRUE(logged(QStringLiteral("uuid")).isEmpty()) << m_log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(logged(QStringLiteral("device id ")).size(), 1);
    EXPECT_EQ(fileBytes(), file);
}

// madeNew says whether the factory must be called and its id stored.
struct StoredCase
{
    const char* name;
    std::optional<QByteArray> stored; // nothing: the key is not in the file
    QByteArray expected;
    bool madeNew;
};

void PrintTo(const StoredCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeviceIdStored : public DeviceIdFile, public ::testing::WithParamInterface<StoredCase>
{
};

TEST_P(DeviceIdStored, UsesOrReplacesTheStoredValue)
{
    const StoredCase& c = GetParam();
    // The Missing case writes another key, so the file exists but holds no d.
    if (c.stored)
        store(*c.stored);
    else
        QSettings(m_path, QSettings::IniFormat).setValue(QStringLiteral("other"), 1);
    const QByteArray before = fileBytes();

    EXPECT_EQ(start(), c.expected);
    EXPECT_EQ(m_uuidsMade, c.madeNew ? 1 : 0);
    EXPECT_EQ(logged(QStringLiteral("uuid ")).size(), c.madeNew ? 1 : 0);
    EXPECT_EQ(
        logged(QStringLiteral("device id  \"%1\"$").arg(QString::fromLatin1(c.expected.toHex().toUpper())))
            .size(),
        1)
        << m_log.join(QLatin1Char('\n')).toStdString();
    if (c.madeNew)
        EXPECT_EQ(storedValue(), kUuidBytes);
    else
        EXPECT_EQ(fileBytes(), before); // a longer value stays as it was
}

// Missing and empty values get a new id; a 16-byte value is used as it is; a longer one gives only
// its first 16 bytes.
INSTANTIATE_TEST_SUITE_P(
    Values, DeviceIdStored,
    ::testing::Values(StoredCase{"Missing", std::nullopt, kUuidBytes, true},
                      StoredCase{"Empty", QByteArray(), kUuidBytes, true},
                      StoredCase{"SixteenBytes", kStored, kStored, false},
                      StoredCase{"Longer", kStored + QByteArray("\x01\x02\x03\x04", 4), kStored, false},
                      // A shorter value is taken whole; the codec pads it with zero bytes.
                      StoredCase{"Shorter", QByteArray("\x00\xff\x10", 3), QByteArray("\x00\xff\x10", 3),
                                 false},
                      // Zero bytes inside the id are kept.
                      StoredCase{"WithZeroBytes", QByteArray(16, '\0'), QByteArray(16, '\0'), false}),
    [](const ::testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.name); });

// Only the permission bits; 0 when stat fails, so a missing file fails a 0600 check.
static mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The id belongs to this installation: only its owner reads the file, a new one and one
// an earlier version left readable alike.
TEST_F(DeviceIdFile, TheFileIsTheOwnersOnly)
{
    start();
    EXPECT_EQ(modeOf(m_path), 0600u);
    // The file is made readable by group and others; the next start must put 0600 back while still
    // reading the same id.
    ASSERT_EQ(::chmod(QFile::encodeName(m_path).constData(), 0644), 0);
    EXPECT_EQ(start(), kUuidBytes);
    EXPECT_EQ(modeOf(m_path), 0600u);
    EXPECT_EQ(m_uuidsMade, 1);
}

TEST(DeviceIdDigits, UuidTextInOrderAndHexBack)
{
    // uuidDigits gives 32 lower-case digits without braces or hyphens, fromDigits takes either
    // case, and deviceIdHex gives upper case.
    EXPECT_EQ(DeviceId::uuidDigits(kUuid), QStringLiteral("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(DeviceId::fromDigits(DeviceId::uuidDigits(kUuid)), kUuidBytes);
    EXPECT_EQ(DeviceId::fromDigits(QStringLiteral("A0b1")), QByteArray("\xa0\xb1", 2));
    EXPECT_EQ(FeedbackReport::deviceIdHex(kUuidBytes), QStringLiteral("00112233445566778899AABBCCDDEEFF"));
}

TEST(DeviceIdDigits, SettingsFileIsInTheApplicationDataFolder)
{
    // The file d.ini lies in the application data folder under the test home's .local/share.
    EXPECT_EQ(
        DeviceId::settingsPath(),
        QDir(TestEnvironment::home()).filePath(QStringLiteral(".local/share/Vesk/VeskPublisher/d.ini")));
}

} // namespace
