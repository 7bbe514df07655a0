/*
 * Keeps the program's remembered values in an INI file and mirrors them in members. Load reads
 * them once, the getters return the members, and each save updates both the member and the file.
 * The two credentials go through readCredential and writeCredential, which protect them with a key
 * file beside the INI file. The settings key serves as associated data, so a value copied to the
 * other key does not open. A table of latency modes gives each mode name its engine value and
 * fallback bitrate, and by position one of the bitrate lists built in the constructor.
 */
#include "AppSettings.h"

#include "PrivateFile.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <iterator>

namespace {

const QString kAccountKey = QStringLiteral("/users/veskaccount");
const QString kCredentialKey = QStringLiteral("/users/veskpwd");
const QString kPendingKey = QStringLiteral("/users/tmp");
const QString kBitrateKey = QStringLiteral("/app/bitrate");
const QString kLatencyModeKey = QStringLiteral("/app/latency_mode");
const QString kAgcKey = QStringLiteral("/app/agc");
const QString kAecKey = QStringLiteral("/app/aec");

const QString kNormal = QStringLiteral("NORMAL");
const QString kNormal2 = QStringLiteral("NORMAL2");
const QString kLow = QStringLiteral("LOW");
const QString kLow2 = QStringLiteral("LOW2");

// Each latency mode: its engine value and the bitrate used when a saved bitrate name is
// unknown. The order is the order offered to the user and of the bitrate lists.
struct LatencyMode
{
    // A reference to the name strings above. They are defined earlier in this file, so they are
    // initialised before the table that refers to them.
    const QString& name;
    int engineValue;
    int fallbackBps;
};
// The row order matters: BitratesFor picks its list by row. Engine values are not row numbers; LOW
// is row 2 with engine value 1.
const LatencyMode kLatencyModes[] = {
    {kNormal, 0, 11000},
    {kNormal2, 2, 48000},
    {kLow, 1, 16000},
    {kLow2, 3, 8000},
};

// The mode's row in the table, or -1 for a name that is none of them.
int latencyModeIndex(const QString& name)
{
    // An exact, case-sensitive comparison over the table.
    for (int i = 0; i < int(std::size(kLatencyModes)); ++i) {
        if (kLatencyModes[i].name == name)
            return i;
    }
    return -1;
}

bool isLegacyPlainCredential(const QString& value)
{
    // \A and \z anchor the whole string to exactly 32 hex digits, so a protected value, whose
    // prefix contains a colon, never matches.
    static const QRegularExpression hex32(QStringLiteral("\\A[0-9A-Fa-f]{32}\\z"));
    return hex32.match(value).hasMatch();
}

QString keyFileBeside(const QString& iniPath)
{
    // The key file goes in the INI file's directory, made absolute; "conf/app_setting.ini" gives
    // "<current dir>/conf/app_setting.key".
    return QFileInfo(iniPath).absoluteDir().filePath(QString::fromLatin1(AppSettings::kKeyFileName));
}

} // namespace

AppSettings::AppSettings(const QString& path) : m_settings(path), m_protector(keyFileBeside(path))
{
    m_settings.setIniCodec("UTF-8");
    // It holds the account and the protected credential: its owner's only.
    PrivateFile::ensure(path);
    // Maps each display name to bits per second, as BitrateValue returns it.
    m_bitrateBps = {
        {QStringLiteral("8 kbps"), 8000},     {QStringLiteral("11 kbps"), 11000},
        {QStringLiteral("16 kbps"), 16000},   {QStringLiteral("24 kbps"), 24000},
        {QStringLiteral("32 kbps"), 32000},   {QStringLiteral("48 kbps"), 48000},
        {QStringLiteral("64 kbps"), 64000},   {QStringLiteral("96 kbps"), 96000},
        {QStringLiteral("128 kbps"), 128000}, {QStringLiteral("160 kbps"), 160000},
        {QStringLiteral("192 kbps"), 192000}, {QStringLiteral("224 kbps"), 224000},
        {QStringLiteral("320 kbps"), 320000},
    };
    m_bitratesNormal =
        QStringList{QStringLiteral("11 kbps"), QStringLiteral("16 kbps"), QStringLiteral("24 kbps"),
                    QStringLiteral("32 kbps"), QStringLiteral("48 kbps")};
    m_bitratesNormal2 =
        QStringList{QStringLiteral("48 kbps"),  QStringLiteral("96 kbps"),  QStringLiteral("128 kbps"),
                    QStringLiteral("160 kbps"), QStringLiteral("192 kbps"), QStringLiteral("224 kbps"),
                    QStringLiteral("320 kbps")};
    m_bitratesLow = QStringList{QStringLiteral("16 kbps"), QStringLiteral("24 kbps"),
                                QStringLiteral("32 kbps"), QStringLiteral("64 kbps")};
    m_bitratesLow2 = QStringList{QStringLiteral("8 kbps")};
}

