#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// What a run of the program needs from the test case and what it leaves in the case's
// folders: its environment, its log lines, the dumps and every file under its
// temporary root.
class ProgramRun
{
public:
    // The program's environment against the deployment settings in deployIni: the
    // display the tests run on and the test tone as capture device.
    static QMap<QString, QString> environment(const QString& deployIni);
    // The display the tests run on (xvfb-run), else none at all.
    static QString platform();

    static QString logFolder();
    // The lines of the run's log files, without their CR LF.
    static QStringList logLines();
    // The messages of the log lines (level, thread and time cut off).
    static QStringList logMessages();
    // Dump files written anywhere under the dump folder.
    static QStringList dumpFiles();

    // The files under the temporary root (logs, the engine's logs, dumps, zips) that hold
    // any of the needles, letter case ignored.
    static QStringList filesHolding(const QList<QByteArray>& needles);
    static bool holds(const QByteArray& haystack, const QList<QByteArray>& needles);
};
