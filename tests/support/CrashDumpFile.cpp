/*
 * Parses a line-based crash dump whose first line must begin with "crashdump ". Each line is
 * sorted by its first word into entries, registers, frames, a module count, single-use fields or
 * the end flag. Lines that fail a check go to m_stray. printed runs the project's Python dump
 * printer on a file and returns its merged output.
 */
#include "CrashDumpFile.h"

#include "TestEnvironment.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

bool CrashDumpFile::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // A trailing newline leaves an empty last element, which the loop skips.
    const QList<QByteArray> lines = file.readAll().split('\n');
    if (lines.isEmpty() || !lines.first().startsWith("crashdump "))
        return false;
    // Start and end addresses, four permission flags, an offset and an absolute path, as in
    // "7f00-7f10 r-xp 0 /lib/x.so".
    static const QRegularExpression moduleLine(
        QStringLiteral("^[0-9a-f]+-[0-9a-f]+ [-r][-w][-x][ps] [0-9a-f]+ /.*$"));
    static const QStringList singleKeys = {
        QStringLiteral("crashdump"), QStringLiteral("id"),   QStringLiteral("pid"),
        QStringLiteral("tid"),       QStringLiteral("time"), QStringLiteral("reason"),
        QStringLiteral("signal"),    QStringLiteral("code"), QStringLiteral("address")};
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = QString::fromUtf8(lines[i]);
        if (line.isEmpty() && i == lines.size() - 1)
            break;
        const QString key = line.section(QLatin1Char(' '), 0, 0);
        // With no space in the line, rest is empty.
        const QString rest = line.section(QLatin1Char(' '), 1);
        bool ok = true;
        if (key == QLatin1String("entry")) {
            m_entries.insert(rest.section(QLatin1Char(' '), 0, 0), rest.section(QLatin1Char(' '), 1));
        } else if (key == QLatin1String("register")) {
            // A value that is not hex is stored as 0 and the line is kept as stray.
            m_registers.insert(rest.section(QLatin1Char(' '), 0, 0),
                               rest.section(QLatin1Char(' '), 1).toULongLong(&ok, 16));
        } else if (key == QLatin1String("frame")) {
            // Frames must be numbered 0, 1, 2 in order. An out-of-order frame is still appended
            // but marked stray.
            const bool inOrder = rest.section(QLatin1Char(' '), 0, 0).toInt() == m_frames.size();
            m_frames.append(rest.section(QLatin1Char(' '), 1).toULongLong(&ok, 16));
            ok = ok && inOrder;
        } else if (key == QLatin1String("module")) {
            ok = moduleLine.match(rest).hasMatch();
            // Malformed module lines are counted too.
            ++m_moduleCount;
        } else if (key == QLatin1String("unwind")) {
            // A note of the unwinder; the frames before it stand.
        } else if (key == QLatin1String("end")) {
            m_complete = true;
        } else if (singleKeys.contains(key) && !m_fields.contains(key)) {
            m_fields.insert(key, rest);
        } else {
            ok = false;
        }
        if (!ok)
            m_stray.append(line);
    }
    // Success means only that the header was read; callers judge strays and completeness
    // themselves.
    return true;
}

QString CrashDumpFile::printed(const QString& path, const QStringList& options)
{
    QProcess printer;
    printer.setProcessChannelMode(QProcess::MergedChannels);
    printer.start(TestEnvironment::python(), QStringList{TestEnvironment::sourceDir() +
                                                         QStringLiteral("/platform/crashdump/printdump.py")} +
                                                 options + QStringList{path});
    // On a timeout, this message replaces the printer's output.
    if (!printer.waitForFinished(120000))
        return QStringLiteral("printer did not finish");
    return QString::fromUtf8(printer.readAll());
}
