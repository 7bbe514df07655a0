// The update configuration. The input is the answer body: it goes through the bounded
// sink the update check reads it with, is parsed, its version taken and its patch
// address checked, and the last step then records it over a known patch
// (data/update-patch.zip), which goes on only when the configuration's "md5" names it.

#include "BodySink.h"
#include "FuzzEnvironment.h"
#include "InstallFolder.h"
#include "UpdateCheck.h"

#include <nlohmann/json.hpp>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <exception>
#include <memory>

namespace {

QByteArray g_knownPatchBytes;
QString g_knownPatchMd5;
QString g_installDir;
QString g_patchPath;

// The known patch is read and hashed once; every input gets a fresh copy of its bytes.
void writeKnownPatch(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(g_knownPatchBytes) != g_knownPatchBytes.size())
        FuzzEnvironment::fail("cannot copy the known patch");
}

void recordOverKnownPatch(const nlohmann::json& config)
{
    const QString part = UpdateCheck::partialPath(g_patchPath);
    writeKnownPatch(part);
    UpdateCheck::installPatchInfo(config, std::make_shared<QString>(g_patchPath), g_installDir);

    // Kept exactly when the configuration names it; never left half-way.
    const auto md5 = config.find("md5");
    const bool named =
        md5 != config.end() && md5->is_string() &&
        QString::fromStdString(md5->get<std::string>()).compare(g_knownPatchMd5, Qt::CaseInsensitive) == 0;
    FUZZ_CHECK(QFile::exists(g_patchPath) == named);
    FUZZ_CHECK(!QFile::exists(part));

    QFile::remove(g_patchPath);
    if (!QDir(g_installDir).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        QDir(g_installDir).removeRecursively();
        QDir().mkpath(g_installDir);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment::setUp(argc, argv);
    const QString knownPatch = QDir(FuzzEnvironment::dataDir()).filePath(QStringLiteral("update-patch.zip"));
    QFile known(knownPatch);
    if (!known.open(QIODevice::ReadOnly))
        FuzzEnvironment::fail("data/update-patch.zip is missing");
    g_knownPatchBytes = known.readAll();
    g_knownPatchMd5 =
        QString::fromLatin1(QCryptographicHash::hash(g_knownPatchBytes, QCryptographicHash::Md5).toHex());
    g_installDir = QDir(FuzzEnvironment::root()).filePath(QStringLiteral("install"));
    QDir().mkpath(g_installDir);
    const QString patchFolder = QDir(FuzzEnvironment::root()).filePath(QStringLiteral("update"));
    QDir().mkpath(patchFolder);
    g_patchPath = QDir(patchFolder).filePath(QStringLiteral("patch.zip"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::shared_ptr<BodySink> sink = BodySink::toMemory(UpdateCheck::maxConfigSize());
    try {
        sink->stream().streambuf().putn_nocopy(data, size).get();
    } catch (const std::exception&) {
        // Past the bound: the transfer fails and the chain ends there.
        return 0;
    }
    const nlohmann::json config = UpdateCheck::parseConfig(sink->data());
    FUZZ_CHECK(config.is_object());
    UpdateCheck::newestVersion(config);
    try {
        const web::uri address = UpdateCheck::patchAddress(config);
        FUZZ_CHECK(!address.host().empty());
    } catch (const std::exception&) {
    }
    recordOverKnownPatch(config);
    return 0;
}
