#pragma once

#include <QString>

class QSettings;

// What "update.ini" in the install folder says about updates beyond the pending patch:
// whether a patch file is the one recorded as pending, and which version the updater
// could not install, so that the same patch is not fetched and tried over and over.
class UpdateRecord
{
public:
    // The key the updater writes the version of a patch it could not install under.
    static const char* const kFailedKey; // "failed"

    // `patch` is recorded as pending: "update" is true and "target" names it.
    static bool isPending(const QString& installDir, const QString& patch);
    // The version the updater last failed to install, as versionToInt gives it; 0 for none.
    static int failedVersion(const QString& installDir);

    // The updater's marks in an open "update.ini".
    static void rememberFailed(QSettings& ini, const QString& version);
    static void forgetFailed(QSettings& ini);
};
