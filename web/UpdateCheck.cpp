#include "UpdateCheck.h"

#include "BodySink.h"
#include "DeploySettings.h"
#include "FileReplacement.h"
#include "HttpsClientConfig.h"
#include "HttpsRequestLimits.h"
#include "InstallFolder.h"
#include "LogText.h"
#include "PatchArchive.h"
#include "TempRoot.h"
#include "UpdateRecord.h"
#include "VersionNumbers.h"
#include "VeskManager.h"
#include "WebTasks.h"

#include <cpprest/http_client.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <atomic>
#include <cstdio>
#include <unistd.h>

using nlohmann::json;
using web::http::http_response;
using web::http::status_codes;

namespace {

constexpr std::int64_t kMaxConfigSize = 64 * 1024;
std::atomic<std::int64_t> g_maxPatchSize{std::int64_t(256) * 1024 * 1024};
// One chain at a time: two would write the same files.
std::atomic<bool> g_chainRunning{false};

// A key that is missing or holds no string reads as the empty text.
QString stringValue(const json& config, const char* key)
{
    const auto it = config.find(key);
    if (it == config.end() || !it->is_string())
        return QString();
    return QString::fromStdString(it->get<std::string>());
}

[[noreturn]] void endChain()
{
    pplx::cancel_current_task();
    throw pplx::task_canceled(); // not reached
}

// What the steps share: the configuration body, and the patch download in progress.
struct Download
{
    std::shared_ptr<BodySink> configBody = BodySink::toMemory(kMaxConfigSize);
    QString installDir;
    QString partPath;
    std::shared_ptr<QFile> partFile;
    // Held from the start of the chain to its end.
    std::unique_ptr<QLockFile> lock;
    // Deadline and head bound of each request, kept until its body is read.
    std::shared_ptr<HttpsRequestLimits> configGuard;
    std::shared_ptr<HttpsRequestLimits> patchGuard;
    // Ends with the whole tier at exit, too.
    pplx::cancellation_token_source cancel = linkedToTheTier();

    static pplx::cancellation_token_source linkedToTheTier()
    {
        pplx::cancellation_token tier = WebTasks::cancellation();
        return pplx::cancellation_token_source::create_linked_source(tier);
    }

    // Ends the transfer and waits until the client has stopped writing into the file.
    void abandon(const http_response& response)
    {
        cancel.cancel();
        try {
            response.content_ready().wait();
        } catch (...) {
        }
        dropPartFile();
    }

    void dropPartFile()
    {
        if (!partFile)
            return;
        partFile->close();
        partFile->remove();
        partFile.reset();
    }
};

// A patch refused for what it is would be refused again at every login: its version is
// recorded like one the updater failed to install.
void refuseVersion(const QString& installDir, const QString& newest)
{
    if (UpdateRecord::rememberFailed(installDir, newest)) {
        qWarning() << "update" << LogText::peerText(newest)
                   << "refused, not fetched again until a newer version";
    } else {
        qWarning() << "cannot write update.ini, update" << LogText::peerText(newest) << "refused";
    }
}

// The record is saved by renaming a new file over it, so the folder must take new files.
// A patch that cannot be recorded is dropped, so without this every login would download
// it again.
bool recordWritable(const QString& installDir)
{
    const QFileInfo ini(InstallFolder::file(installDir, InstallFolder::kUpdateIni));
    if (ini.exists() && !(ini.isFile() && ini.isWritable()))
        return false;
    return QFileInfo(installDir).isWritable();
}

http_response fetchUpdateConfig(const std::shared_ptr<Download>& download);
std::pair<http_response, json> downloadPatchIfNewer(const http_response& response,
                                                    const std::shared_ptr<Download>& download);
json savePatchFile(const std::pair<http_response, json>& result, const QString& patchPath,
                   const std::shared_ptr<Download>& download);

} // namespace

UpdateCheck::Places UpdateCheck::defaultPlaces()
{
    Places places;
    places.installDir = InstallFolder::defaultPath();
    places.patchFolder = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                             .filePath(QStringLiteral("update"));
    return places;
}

void UpdateCheck::install(VeskManager& manager)
{
    manager.setUpdateCheckHook([] { checkUpdate(); });
}

std::int64_t UpdateCheck::maxConfigSize()
{
    return kMaxConfigSize;
}

std::int64_t UpdateCheck::maxPatchSize()
{
    return g_maxPatchSize.load();
}

void UpdateCheck::setMaxPatchSize(std::int64_t bytes)
{
    g_maxPatchSize.store(bytes);
}

