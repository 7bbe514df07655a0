#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

// The deployment's addresses, keys and IDs, read from "deploy.ini" beside the
// executables (or the file named by VESK_DEPLOY_INI), with build-time defaults for a
// missing file or key. Loaded once; every accessor is thread-safe.
class DeploySettings
{
public:
    static DeploySettings& instance();

    // The file that is (or would be) read: VESK_DEPLOY_INI, else deploy.ini beside the executable.
    static QString filePath();

    // The value of "group/key", or its build-time default; unknown keys default to empty.
    QString value(const QString& key) const;
    // Like value(), with a relative path resolved against the folder of the INI file.
    QString path(const QString& key) const;
    // Re-reads the file (tests change VESK_DEPLOY_INI between cases).
    void reload();

    QString chatHost() const;
    quint16 chatPort() const;
    QByteArray rsaModulus() const;
    QByteArray rsaExponent() const;
    QString apiBaseUrl() const;
    QString ipEchoUrl() const;
    quint32 mediaAppId() const;
    QByteArray mediaAppSign() const; // 32 raw bytes
    QString mediaServerHost() const;
    quint16 mediaServerPort() const;
    QString uploadHost() const;
    QString organization() const;
    QString tlsCaFile() const; // empty when none is configured

    static QString defaultValue(const QString& key);

private:
    DeploySettings();
    void load();

    mutable QMutex m_mutex;
    QHash<QString, QString> m_values;
    QString m_fileDir;
};
