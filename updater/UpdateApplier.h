#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The updater's work: applies the patch that "update.ini" names to the install folder,
// clears the record and starts the main program again.
class UpdateApplier
{
public:
    // `installDir` holds both programs and "update.ini"; `unzipDir` is where the patch is
    // unpacked before its files are moved into place; only a patch in `patchFolder`, where
    // the main program keeps it, is applied or deleted.
    UpdateApplier(const QString& installDir, const QString& unzipDir, const QString& patchFolder);

    // "updatetemp" in the updater's application-data location.
    static QString defaultUnzipDir();

    // Called between the steps and files of the update, on the same thread (the window
    // paints there).
    void setProgress(std::function<void()> progress);

    // The whole update, synchronous; VeskPublisher is started at the end in every case.
    // First removes what an earlier run that was killed had staged. A verified patch that
    // cannot be installed whole is recorded as failed in "update.ini"; one that was
    // installed is recorded as applied, with the version it was for.
    void applyPendingUpdate();

    // Moves the unpacked files into the install folder, skipping the updater itself. All
    // new files are staged beside their targets before any is renamed into place, so a
    // failure leaves the install folder as it was. No file or folder is written through a
    // link in the install folder: such a patch is refused. True when every file was
    // replaced.
    bool replaceInstalledFiles(const QStringList& paths, const QString& unzipDir);

private:
    void startPublisher();
    void progress();

    QString m_installDir;
    QString m_unzipDir;
    QString m_patchFolder;
    std::function<void()> m_progress;
};
