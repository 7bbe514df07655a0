#pragma once

#include <QString>

class QSettings;

// What "update.ini" in the install folder says about updates beyond the pending patch:
// whether a patch file is the one recorded as pending, which version failed (the updater
// could not install it, the update check refused its patch, or it installed without
// bringing that version), so that the same patch is not fetched and tried over and over,
// and which version the updater last applied, for the program it starts to check.
class UpdateRecord
{
public:
    // The key the version of a patch that failed is written under.
    static const char* const kFailedKey; // "failed"
    // The key the updater writes the version of a patch it applied under.
    static const char* const kAppliedKey; // "applied"

    // `patch` is recorded as pending: "update" is true and "target" names it.
    static bool isPending(const QString& installDir, const QString& patch);
    // The version that last failed, as versionToInt gives it; 0 for none.
    static int failedVersion(const QString& installDir);

    // The marks in an open "update.ini".
    static void rememberFailed(QSettings& ini, const QString& version);
    static void forgetFailed(QSettings& ini);
    static void rememberApplied(QSettings& ini, const QString& version);
    static void forgetApplied(QSettings& ini);
    // The applied version, removed from the record; empty when there was none (and then
    // nothing is written).
    static QString takeApplied(QSettings& ini);

    // rememberFailed in the install folder's "update.ini", written at once; false when it
    // could not be written.
    static bool rememberFailed(const QString& installDir, const QString& version);
};
