/*
 * Holds the deployment values of an INI file in one process-wide instance. The constructor calls
 * load(), which parses the file with readIni() outside the lock and then swaps the result and the
 * file's folder in under m_mutex. value() prefers a non-empty file entry and otherwise falls back
 * to the compiled kDefaults table. The typed accessors build on value(), checking ports, IDs and
 * the sign's length and returning the default when a value is invalid. reload() repeats load() and
 * replaces every earlier value.
 */
#include "DeploySettings.h"

#include "DeployDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

namespace {

struct Default
{
    const char* key;
    const char* value;
};

// Compiled fallback for each known key; a key that is not listed here defaults to an empty string.
const Default kDefaults[] = {
    {"chat/host", VESK_DEFAULT_CHAT_HOST},
    {"chat/port", VESK_DEFAULT_CHAT_PORT},
    {"chat/rsa_modulus", VESK_DEFAULT_RSA_MODULUS},
    {"chat/rsa_exponent", "010001"},
    {"api/base_url", VESK_DEFAULT_API_BASE_URL},
    {"ipecho/url", VESK_DEFAULT_IPECHO_URL},
    {"media/app_id", VESK_DEFAULT_MEDIA_APP_ID},
    {"media/app_sign", VESK_DEFAULT_MEDIA_APPSIGN},
    {"media/server_host", VESK_DEFAULT_MEDIA_SERVER_HOST},
    {"media/server_port", VESK_DEFAULT_MEDIA_SERVER_PORT},
    {"upload/host", VESK_DEFAULT_UPLOAD_HOST},
    {"app/organization", VESK_DEFAULT_ORGANIZATION},
    {"tls/ca_file", ""},
};

// Strips one pair of surrounding double quotes, so "\"a b\"" gives "a b"; a lone "\"" is kept as
// it is.
QString unquote(const QString& text)
{
    if (text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
        return text.mid(1, text.size() - 2);
    return text;
}

// A plain reader for "[group]" and "key=value" lines. QSettings keeps parsed files in a
// process-wide cache keyed by path, size and time stamp, so a file rewritten within the
// same second could be read stale; this file is small and read rarely, so it is read whole.
QHash<QString, QString> readIni(const QString& file)
{
    QHash<QString, QString> values;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return values;
    // At most the bound, but no bigger buffer than the file needs (a pipe has no size).
    constexpr qint64 kMaxSize = 1024 * 1024;
    // A regular file is read up to its size, capped at 1 MiB; anything beyond the cap is dropped
    // without notice.
    const QByteArray content = f.read(f.isSequential() ? kMaxSize : qBound<qint64>(0, f.size(), kMaxSize));
    QString group;
    for (const QByteArray& raw : content.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            group = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = unquote(line.mid(eq + 1).trimmed());
        // Keys in the unnamed or "General" group stay bare and all others become "group/key", so
        // "[chat]" followed by "host=x" stores "chat/host"; a later line with the same key
        // replaces the earlier one.
        values.insert(group.isEmpty() || group == QLatin1String("General") ? key
                                                                           : group + QLatin1Char('/') + key,
                      value);
    }
    return values;
}

// Accepts only 1..65535; "0", "70000" or non-numeric text returns the number parsed from the
// default instead.
quint16 toPort(const QString& text, const QString& fallback)
{
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (ok && port > 0 && port <= 0xFFFF)
        return static_cast<quint16>(port);
    return static_cast<quint16>(fallback.toUInt());
}

} // namespace

DeploySettings& DeploySettings::instance()
{
    // Never destroyed: the connection thread may still read it while the process exits.
    static DeploySettings* settings = new DeploySettings;
    return *settings;
}

DeploySettings::DeploySettings()
{
    load();
}

QString DeploySettings::filePath()
{
    const QString overridden = qEnvironmentVariable("VESK_DEPLOY_INI");
    if (!overridden.isEmpty())
        return overridden;
    // canonicalPath resolves the /proc link to the real executable's folder, so deploy.ini is
    // looked for beside the binary and not in the working folder.
    const QString exeDir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    return QDir(exeDir).filePath(QStringLiteral("deploy.ini"));
}

QString DeploySettings::defaultValue(const QString& key)
{
    for (const Default& d : kDefaults) {
        if (key == QLatin1String(d.key))
            return QString::fromUtf8(d.value);
    }
    return QString();
}

void DeploySettings::load()
{
    const QString file = filePath();
    QHash<QString, QString> values;
    QFileInfo info(file);
    // A missing or unreadable file leaves values empty, so every key then answers with its
    // default.
    if (info.isFile() && info.isReadable())
        values = readIni(file);
    QMutexLocker lock(&m_mutex);
    // Assigned under the lock, so readers on other threads see either the whole old set or the
    // whole new one.
    m_values = values;
    m_fileDir = info.absolutePath();
}

void DeploySettings::reload()
{
    load();
}

QString DeploySettings::value(const QString& key) const
{
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_values.constFind(key);
        // An empty value in the file counts as absent, so "chat/host=" still yields the default.
        if (it != m_values.constEnd() && !it.value().isEmpty())
            return it.value();
    }
    return defaultValue(key);
}

