#pragma once

#include <QString>

// The folder both programs are installed in: their executables, "update.ini" and the
// updater's backup. Each program starts the other (DetachedProcess) by absolute path from
// this folder, never by bare name, so nothing on the search path can stand in for it.
class InstallFolder
{
public:
    static const char* const kPublisher;     // "VeskPublisher"
    static const char* const kUpdater;       // "VeskUpdater"
    static const char* const kUpdaterBackup; // "VeskUpdater.bak"
    static const char* const kUpdateIni;     // "update.ini"

    // The folder of the running executable.
    static QString defaultPath();
    // `name` inside `dir`.
    static QString file(const QString& dir, const char* name);
};
