#pragma once

#include <QString>
#include <QStringList>

// Root passes every file permission check, and CI runs as root. These helpers make a file
// mode mean the same for root as for any user, so a test of an unwritable file tests that.
class PermissionChecks
{
public:
    static bool runningAsRoot();
    // The command line that runs `program` with file permission checks in force: as is for
    // a user; for root through setpriv without the capabilities that bypass them.
    static QStringList enforcedCommand(const QString& program, const QStringList& arguments = {});
};
