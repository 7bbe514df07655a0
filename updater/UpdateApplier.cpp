#include "UpdateApplier.h"

#include "DetachedProcess.h"
#include "FileReplacement.h"
#include "InstallFolder.h"
#include "LogText.h"
#include "NoFollowTree.h"
#include "PatchArchive.h"
#include "PatchFolder.h"
#include "UpdateRecord.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0644;
}

} // namespace

UpdateApplier::UpdateApplier(const QString& installDir, const QString& unzipDir, const QString& patchFolder)
    : m_installDir(QDir(installDir).absolutePath()), m_unzipDir(QDir(unzipDir).absolutePath()),
      m_patchFolder(patchFolder)
{
}

QString UpdateApplier::defaultUnzipDir()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("updatetemp"));
}

void UpdateApplier::setStepRunner(StepRunner runner)
{
    m_stepRunner = std::move(runner);
}

void UpdateApplier::runStep(const std::function<void()>& step)
{
    if (m_stepRunner)
        m_stepRunner(step);
    else
        step();
}

void UpdateApplier::startPublisher()
{
    const bool started = DetachedProcess::start(InstallFolder::file(m_installDir, InstallFolder::kPublisher));
    qDebug() << "start" << InstallFolder::kPublisher << started;
}

void UpdateApplier::applyPendingUpdate()
{
    // What a run killed while staging left beside the files it was replacing.
    int leftovers = 0;
    runStep([&] { leftovers = FileReplacement::removeLeftovers(m_installDir); });
    if (leftovers > 0)
        qDebug() << "removed" << leftovers << "files staged by an earlier run";

    const QString iniPath = InstallFolder::file(m_installDir, InstallFolder::kUpdateIni);
    QSettings ini(iniPath, QSettings::IniFormat);
    const QString md5 = ini.value(QStringLiteral("md5")).toString();
    const QString target = ini.value(QStringLiteral("target")).toString();
    const QString newest = ini.value(QStringLiteral("newest")).toString();
    const bool pending = ini.value(QStringLiteral("update"), false).toBool();

    // Only the patch the main program downloaded is applied.
    if (!pending || !QFileInfo(target).isFile() || !PatchFolder::holds(m_patchFolder, target)) {
        ini.setValue(QStringLiteral("update"), false);
        ini.sync();
        startPublisher();
        return;
    }
    bool matches = false;
    runStep([&] { matches = PatchArchive::matchesMd5(target, md5); });
    if (!matches) {
        qWarning() << "patch does not match its md5, removed" << target;
        PatchFolder::removeRecorded(m_patchFolder, target);
        ini.setValue(QStringLiteral("update"), false);
        ini.sync();
        startPublisher();
        return;
    }

    // Leftovers of an earlier run must not be taken for files of this patch; a link put
    // in the folder's place goes, never what it points to.
    bool made = false;
    runStep([&] {
        NoFollowTree::removeAll(m_unzipDir);
        made = QDir().mkpath(m_unzipDir);
    });
    qDebug() << "unzip dir:" << m_unzipDir << "mkdir" << made;
    qDebug() << "patch path:" << target;

    QStringList fileList;
    QString unpackError;
    // The archive lives and ends on the thread that reads it.
    runStep([&] {
        PatchArchive archive(target);
        if (archive.open())
            fileList = archive.extractAll(m_unzipDir);
        unpackError = archive.error();
    });
    const bool unpacked = !fileList.isEmpty() || unpackError.isEmpty();
    if (!unpacked)
        qWarning() << "patch not unpacked:" << unpackError;
    qDebug() << "unziped fileList:" << fileList;

    const bool installed = unpacked && replaceInstalledFiles(fileList, m_unzipDir);

    qDebug() << "isWritable" << QFileInfo(iniPath).isWritable();
    ini.remove(QStringLiteral("update"));
    ini.setValue(QStringLiteral("update"), false);
    ini.setValue(QStringLiteral("md5"), QString());
    ini.setValue(QStringLiteral("target"), QString());
    ini.setValue(QStringLiteral("newest"), QString());
    // The same patch would fail the same way: the update check leaves it alone until a
    // newer version comes out. A patch that installs is checked by the program started
    // next, which knows whether it is the version the patch was for.
    if (installed) {
        UpdateRecord::forgetFailed(ini);
        UpdateRecord::rememberApplied(ini, newest);
    } else {
        qWarning() << "update to" << LogText::peerText(newest)
                   << "failed, not fetched again until a newer version";
        UpdateRecord::rememberFailed(ini, newest);
        UpdateRecord::forgetApplied(ini);
    }
    ini.sync();
    if (ini.status() != QSettings::NoError)
        qWarning() << "cannot write" << iniPath;

    bool removed = false;
    runStep([&] { removed = NoFollowTree::removeAll(m_unzipDir); });
    qDebug() << removed;
    qDebug() << "remove zip" << PatchFolder::removeRecorded(m_patchFolder, target);
    startPublisher();
}

bool UpdateApplier::replaceInstalledFiles(const QStringList& paths, const QString& unzipDir)
{
    qDebug() << "appDir:" << m_installDir;
    const QString root = QDir(unzipDir).absolutePath() + QLatin1Char('/');
    // The main program goes in last: an update cut short leaves the old one, which finds
    // the record still pending at its next start and hands the patch over again.
    QStringList ordered;
    QStringList publisher;
    for (const QString& path : paths) {
        const bool top = path.startsWith(root) &&
                         QDir::cleanPath(path.mid(root.size())) == QLatin1String(InstallFolder::kPublisher);
        (top && !path.endsWith(QLatin1Char('/')) ? publisher : ordered).append(path);
    }
    ordered += publisher;
    FileReplacement replacement(m_installDir);
    for (const QString& path : qAsConst(ordered)) {
        qDebug() << "process file : " << path;
        const bool isFolder = path.endsWith(QLatin1Char('/'));
        // The running updater is never replaced: the main program installs a new one.
        if (!isFolder && QFileInfo(path).fileName() == QLatin1String(InstallFolder::kUpdater)) {
            qDebug() << "skip updater";
            continue;
        }
        if (!path.startsWith(root)) {
            qWarning() << "not an unpacked file, skipped:" << path;
            continue;
        }
        const QString relName = path.mid(root.size());
        qDebug() << "relName:" << relName;
        const QString target = QDir(m_installDir).filePath(relName);
        qDebug() << "oldFileName:" << target;
        if (isFolder) {
            // Never through a link: what lies behind it is not the install folder.
            if (!NoFollowTree::openFolder(m_installDir, relName, true).valid()) {
                qWarning() << "install folder left as it was: no plain folder for" << target;
                return false;
            }
            continue;
        }
        bool staged = false;
        runStep([&] { staged = replacement.stage(path, target, modeOf(path)); });
        qDebug() << "copy" << path << "to" << target << staged;
        if (!staged) {
            qWarning() << "install folder left as it was:" << replacement.error();
            return false;
        }
    }
    const int count = replacement.stagedCount();
    bool committed = false;
    runStep([&] { committed = replacement.commit(); });
    if (!committed) {
        qWarning() << "replacing stopped:" << replacement.error();
        return false;
    }
    qDebug() << "replaced" << count << "files";
    return true;
}
