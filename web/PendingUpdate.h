#pragma once

#include <QString>

// At start-up, before any window: a verified patch that an earlier run downloaded and
// recorded in "update.ini" is handed to the updater, which replaces the program's files
// and starts it again; a stale record is cleared. A patch the updater applied that did not
// bring its version is recorded as failed.
class PendingUpdate
{
public:
    // True when the updater has been started and the program must end at once. Only a
    // patch in `patchFolder`, where the update check keeps it, is handed over or deleted.
    static bool check(const QString& installDir, const QString& patchFolder);
};

// main's call, for the running executable's folder.
bool checkPendingUpdate();