json UpdateCheck::parseConfig(const QByteArray& body)
{
    json config = json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    if (config.is_discarded() || !config.is_object())
        return json::object();
    return config;
}

int UpdateCheck::newestVersion(const json& config)
{
    return versionToInt(stringValue(config, "newest"));
}

web::uri UpdateCheck::patchAddress(const json& config)
{
    const QString url = stringValue(config, "url");
    const web::uri address(utility::conversions::to_string_t(url.toStdString()));
    // Plain http is refused too: the head of an answer is bounded in the TLS layer.
    if (!HttpsRequestLimits::isHttps(address))
        throw std::invalid_argument("not an https address: " + LogText::peerText(url).toStdString());
    return address;
}

QString UpdateCheck::partialPath(const QString& patchPath)
{
    return patchPath + QStringLiteral(".part");
}

bool UpdateCheck::checkUpdate(const Places& places)
{
    QDir().mkpath(places.patchFolder);
    const QString patch = QDir(places.patchFolder).filePath(QStringLiteral("patch.zip"));
    if (QFileInfo::exists(patch)) {
        if (UpdateRecord::isPending(places.installDir, patch)) {
            qDebug() << "patch.zip exists, skip check";
            return false;
        }
        // Nothing will ever hand it over or remove it: kept, it would stop every check.
        if (!QFile::remove(patch)) {
            // A new patch could not take its place either: no download that must fail.
            qWarning() << "patch.zip is not recorded as pending and cannot be removed, skip check";
            return false;
        }
        qWarning() << "patch.zip is not recorded as pending, removed";
    }
    if (g_chainRunning.exchange(true)) {
        qDebug() << "update check still running, skip check";
        return false;
    }
    // Another instance of the program, signed in as well, would download into the same
    // file and truncate it under this one: the patch would then fail its digest, and a
    // good version would be refused until a newer one. Only a dead owner's lock is taken
    // over, however long a download takes.
    auto lock = std::make_unique<QLockFile>(patch + QStringLiteral(".lock"));
    lock->setStaleLockTime(0);
    if (!lock->tryLock()) {
        g_chainRunning = false;
        if (lock->error() == QLockFile::LockFailedError)
            qDebug() << "update check running in another instance, skip check";
        else
            qWarning() << "cannot lock the patch folder, skip check" << places.patchFolder;
        return false;
    }

    auto download = std::make_shared<Download>();
    download->lock = std::move(lock);
    download->installDir = places.installDir;
    download->partPath = partialPath(patch);
    auto sharedPatch = std::make_shared<QString>(patch);
    const QString installDir = places.installDir;
    auto chain = pplx::create_task([download] { return fetchUpdateConfig(download); })
                     .then([download](const http_response& response) {
                         return downloadPatchIfNewer(response, download);
                     })
                     .then([patch, download](const std::pair<http_response, json>& result) {
                         return savePatchFile(result, patch, download);
                     })
                     .then([sharedPatch, installDir](const json& config) {
                         installPatchInfo(config, sharedPatch, installDir);
                     })
                     .then([download](pplx::task<void> finished) {
                         // Whatever ended the chain, no half download stays behind.
                         download->dropPartFile();
                         download->lock.reset();
                         g_chainRunning = false;
                         finished.get();
                     });
    WebTasks::run(chain);
    return true;
}

