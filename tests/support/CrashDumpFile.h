#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

// A dump file of the crashdump layer (platform/crashdump/README.md), read for checks.
class CrashDumpFile
{
public:
    // false when the file cannot be read or does not start like a dump.
    bool load(const QString& path);

    // The rest of the first line that starts with `key` ("signal" -> "11 SIGSEGV").
    QString field(const QString& key) const { return m_fields.value(key); }
    QString entry(const QString& name) const { return m_entries.value(name); }
    bool hasRegister(const QString& name) const { return m_registers.contains(name); }
    quint64 registerValue(const QString& name) const { return m_registers.value(name); }
    const QVector<quint64>& frames() const { return m_frames; }
    int moduleCount() const { return m_moduleCount; }
    // The "end" line is there: the writer finished.
    bool isComplete() const { return m_complete; }
    // Lines that do not belong to the layout.
    const QStringList& strayLines() const { return m_stray; }

    // The dump as the printer shows it (python3 printdump.py), standard error included.
    static QString printed(const QString& path, const QStringList& options = {});

private:
    QMap<QString, QString> m_fields;
    QMap<QString, QString> m_entries;
    QMap<QString, quint64> m_registers;
    QVector<quint64> m_frames;
    QStringList m_stray;
    int m_moduleCount = 0;
    bool m_complete = false;
};
