/*
 * Decides from the effective user ID whether the process runs as root, and for root builds a
 * command line under setpriv that keeps file permission checks in force.
 */
#include "PermissionChecks.h"

#include <unistd.h>

bool PermissionChecks::runningAsRoot()
{
    return geteuid() == 0;
}

QStringList PermissionChecks::enforcedCommand(const QString& program, const QStringList& arguments)
{
    QStringList command;
    if (runningAsRoot()) {
        command << QStringLiteral("/usr/bin/setpriv") << QStringLiteral("--inh-caps=-all")
                << QStringLiteral("--bounding-set=-dac_override,-dac_read_search,-fowner,-linux_immutable");
    }
    command << program << arguments;
    return command;
}
