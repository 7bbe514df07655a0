#pragma once

#include <QString>

// Where the main program keeps the patch it downloaded: "update" in its application-data
// location. "update.ini" names the patch by its path, and that file may have been edited
// or left from another installation, so a recorded path is applied or deleted only when
// it lies in this folder.
class PatchFolder
{
public:
    // The main program's folder, for either program: the updater's own application-data
    // location differs by its name.
    static QString defaultPath();

    // `file` lies directly in `folder` (links resolved).
    static bool holds(const QString& folder, const QString& file);
    // Deletes `file` when it lies directly in `folder`; anything else is left alone.
    // False when nothing was deleted.
    static bool removeRecorded(const QString& folder, const QString& file);
};
