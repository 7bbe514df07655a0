#pragma once

#include <QObject>
#include <QPoint>

class QMouseEvent;
class QWidget;

// Moves a frameless window with the left mouse button held down on it (or on a child that
// leaves the press to it): each move shifts the window by what the pointer moved since the
// last one. Lives as a child of the window whose events it follows.
class WindowDrag : public QObject
{
    Q_OBJECT
public:
    explicit WindowDrag(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool press(QMouseEvent* event);
    bool move(QMouseEvent* event);
    bool release(QMouseEvent* event);

    QWidget* m_window;
    bool m_dragging = false;
    QPoint m_lastGlobal;
};
