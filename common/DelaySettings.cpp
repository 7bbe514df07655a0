/*
 * Parses the delay overrides once into a process-wide table guarded by one mutex; ms() fills it on
 * its first call and reload() rebuilds it, each while holding the lock.
 */
#include "DelaySettings.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

namespace {

constexpr int kLongest = 600000;

struct Table
{
    QMutex lock;
    bool loaded = false;
    QHash<QString, int> values;
};

Table& table()
{
    static Table t;
    return t;
}

void load(Table& t)
{
    t.values.clear();
    const QString text = QString::fromLocal8Bit(qgetenv(DelaySettings::kEnvironment));
    // Example: "reconnect=100, x=abc,=5" keeps only reconnect as 100, because "abc" fails toInt
    // and an empty name gives eq 0; a repeated name keeps its last value.
    for (const QString& entry : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const int eq = entry.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        bool ok = false;
        const int value = entry.mid(eq + 1).trimmed().toInt(&ok);
        if (ok && value >= 1 && value <= kLongest)
            t.values.insert(entry.left(eq).trimmed(), value);
    }
    t.loaded = true;
}

} // namespace

int DelaySettings::ms(const char* name, int fallback)
{
    Table& t = table();
    QMutexLocker locker(&t.lock);
    if (!t.loaded)
        load(t);
    return t.values.value(QString::fromLatin1(name), fallback);
}

void DelaySettings::reload()
{
    Table& t = table();
    QMutexLocker locker(&t.lock);
    load(t);
}
