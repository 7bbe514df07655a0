/*
 * Moves one window with the mouse through an event filter on that window. A left press starts a
 * drag and stores the pointer's global position. Each move during the drag shifts the window by
 * how far the pointer travelled since the previous event. A left release ends the drag. Handled
 * events are accepted so they go no further.
 */
#include "WindowDrag.h"

#include <QMouseEvent>
#include <QWidget>

WindowDrag::WindowDrag(QWidget* window) : QObject(window), m_window(window)
{
    window->installEventFilter(this);
}

bool WindowDrag::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_window)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        return press(static_cast<QMouseEvent*>(event));
    case QEvent::MouseMove:
        return move(static_cast<QMouseEvent*>(event));
    case QEvent::MouseButtonRelease:
        return release(static_cast<QMouseEvent*>(event));
    default:
        return false;
    }
}

bool WindowDrag::press(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return false;
    m_dragging = true;
    m_lastGlobal = event->globalPos();
    event->accept();
    return true;
}

bool WindowDrag::move(QMouseEvent* event)
{
    if (!m_dragging)
        return false;
    // Global positions are used because local ones would shift as the window moves under the
    // pointer; from (100,50) to (103,48) the window moves by (3,-2).
    const QPoint moved = event->globalPos() - m_lastGlobal;
    m_lastGlobal = event->globalPos();
    m_window->move(m_window->pos() + moved);
    event->accept();
    return true;
}

bool WindowDrag::release(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return false;
    m_dragging = false;
    event->accept();
    return true;
}