namespace {

// The head of an answer is over once its body begins.
void endHeadAtTheBody(BodySink& body, const std::shared_ptr<HttpsRequestLimits>& guard)
{
    const std::weak_ptr<HttpsRequestLimits> weak = guard;
    body.setFirstBlockHandler([weak] {
        if (const auto g = weak.lock())
            g->bodyStarted();
    });
}

// What ended a request: the guard's deadline or head bound, else the client's text.
QString failureText(const std::shared_ptr<HttpsRequestLimits>& guard, const std::exception& e)
{
    return LogText::peerText(QString::fromStdString(guard ? guard->failure(e) : std::string(e.what())));
}

http_response fetchUpdateConfig(const std::shared_ptr<Download>& download)
{
    web::uri base;
    try {
        base = HttpsClientConfig::httpsAddress(DeploySettings::instance().apiBaseUrl(), "api/base_url");
    } catch (const std::invalid_argument& e) {
        qWarning().noquote() << "update check refused:" << e.what();
        endChain();
    }
    try {
        download->configGuard = std::make_shared<HttpsRequestLimits>(
            base, HttpsClientConfig::bounds(HttpsClientConfig::Kind::UpdateConfig), WebTasks::cancellation());
        auto config = HttpsClientConfig::make();
        download->configGuard->apply(config);
        web::http::client::http_client client(base, config);
        web::http::http_request request(web::http::methods::GET);
        request.set_request_uri(_XPLATSTR("/static/pcupdate.json"));
        request.set_body(std::string(), "application/json");
        endHeadAtTheBody(*download->configBody, download->configGuard);
        request.set_response_stream(download->configBody->stream());
        return client.request(request, download->configGuard->token()).get();
    } catch (const std::exception& e) {
        qDebug().noquote() << "fail to check update:" << failureText(download->configGuard, e);
    }
    endChain();
}

std::pair<http_response, json> downloadPatchIfNewer(const http_response& response,
                                                    const std::shared_ptr<Download>& download)
{
    if (response.status_code() != status_codes::OK) {
        qWarning() << "CheckUpdateConfig err," << response.status_code();
        endChain();
    }
    try {
        response.content_ready().get();
    } catch (const std::exception& e) {
        qWarning().noquote() << "fail to read update config:" << failureText(download->configGuard, e);
        endChain();
    }
    download->configGuard.reset();
    const json config = UpdateCheck::parseConfig(download->configBody->data());
    const int newest = UpdateCheck::newestVersion(config);
    const int current = versionToInt(QCoreApplication::applicationVersion());
    if (current >= newest) {
        qInfo() << "no newer version update";
        endChain();
    }
    if (newest <= UpdateRecord::failedVersion(download->installDir)) {
        qWarning() << "update" << LogText::peerText(stringValue(config, "newest"))
                   << "failed before, not downloaded again";
        endChain();
    }

    if (!recordWritable(download->installDir)) {
        qWarning() << "update.ini cannot be written, update not downloaded" << download->installDir;
        endChain();
    }

    try {
        const web::uri address = UpdateCheck::patchAddress(config);
        download->patchGuard = std::make_shared<HttpsRequestLimits>(
            address, HttpsClientConfig::bounds(HttpsClientConfig::Kind::Patch), download->cancel.get_token());
        auto clientConfig = HttpsClientConfig::make();
        download->patchGuard->apply(clientConfig);
        web::http::client::http_client client(address, clientConfig);
        web::http::http_request request(web::http::methods::GET);

        // The body goes straight to a file beside the patch's place, bounded in size.
        auto file = std::make_shared<QFile>(download->partPath);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw std::runtime_error("cannot create " + download->partPath.toStdString());
        download->partFile = file;
        auto sink = BodySink::toWriter(UpdateCheck::maxPatchSize(), [file](const char* data, size_t size) {
            return file->write(data, qint64(size)) == qint64(size);
        });
        endHeadAtTheBody(*sink, download->patchGuard);
        request.set_response_stream(sink->stream());
        return {client.request(request, download->patchGuard->token()).get(), config};
    } catch (const std::exception& e) {
        qDebug().noquote() << "fail to download update patch:" << failureText(download->patchGuard, e);
        download->dropPartFile();
    }
    endChain();
}

json savePatchFile(const std::pair<http_response, json>& result, const QString& patchPath,
                   const std::shared_ptr<Download>& download)
{
    const http_response& response = result.first;
    if (response.status_code() != status_codes::OK) {
        qWarning() << "download update patch failed," << response.status_code();
        download->abandon(response);
        endChain();
    }
    try {
        response.content_ready().get();
    } catch (const std::exception& e) {
        qWarning().noquote() << "fail to download update patch:" << failureText(download->patchGuard, e);
        download->dropPartFile();
        endChain();
    }
    // Complete on disk before the next step reads it.
    QFile& file = *download->partFile;
    const bool written = file.flush() && ::fsync(file.handle()) == 0;
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        qWarning() << "cannot write update patch" << file.fileName();
        download->dropPartFile();
        endChain();
    }
    download->partFile.reset();
    qDebug() << "update patch downloaded for" << patchPath;
    return result.second;
}

} // namespace

