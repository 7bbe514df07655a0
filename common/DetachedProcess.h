#pragma once

#include <QString>
#include <QStringList>

// Starts a program that lives on after its caller: the main program hands over to the
// updater and the updater starts the main program again, each then ending.
class DetachedProcess
{
public:
    // Starts the program at the absolute path `program` in a session of its own, with its
    // own folder as working folder. False when the process could not be created (missing,
    // not executable, not a program). The caller is meant to end soon after: the started
    // program is its child until then.
    static bool start(const QString& program, const QStringList& arguments = {});
};
