#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <sys/types.h>

// A temporary install folder with a stand-in VeskPublisher (a script that records that it
// was started, and which version of it), the running updater's file, a few old files,
// and the places of the patch and the unpack folder.
class UpdaterFixture : public ::testing::Test
{
protected:
    void SetUp() override;

    static mode_t modeOf(const QString& path);

    // A VeskPublisher that writes `which` into the start marker.
    QByteArray publisherScript(const char* which) const;
    bool writePatch(const QByteArray& zip);
    // "update.ini" with a pending update of the patch, version 1.2.0.
    void recordPending(const QString& md5);
    QString value(const char* key) const;
    void expectRecordCleared() const;
    // Waits (bounded) until VeskPublisher was started, and checks it was `which`.
    bool waitForStart(const char* which, int timeoutMs = 20000) const;
    // Temporaries left anywhere in the install folder.
    QStringList strays() const;

    QString m_install;
    QString m_unzip;
    QString m_patchFolder;
    QString m_patch;
    QString m_ini;
    QString m_started;
};
