#pragma once

#include <cpprest/base_uri.h>
#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

class PatchArchive;
class VeskManager;

// The update check after each login: fetch the update configuration, download the patch
// of a newer version, verify it, install the updater it carries and record the pending
// update in "update.ini" for the next start. Runs as one task chain on the pool threads;
// it reports nothing back, it logs.
class UpdateCheck
{
public:
    struct Places
    {
        QString installDir;  // the programs and "update.ini"
        QString patchFolder; // where "patch.zip" is kept
    };
    // The running executable's folder, and "update" in the application-data location.
    static Places defaultPlaces();

    // Makes the session run the check after every login. main calls this once.
    static void install(VeskManager& manager);

    // What the session runs after a login, on the GUI thread: creates the patch folder and
    // starts the chain unless a patch is waiting already or a check is still running, here
    // or in another instance of the program. A
    // patch file that "update.ini" does not record as pending is removed (when it cannot be,
    // no chain starts: a new patch could not take its place). A version no
    // newer than one that failed (refused after its download, not installed, or installed
    // without bringing its version) is not downloaded.
    // Returns at once; true when a chain was started.
    static bool checkUpdate(const Places& places = defaultPlaces());

    // Bounds on what the peers may send; tests lower the patch bound.
    static std::int64_t maxConfigSize();
    static std::int64_t maxPatchSize();
    static void setMaxPatchSize(std::int64_t bytes);

    // The update configuration in an answer body: always an object, empty for a body that
    // is not one.
    static nlohmann::json parseConfig(const QByteArray& body);
    // The configuration's "newest" as a version number; 0 when it names none.
    static int newestVersion(const nlohmann::json& config);
    // The configuration's patch address. Throws (std::invalid_argument, web::uri_exception)
    // when it is not an https address with a host.
    static web::uri patchAddress(const nlohmann::json& config);

    // The patch is downloaded under this name beside "patch.zip" and renamed once verified
    // and recorded, so a broken download never looks like a waiting patch.
    static QString partialPath(const QString& patchPath);

    // The last step: verifies the downloaded patch against the configuration's "md5",
    // installs the updater it carries and records the pending update. A patch refused for
    // what it is (its digest, an archive that cannot be read or unpacked safely, a damaged
    // updater) is recorded as failed under its version, so it is not fetched again until a
    // newer one is offered; trouble on this machine (a file that cannot be read or
    // written, a full disk) records nothing.
    static void installPatchInfo(const nlohmann::json& config, const std::shared_ptr<QString>& patchPath,
                                 const QString& installDir);

private:
    enum class UpdaterStep
    {
        Done, // installed, or the old one kept because the new one could not be put in place
        PatchRefused,
        LocalTrouble
    };
    static UpdaterStep installUpdater(PatchArchive& archive, const QString& installDir);
};
