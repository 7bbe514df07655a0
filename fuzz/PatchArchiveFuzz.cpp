// The checks of a patch zip. The input is the downloaded file: when the archive is
// accepted, every entry is unpacked into an empty folder and must land inside it, and
// nothing may appear beside it; the updater's entry, when there is one, is also read
// on its own.

#include "FuzzEnvironment.h"
#include "InstallFolder.h"
#include "PatchArchive.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace {

QString g_zip;
QString g_workDir;
QString g_unpackDir;

QStringList everythingUnder(const QString& dir)
{
    QStringList paths;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(it.next());
    paths.sort();
    return paths;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment::setUp(argc, argv);
    // Small bounds keep every run short; the checks are the same.
    PatchArchive::setMaxTotalSize(1024 * 1024);
    g_workDir = QDir(FuzzEnvironment::root()).filePath(QStringLiteral("patch"));
    QDir().mkpath(g_workDir);
    g_zip = QDir(g_workDir).filePath(QStringLiteral("patch.zip"));
    g_unpackDir = QDir(g_workDir).filePath(QStringLiteral("unpacked"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QFile file(g_zip);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        FuzzEnvironment::fail("cannot write the zip");
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();

    PatchArchive archive(g_zip);
    if (archive.open()) {
        for (const QString& name : archive.entryNames())
            FUZZ_CHECK(PatchArchive::unsafeNameReason(name).isEmpty());

        const QString updater = QString::fromLatin1(InstallFolder::kUpdater);
        if (archive.entryNames().contains(updater)) {
            QBuffer out;
            out.open(QIODevice::WriteOnly);
            if (archive.extractEntry(updater, out))
                FUZZ_CHECK(out.size() <= PatchArchive::maxTotalSize());
        }

        QDir().mkpath(g_unpackDir);
        const QStringList besideBefore = everythingUnder(g_workDir);
        const QStringList unpacked = archive.extractAll(g_unpackDir);
        const QString folder = QFileInfo(g_unpackDir).canonicalFilePath();
        for (const QString& path : unpacked) {
            const QFileInfo info(path);
            const QString canonical = info.canonicalFilePath();
            FUZZ_CHECK(!info.isSymLink());
            FUZZ_CHECK(canonical == folder || canonical.startsWith(folder + QLatin1Char('/')));
        }
        QStringList besideAfter;
        for (const QString& path : everythingUnder(g_workDir)) {
            if (!path.startsWith(g_unpackDir + QLatin1Char('/')))
                besideAfter.append(path);
        }
        FUZZ_CHECK(besideAfter == besideBefore);
        QDir(g_unpackDir).removeRecursively();
    }
    QFile::remove(g_zip);
    return 0;
}
