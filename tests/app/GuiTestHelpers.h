#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVector>

#include <functional>

class QWidget;

// Handles modal widgets while any event loop runs, including the modal one itself: the
// code under test blocks in exec(), so the test acts from a timer. Each modal widget is
// handed to the action once.
class ModalWatcher : public QObject
{
public:
    using Action = std::function<void(QWidget* modal)>;

    explicit ModalWatcher(Action action);
    ~ModalWatcher() override;

    int count() const { return m_handled.size(); }

private:
    void poll();

    QTimer m_timer;
    Action m_action;
    QList<QPointer<QWidget>> m_handled;
};

// What a message box showed.
struct SeenBox
{
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    bool hasDefaultButton = false;
    QWidget* parent = nullptr;
};

// Records the message box and presses its OK button (or rejects any other dialog).
SeenBox dismissBox(QWidget* modal);

// A mouse event sent the way the system delivers it: to the widget under the mouse,
// propagating to its parents while ignored.
void sendMouse(QWidget* target, int type, Qt::MouseButton button, Qt::MouseButtons buttons,
               const QPoint& global);

// One step of a drag sequence and the table row built from them.
struct MouseStep
{
    int type; // QEvent::MouseButtonPress, MouseMove or MouseButtonRelease
    Qt::MouseButton button;
    QPoint offset; // global position relative to the start point
};

struct DragCase
{
    const char* name;
    QVector<MouseStep> steps;
    QPoint moved; // expected change of the window position
};

// Cases shared by every frameless window: only the left button drags, by exactly the
// mouse movement, until the left button is released.
QVector<DragCase> dragCases();

// Runs the steps on `target` (inside `window`) and returns how far the window moved.
QPoint runDrag(QWidget* window, QWidget* target, const QVector<MouseStep>& steps);