QString DeploySettings::path(const QString& key) const
{
    const QString p = value(key);
    // Example: "certs/ca.pem" with the INI in /opt/app becomes /opt/app/certs/ca.pem; an empty or
    // absolute value comes back unchanged.
    if (p.isEmpty() || QDir::isAbsolutePath(p))
        return p;
    QMutexLocker lock(&m_mutex);
    return QDir(m_fileDir).filePath(p);
}

QString DeploySettings::chatHost() const
{
    return value(QStringLiteral("chat/host"));
}

quint16 DeploySettings::chatPort() const
{
    return toPort(value(QStringLiteral("chat/port")), defaultValue(QStringLiteral("chat/port")));
}

QByteArray DeploySettings::rsaModulus() const
{
    // Returned in upper case, whatever case the file used.
    return value(QStringLiteral("chat/rsa_modulus")).toLatin1().toUpper();
}

QByteArray DeploySettings::rsaExponent() const
{
    return value(QStringLiteral("chat/rsa_exponent")).toLatin1().toUpper();
}

QString DeploySettings::apiBaseUrl() const
{
    return value(QStringLiteral("api/base_url"));
}

QString DeploySettings::ipEchoUrl() const
{
    return value(QStringLiteral("ipecho/url"));
}

quint32 DeploySettings::mediaAppId() const
{
    bool ok = false;
    const quint32 id = value(QStringLiteral("media/app_id")).toUInt(&ok);
    // A non-numeric app_id falls back to the default's number; a default that is not a number
    // gives 0.
    return ok ? id : defaultValue(QStringLiteral("media/app_id")).toUInt();
}

QByteArray DeploySettings::mediaAppSign() const
{
    QByteArray sign = QByteArray::fromHex(value(QStringLiteral("media/app_sign")).toLatin1());
    // Anything other than exactly 32 decoded bytes, such as short or odd-length hex, is replaced
    // by the decoded default.
    if (sign.size() != 32)
        sign = QByteArray::fromHex(defaultValue(QStringLiteral("media/app_sign")).toLatin1());
    return sign;
}

QString DeploySettings::mediaServerHost() const
{
    return value(QStringLiteral("media/server_host"));
}

quint16 DeploySettings::mediaServerPort() const
{
    return toPort(value(QStringLiteral("media/server_port")),
                  defaultValue(QStringLiteral("media/server_port")));
}

QString DeploySettings::uploadHost() const
{
    return value(QStringLiteral("upload/host"));
}

QString DeploySettings::organization() const
{
    return value(QStringLiteral("app/organization"));
}

QString DeploySettings::tlsCaFile() const
{
    return path(QStringLiteral("tls/ca_file"));
}