UpdateCheck::UpdaterStep UpdateCheck::installUpdater(PatchArchive& archive, const QString& installDir)
{
    // Unpacked into our private temporary folder first: the working folder is not ours.
    const QString root = TempRoot::path();
    QTemporaryFile extracted(QDir(root.isEmpty() ? QDir::tempPath() : root)
                                 .filePath(QStringLiteral("%1-XXXXXX").arg(InstallFolder::kUpdater)));
    const bool opened = extracted.open();
    qDebug() << "tempPath" << extracted.fileName();
    const bool unpacked =
        opened && archive.extractEntry(QString::fromLatin1(InstallFolder::kUpdater), extracted);
    const bool ok = unpacked && extracted.flush();
    qDebug() << "new updater temp path:" << (ok ? extracted.fileName() : QString());
    if (!ok) {
        qDebug() << "extract VeskUpdater failed" << (opened ? archive.error() : extracted.errorString());
        // Only a damaged entry is the patch's fault; a temporary that cannot be made or
        // written is ours.
        const bool patchAtFault = opened && !unpacked && !archive.isLocalFailure();
        return patchAtFault ? UpdaterStep::PatchRefused : UpdaterStep::LocalTrouble;
    }
    extracted.close();

    const QString updater = InstallFolder::file(installDir, InstallFolder::kUpdater);
    const QString backup = InstallFolder::file(installDir, InstallFolder::kUpdaterBackup);
    // The new updater keeps the old one's mode; without an old one it is a program all the same.
    FileReplacement replacement(installDir);
    bool copied = replacement.stage(extracted.fileName(), updater, 0755);
    QString reason = replacement.error();
    if (copied) {
        // The backup is a second name for the current updater, so the updater's own name
        // never goes missing; the new one then takes that name in one rename.
        QFile::remove(backup);
        const QByteArray from = QFile::encodeName(updater);
        if (QFileInfo::exists(updater) &&
            ::link(from.constData(), QFile::encodeName(backup).constData()) != 0 &&
            !QFile::copy(updater, backup)) {
            // Without a backup a new updater that does not start could not be undone; the
            // old one applies the patch just as well.
            copied = false;
            reason = QStringLiteral("cannot back up %1").arg(updater);
            replacement.discard();
        }
        if (copied) {
            copied = replacement.commit();
            reason = replacement.error();
        }
    }
    if (!copied) {
        // The old updater never left its place.
        qDebug() << "fail to copy new updater. revert from backup." << reason;
    }
    return UpdaterStep::Done;
}

void UpdateCheck::installPatchInfo(const json& config, const std::shared_ptr<QString>& patchPath,
                                   const QString& installDir)
{
    const QString patch = *patchPath;
    const QString part = partialPath(patch);
    const QString md5 = stringValue(config, "md5");
    const QString newest = stringValue(config, "newest");

    // Nothing from the patch is used before it matches the configuration's digest.
    if (!PatchArchive::matchesMd5(part, md5)) {
        const QString digest = PatchArchive::md5Hex(part);
        if (digest.isEmpty()) {
            qWarning() << "cannot read the update patch, removed" << part;
            QFile::remove(part);
            return;
        }
        qWarning() << "update patch does not match its md5, removed; expected" << LogText::peerText(md5)
                   << "got" << digest;
        QFile::remove(part);
        // The whole body came over TLS, so these are the bytes the service serves for this
        // version: fetched again, they would not match again.
        refuseVersion(installDir, newest);
        return;
    }
    PatchArchive archive(part);
    if (!archive.open()) {
        qWarning() << "update patch refused, removed:" << archive.error();
        QFile::remove(part);
        if (!archive.isLocalFailure())
            refuseVersion(installDir, newest);
        return;
    }
    const QStringList entries = archive.entryNames();
    qDebug() << "content of update patch:" << entries;

    // Only an entry of exactly that name at the top of the archive is the updater.
    if (entries.contains(QString::fromLatin1(InstallFolder::kUpdater))) {
        const UpdaterStep step = installUpdater(archive, installDir);
        if (step != UpdaterStep::Done) {
            // Kept, it would only make every later check skip. A damaged updater is
            // refused for good; after trouble of ours the next login tries again.
            QFile::remove(part);
            if (step == UpdaterStep::PatchRefused)
                refuseVersion(installDir, newest);
            return;
        }
    }

    // Recorded first and renamed after: a patch file without its record would block every
    // later check, a record without its patch is cleared at the next start.
    {
        QSettings ini(InstallFolder::file(installDir, InstallFolder::kUpdateIni), QSettings::IniFormat);
        ini.setValue(QStringLiteral("target"), patch);
        ini.setValue(QStringLiteral("update"), true);
        qDebug() << "update config - latestVersion -" << LogText::peerText(newest);
        ini.setValue(QStringLiteral("newest"), newest);
        ini.setValue(QStringLiteral("md5"), md5);
        ini.sync();
        if (ini.status() != QSettings::NoError) {
            qWarning() << "cannot write update.ini, patch removed";
            QFile::remove(part);
            return;
        }
    }
    if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(patch).constData()) != 0) {
        qWarning() << "cannot move the update patch into place" << patch;
        QFile::remove(part);
    }
}
