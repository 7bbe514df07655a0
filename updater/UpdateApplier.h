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

    // Runs one long step of the update (hashing the patch, unpacking it, staging one file,
    // removing a tree) and returns when it is done. Without a runner a step runs in place;
    // the updater runs them on a thread of its own so that its window keeps painting. The
    // steps come one at a time, in order, and log nothing: every line of the update is
    // logged by the calling thread.
    using StepRunner = std::function<void(const std::function<void()>& step)>;
    void setStepRunner(StepRunner runner);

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
    void runStep(const std::function<void()>& step);

    QString m_installDir;
    QString m_unzipDir;
    QString m_patchFolder;
    StepRunner m_stepRunner;
};
