#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include "DeferredSyncSettings.h"
#include "UserDataProtector.h"

// The values the program remembers between runs ("app_setting.ini"): the account of
// the last login with its credential, the credential of a login in progress, and the
// audio choices. The two credentials are stored protected for the current user; a
// plain 32-digit value left by an earlier version is still read.
class AppSettings
{
public:
    // The key that protects the credentials lives beside the INI file.
    static constexpr const char* kKeyFileName = "app_setting.key";

    explicit AppSettings(const QString& path);
    AppSettings(const AppSettings&) = delete;
    AppSettings& operator=(const AppSettings&) = delete;

    bool Load();

    bool GetAccount(QString& account, QString& credential) const;
    void SaveAccount(const QString& account, const QString& credential);
    bool SetPendingPassword(const QString& credential);
    QString TakePendingPassword();

    QString bitrate() const { return m_bitrate; }
    QString latencyMode() const { return m_latencyMode; }
    bool agc() const { return m_agc; }
    bool aec() const { return m_aec; }
    void SaveBitrate(const QString& name);
    void SaveLatencyMode(const QString& name);

    int BitrateValue(const QString& name) const;
    static int LatencyModeValue(const QString& name);
    QStringList BitratesFor(const QString& latencyMode) const;
    static QStringList LatencyModes();

private:
    QString readCredential(const QString& key) const;
    void writeCredential(const QString& key, const QString& credential);
    int fallbackBitrate() const;

    DeferredSyncSettings m_settings;
    UserDataProtector m_protector;
    QHash<QString, int> m_bitrateBps;
    QStringList m_bitratesNormal;
    QStringList m_bitratesNormal2;
    QStringList m_bitratesLow;
    QStringList m_bitratesLow2;

    QString m_account;
    QString m_credential;
    QString m_bitrate;
    QString m_latencyMode;
    bool m_agc = false;
    bool m_aec = false;
};
