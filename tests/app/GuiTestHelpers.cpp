/*
 * Helpers for the GUI tests. ModalWatcher polls every 10 ms while any event loop runs and hands
 * each new modal widget to its action once; dismissBox fits as that action, recording a message
 * box and closing it. sendMouse delivers one synthetic mouse event at a global position. runDrag
 * replays a DragCase's steps, tracking which buttons are held across them, reports how far the
 * window moved, and then releases the mouse and restores the window.
 */
#include "GuiTestHelpers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMouseEvent>
#include <QTest>

ModalWatcher::ModalWatcher(Action action) : m_action(std::move(action))
{
    m_timer.setInterval(10);
    // The timer fires from whichever event loop is running, including the nested loop of a modal
    // exec(), so the test acts while the code under test is blocked.
    QObject::connect(&m_timer, &QTimer::timeout, this, &ModalWatcher::poll);
    m_timer.start();
}

ModalWatcher::~ModalWatcher() = default;

void ModalWatcher::poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    // Nothing is done when there is no modal widget or when it is not yet visible; a later tick
    // tries again.
    if (modal == nullptr || !modal->isVisible())
        return;
    // A QPointer becomes null once its widget is deleted. A new modal that reuses the address of a
    // deleted one therefore does not match and is handled.
    for (const QPointer<QWidget>& seen : qAsConst(m_handled))
        if (seen == modal)
            return;
    // The modal is recorded before the action runs, so a poll from an event loop started inside
    // the action does not hand the same widget over a second time.
    m_handled.append(modal);
    m_action(modal);
}

SeenBox dismissBox(QWidget* modal)
{
    SeenBox seen;
    auto* box = qobject_cast<QMessageBox*>(modal);
    // A modal that is not a message box is rejected if it is a QDialog and otherwise left alone;
    // in both cases the returned SeenBox keeps its default values.
    if (box == nullptr) {
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        return seen;
    }
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.format = box->textFormat();
    seen.icon = box->icon();
    seen.buttons = box->standardButtons();
    seen.hasDefaultButton = box->defaultButton() != nullptr;
    seen.parent = box->parentWidget();
    // OK is clicked when the box has that button; otherwise the box is rejected so that its exec()
    // still returns.
    if (QAbstractButton* ok = box->button(QMessageBox::Ok))
        ok->click();
    else
        box->reject();
    return seen;
}

void sendMouse(QWidget* target, int type, Qt::MouseButton button, Qt::MouseButtons buttons,
               const QPoint& global)
{
    // The local position is derived from the global one, so the target sees the same point that
    // the global coordinates give.
    QMouseEvent event(QEvent::Type(type), target->mapFromGlobal(global), global, button, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

QVector<DragCase> dragCases()
{
    const int press = QEvent::MouseButtonPress;
    const int move = QEvent::MouseMove;
    const int release = QEvent::MouseButtonRelease;
    // Offsets are relative to the target's centre. The window is expected to move by the pointer's
    // offset at the last move made while the left button is held. In the first case that is (35,
    // -10), because the press was at (0, 0).
    return {
        {"left drag moves by the mouse movement",
         {{press, Qt::LeftButton, {0, 0}}, {move, Qt::NoButton, {30, -20}}, {move, Qt::NoButton, {35, -10}}},
         {35, -10}},
        {"release ends the drag",
         {{press, Qt::LeftButton, {0, 0}},
          {move, Qt::NoButton, {12, 7}},
          {release, Qt::LeftButton, {12, 7}},
          {move, Qt::NoButton, {80, 90}}},
         {12, 7}},
        {"right button does not drag",
         {{press, Qt::RightButton, {0, 0}}, {move, Qt::NoButton, {40, 40}}},
         {0, 0}},
        {"middle button does not drag",
         {{press, Qt::MiddleButton, {0, 0}}, {move, Qt::NoButton, {40, 40}}},
         {0, 0}},
        {"move without a press does not drag", {{move, Qt::NoButton, {25, 25}}}, {0, 0}},
        {"right release does not end a left drag",
         {{press, Qt::LeftButton, {0, 0}},
          {release, Qt::RightButton, {0, 0}},
          {move, Qt::NoButton, {-15, 5}}},
         {-15, 5}},
    };
}

QPoint runDrag(QWidget* window, QWidget* target, const QVector<MouseStep>& steps)
{
    const QPoint before = window->pos();
    const QPoint start = target->mapToGlobal(target->rect().center());
    // Starts with no button held. Presses add their button and releases remove it, so a right
    // release leaves a held left button in place.
    Qt::MouseButtons held;
    for (const MouseStep& step : steps) {
        if (step.type == QEvent::MouseButtonPress)
            held |= step.button;
        else if (step.type == QEvent::MouseButtonRelease)
            held &= ~Qt::MouseButtons(step.button);
        // A move always carries a held button, so it reaches a widget without mouse
        // tracking; whether it drags is the window's decision.
        const Qt::MouseButtons buttons = step.type == QEvent::MouseMove && !held ? Qt::LeftButton : held;
        sendMouse(target, step.type, step.button, buttons, start + step.offset);
        QApplication::processEvents();
    }
    // The movement is measured before the closing release and the restore, which would otherwise
    // change the position.
    const QPoint moved = window->pos() - before;
    // Leave no drag behind for the next case.
    sendMouse(target, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, start);
    // Putting the window back lets every case measure its movement from the same starting place.
    window->move(before);
    return moved;
}
