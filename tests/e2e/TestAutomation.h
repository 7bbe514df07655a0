#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QSocketNotifier;

// Compiled only into the test build of the program (VESK_TEST_AUTOMATION), never into
// VeskPublisher: lets a test drive the windows of the real running program. Requests come
// one a line on standard input; each gets one answer line on standard output,
// "@@reply ok <text>" or "@@reply error <why>". Windows being shown are announced as
// "@@event shown <class>".
//
//   windows                     visible top-level windows, by class name
//   text <object>               text of a button, line edit, label or text browser
//   enabled <object>            1 or 0
//   type <object> <text>        clears a line edit or plain text edit and types the text
//   click <object>              clicks a button or other widget with the mouse (after the answer)
//   icon                        whether the application's window icon loaded
//   accept-box                  presses the default (or only) button of the open message
//                               box; answers with the box's text once the box is gone
//   grab <class> <file>         saves what the screen shows of that window as a PNG
//
// VESK_TEST_CRASH=<kind> (see CrashKinds.h) crashes the program on purpose once the
// event loop runs, from the GUI thread.
class TestAutomation : public QObject
{
    Q_OBJECT
public:
    TestAutomation();
    ~TestAutomation() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void onInput();
    QString handle(const QString& line);
    static void reply(const QString& line);

    QSocketNotifier* m_input = nullptr;
    QByteArray m_pending;
};
