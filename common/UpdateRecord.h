#pragma once

#include <QString>

class QSettings;

// What "update.ini" in the install folder says about updates beyond the pending patch:
// whether a patch file is the one recorded as pending, and which version failed (the
// updater could not install it, or the update check refused its patch), so that the same
// patch is not fetched and tried over and over.
class UpdateRecord
{
public:
    // The key the version of a patch that failed is written under.
    static const char* const kFailedKey; // "failed"

    // `patch` is recorded as pending: "update" is true and "target" names it.
    static bool isPending(const QString& installDir, const QString& patch);
    // The version that last failed, as versionToInt gives it; 0 for none.
    static int failedVersion(const QString& installDir);

    // The marks in an open "update.ini".
    static void rememberFailed(QSettings& ini, const QString& version);
    static void forgetFailed(QSettings& ini);

    // rememberFailed in the install folder's "update.ini", written at once; false when it
    // could not be written.
    static bool rememberFailed(const QString& installDir, const QString& version);
};