bool AppSettings::Load()
{
    m_account = m_settings.value(kAccountKey).toString();
    m_credential = readCredential(kCredentialKey);
    // When a key is absent, the defaults are "48 kbps", NORMAL and both switches off.
    m_bitrate = m_settings.value(kBitrateKey, QStringLiteral("48 kbps")).toString();
    m_latencyMode = m_settings.value(kLatencyModeKey, kNormal).toString();
    m_agc = m_settings.value(kAgcKey, false).toBool();
    m_aec = m_settings.value(kAecKey, false).toBool();
    return true;
}

bool AppSettings::GetAccount(QString& account, QString& credential) const
{
    account = m_account;
    credential = m_credential;
    return true;
}

void AppSettings::SaveAccount(const QString& account, const QString& credential)
{
    m_account = account;
    m_credential = credential;
    // Only the account is logged, never the credential.
    qDebug() << "save account" << account;
    m_settings.setValue(kAccountKey, account);
    writeCredential(kCredentialKey, credential);
}

// The pending credential is kept under its own key, so its associated data differs from the saved
// credential's.
bool AppSettings::SetPendingPassword(const QString& credential)
{
    writeCredential(kPendingKey, credential);
    return true;
}

// It reads and then removes the value, so a second call returns an empty string. The removal
// reaches the disk at the next deferred sync.
QString AppSettings::TakePendingPassword()
{
    const QString credential = readCredential(kPendingKey);
    m_settings.remove(kPendingKey);
    return credential;
}

void AppSettings::SaveBitrate(const QString& name)
{
    m_bitrate = name;
    m_settings.setValue(kBitrateKey, name);
}

void AppSettings::SaveLatencyMode(const QString& name)
{
    m_latencyMode = name;
    m_settings.setValue(kLatencyModeKey, name);
}

// For an unknown name, the fallback follows the current latency mode, not the name. With LOW2, "9
// kbps" gives 8000; with an unknown mode it gives 48000.
int AppSettings::BitrateValue(const QString& name) const
{
    const auto it = m_bitrateBps.constFind(name);
    return it != m_bitrateBps.constEnd() ? it.value() : fallbackBitrate();
}

int AppSettings::fallbackBitrate() const
{
    const int index = latencyModeIndex(m_latencyMode);
    return index < 0 ? 48000 : kLatencyModes[index].fallbackBps;
}

int AppSettings::LatencyModeValue(const QString& name)
{
    const int index = latencyModeIndex(name);
    // An unknown name gives 0, the same as NORMAL.
    return index < 0 ? 0 : kLatencyModes[index].engineValue;
}

QStringList AppSettings::BitratesFor(const QString& latencyMode) const
{
    // This list must follow the row order of kLatencyModes. The static_assert checks only the
    // count. An unknown mode gets the NORMAL list.
    const QStringList* lists[] = {&m_bitratesNormal, &m_bitratesNormal2, &m_bitratesLow, &m_bitratesLow2};
    static_assert(std::size(lists) == std::size(kLatencyModes), "one bitrate list per latency mode");
    const int index = latencyModeIndex(latencyMode);
    return index < 0 ? m_bitratesNormal : *lists[index];
}

QStringList AppSettings::LatencyModes()
{
    QStringList names;
    for (const LatencyMode& mode : kLatencyModes)
        names << mode.name;
    return names;
}

QString AppSettings::readCredential(const QString& key) const
{
    const QString stored = m_settings.value(key).toString();
    // An empty value and a plain 32-digit value are returned as they are.
    if (stored.isEmpty() || isLegacyPlainCredential(stored))
        return stored;
    const std::optional<QByteArray> plain = m_protector.unprotect(stored, key.toUtf8());
    // A value that does not open is reported and read as no credential, but it stays in the file.
    if (!plain) {
        qWarning() << "stored credential" << key << "cannot be opened for this user, ignored";
        return {};
    }
    return QString::fromUtf8(*plain);
}

void AppSettings::writeCredential(const QString& key, const QString& credential)
{
    // An empty credential is stored as an empty string, which readCredential returns unchanged.
    if (credential.isEmpty()) {
        m_settings.setValue(key, QString());
        return;
    }
    // protect creates the key file on first use. A 32-digit credential is protected too; the plain
    // form is only ever read.
    const QString stored = m_protector.protect(credential.toUtf8(), key.toUtf8());
    if (stored.isEmpty()) {
        // Never fall back to the plain value: without a private key nothing is kept.
        qWarning() << "credential" << key << "not stored: no private key";
        // Removing the key keeps an older value under it from outliving the new credential.
        m_settings.remove(key);
        return;
    }
    m_settings.setValue(key, stored);
}
