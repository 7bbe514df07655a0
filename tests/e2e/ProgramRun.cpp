/*
 * Provides what a test run of the program needs and what it leaves behind: an environment that
 * points the program at a deployment ini and a test capture device, a platform plugin chosen by
 * whether a display exists, and readers over the log folder, the dump folder and the whole
 * temporary root. Every location comes from TempRoot, and nothing is cached, so each call reads
 * the disk as it is at that moment. Log messages are derived from log lines, which come from the
 * log files in name order.
 */
#include "ProgramRun.h"

#include "TempRoot.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

namespace {

// The test device entry handed to the program through LIVEROOM_TEST_DEVICES.
const QString kTone = QStringLiteral("tone-440=Test tone 440 Hz:440:0.3");

} // namespace

QMap<QString, QString> ProgramRun::environment(const QString& deployIni)
{
    return {{QStringLiteral("VESK_DEPLOY_INI"), deployIni},
            {QStringLiteral("QT_QPA_PLATFORM"), platform()},
            {QStringLiteral("LIVEROOM_DEVICE_PROVIDER"), QStringLiteral("test")},
            {QStringLiteral("LIVEROOM_TEST_DEVICES"), kTone}};
}

QString ProgramRun::platform()
{
    // An unset or empty DISPLAY selects the offscreen plugin, so the tests also run headless;
    // otherwise xcb draws on that display.
    return qEnvironmentVariableIsEmpty("DISPLAY") ? QStringLiteral("offscreen") : QStringLiteral("xcb");
}

QString ProgramRun::logFolder()
{
    return TempRoot::filePath(QStringLiteral("veskpublishlogs"));
}

QStringList ProgramRun::logLines()
{
    QStringList lines;
    const QDir dir(logFolder());
    // Files are taken in name order, so the lines of several log files come out file after file; a
    // file that cannot be opened is skipped silently.
    for (const QString& name : dir.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Empty lines are dropped and a trailing CR is cut, so files written with CR LF give the
        // same lines as files written with LF.
        for (const QByteArray& raw : file.readAll().split('\n')) {
            if (!raw.isEmpty())
                lines << QString::fromUtf8(raw.endsWith('\r') ? raw.chopped(1) : raw);
        }
    }
    return lines;
}

QStringList ProgramRun::logMessages()
{
    QStringList messages;
    for (const QString& line : logLines())
        messages << line.section(QLatin1Char(' '), 3);
    return messages;
}

QStringList ProgramRun::dumpFiles()
{
    QStringList files;
    // Hidden files are included and subfolders are searched, so dumps inside per-day folders are
    // found; a missing folder gives an empty list.
    QDirIterator it(TempRoot::filePath(QStringLiteral("veskpublishlogs/dump")), QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

QStringList ProgramRun::filesHolding(const QList<QByteArray>& needles)
{
    QStringList found;
    // Walks the whole temporary root, hidden files included, and reads each file whole into
    // memory; files that cannot be opened are skipped.
    QDirIterator it(TempRoot::path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && holds(file.readAll(), needles))
            found << file.fileName();
    }
    return found;
}

bool ProgramRun::holds(const QByteArray& haystack, const QList<QByteArray>& needles)
{
    // QByteArray::toLower folds only ASCII letters, so case is ignored for ASCII only. Empty
    // needles are skipped because an empty needle would be found in any haystack.
    const QByteArray lower = haystack.toLower();
    for (const QByteArray& needle : needles) {
        if (!needle.isEmpty() && lower.contains(needle.toLower()))
            return true;
    }
    return false;
}
