#include "DeferredSyncSettings.h"

#include <QEvent>

DeferredSyncSettings::DeferredSyncSettings(const QString& path) : QSettings(path, QSettings::IniFormat)
{
    m_syncTimer.setSingleShot(true);
    m_syncTimer.setInterval(kSyncDelayMs);
    QObject::connect(&m_syncTimer, &QTimer::timeout, this, [this] { sync(); });
}

bool DeferredSyncSettings::event(QEvent* event)
{
    // QSettings asks for this once after the first change that is not yet written.
    if (event->type() == QEvent::UpdateRequest) {
        if (!m_syncTimer.isActive())
            m_syncTimer.start();
        return true;
    }
    return QSettings::event(event);
}
