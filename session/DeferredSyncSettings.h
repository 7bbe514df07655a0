#pragma once

#include <QSettings>
#include <QTimer>

// An INI settings file whose changes reach the disk a moment after the first of them not
// yet written (later ones go with it), not at the next turn of the event loop: the
// pending credential of a login is written and removed again within one round trip, and
// writing the file (a lock file, a copy, two syncs to disk) in between would hold up the
// answer. Whatever is still pending is written when the object is destroyed, as with any
// QSettings.
class DeferredSyncSettings : public QSettings
{
public:
    // How long changes stay in memory before they are written.
    static constexpr int kSyncDelayMs = 1000;

    explicit DeferredSyncSettings(const QString& path);

protected:
    bool event(QEvent* event) override;

private:
    QTimer m_syncTimer;
};
