/*
 * Lets a test drive the running program's widgets through a line protocol on standard input and
 * output. The constructor installs an application-wide event filter, which announces each window
 * as it is shown. It also sets up a notifier on standard input. onInput gathers bytes until a
 * newline, hands each non-empty line to handle, and writes that request's single answer through
 * reply. handle finds widgets by object name or windows by class name, then reads their state or
 * acts on them, and it defers clicks to the event loop so a modal box they open cannot hold back
 * the answer. The destructor reports the names of the threads still left in the process.
 */
#include "TestAutomation.h"

#include "CrashKinds.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QTest>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace {

// Takes the name from the meta-object, so a subclass reports its most derived Qt class name; the
// windows and grab requests match against this name.
QString className(const QWidget* widget)
{
    return QString::fromLatin1(widget->metaObject()->className());
}

// The object among the shown windows first, then among all windows.
QWidget* findWidget(const QString& name)
{
    // Only the first match inside a hidden window is kept, and a visible match found later in the
    // list still wins over it.
    QWidget* hidden = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // A top-level window can carry the name itself; otherwise all its descendants are
        // searched, and findChild returns just one match if several widgets share the name.
        QWidget* found = window->objectName() == name ? window : window->findChild<QWidget*>(name);
        if (!found)
            continue;
        if (window->isVisible())
            return found;
        hidden = hidden ? hidden : found;
    }
    return hidden;
}

// Only visible windows are considered, and the first one whose class matches is taken, so of two
// visible windows of one class the one earlier in topLevelWidgets wins.
QWidget* findWindow(const QString& cls)
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && className(window) == cls)
            return window;
    }
    return nullptr;
}

QString textOf(QWidget* widget)
{
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        return edit->text();
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->text();
    // Newlines become " | " so the answer stays on the single line the protocol allows; for
    // example, two lines "a" and "b" come back as "a | b".
    if (auto* browser = qobject_cast<QTextBrowser*>(widget))
        return browser->toPlainText().replace(QLatin1Char('\n'), QLatin1String(" | "));
    // A widget that matches none of the casts above answers with its window title.
    return widget->windowTitle();
}

// Reads the per-thread comm names under /proc, leaving out the main thread, whose task id equals
// the process id. The sort makes the result independent of directory order.
QStringList threadNames()
{
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (task.toLongLong() == static_cast<qint64>(::getpid()))
            continue;
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        // A thread that ends between the listing and the open simply fails to open and is skipped.
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll().trimmed());
    }
    names.sort();
    return names;
}

} // namespace

TestAutomation::TestAutomation()
{
    // A filter installed on qApp sees the events of every object, which is how the Show of any
    // window is caught.
    qApp->installEventFilter(this);
    m_input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_input, &QSocketNotifier::activated, this, &TestAutomation::onInput);

    // An unset or empty variable leaves the program running normally. Otherwise the kind string is
    // captured by value for the queued call.
    const QByteArray crash = qgetenv("VESK_TEST_CRASH");
    if (!crash.isEmpty()) {
        // Runs from the event loop, as a fault in any slot would.
        QTimer::singleShot(0, qApp, [crash] { crashAs(crash.constData()); });
    }
}

TestAutomation::~TestAutomation()
{
    // From here on, no Show event is announced while the rest of teardown runs.
    qApp->removeEventFilter(this);
    // At the end of main's run: the threads still there besides this one, by name. A
    // joined QThread's system thread may still be finishing its exit for a moment.
    QStringList threads;
    // Polls every 20 ms for at most 3 s until no thread named ConnCore is listed. It then reports
    // whatever names remain, so a ConnCore still there after 3 s shows up in the event.
    const QDeadlineTimer settle(3000);
    do {
        threads = threadNames();
        if (!threads.contains(QStringLiteral("ConnCore")))
            break;
        QThread::msleep(20);
    } while (!settle.hasExpired());
    reply(QStringLiteral("@@event threads %1").arg(threads.join(QLatin1Char(','))));
}

bool TestAutomation::eventFilter(QObject* watched, QEvent* event)
{
    // Only the Show of a window is announced, not that of child widgets. Returning false lets
    // every event go on to its target unchanged.
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->isWindow())
            reply(QStringLiteral("@@event shown %1").arg(className(widget)));
    }
    return false;
}

void TestAutomation::onInput()
{
    char buffer[4096];
    // Reads whatever is available, up to 4096 bytes. One request may arrive split over several
    // reads, or several requests may arrive in one read, so bytes wait in m_pending until a
    // newline completes a line.
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n <= 0) {
        // End of input (or no usable input): nothing more will come.
        m_input->setEnabled(false);
        return;
    }
    m_pending.append(buffer, static_cast<int>(n));
    int end;
    // Each complete line is taken out together with its newline, and a trailing part without a
    // newline stays for the next read. For example, pending "windows\ntext a" answers windows and
    // keeps "text a".
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_pending.left(end)).trimmed();
        m_pending.remove(0, end + 1);
        // Blank lines get no answer, so each answer matches exactly one request.
        if (!line.isEmpty())
            reply(handle(line));
    }
}

QString TestAutomation::handle(const QString& line)
{
    // Splits on single spaces: command is the first word, first is the second word, and rest is
    // everything after it, so rest may hold spaces. For example, "type m_edit a b" gives first
    // "m_edit" and rest "a b".
    const QString command = line.section(QLatin1Char(' '), 0, 0);
    const QString first = line.section(QLatin1Char(' '), 1, 1);
    const QString rest = line.section(QLatin1Char(' '), 2);
    const auto ok = [](const QString& text = QString()) { return QStringLiteral("@@reply ok ") + text; };
    const auto error = [](const QString& why) { return QStringLiteral("@@reply error ") + why; };

    if (command == QLatin1String("windows")) {
        QStringList shown;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->isVisible())
                shown << className(window);
        }
        // Sorted so the answer does not depend on the order of topLevelWidgets.
        shown.sort();
        return ok(shown.join(QLatin1Char(' ')));
    }
    if (command == QLatin1String("accept-box")) {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return error(QStringLiteral("no message box"));
        // The warnings have a single button and no default one.
        QAbstractButton* button = box->defaultButton();
        // With no default button and two or more buttons, nothing is chosen and the request fails
        // below.
        if (!button && box->buttons().size() == 1)
            button = box->buttons().first();
        if (!button)
            return error(QStringLiteral("no button to press"));
        const QString text = box->text();
        // Pressed here, before the answer: the press only ends the box's own loop, which
        // returns once this request is done. The answer then says the box is gone, so
        // the next request never meets it.
        QPointer<QMessageBox> open(box);
        button->click();
        // The QPointer becomes null if the click deleted the box. A box that is still visible
        // counts as a failure, and the button's enabled state is reported as the clue.
        if (open && open->isVisible())
            return error(
                QStringLiteral("the box stayed open (button %1)")
                    .arg(button->isEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled")));
        return ok(text);
    }
    if (command == QLatin1String("icon")) {
        const QIcon icon = QApplication::windowIcon();
        // An icon with no available sizes counts as not loaded, just like a null one.
        if (icon.isNull() || icon.availableSizes().isEmpty())
            return error(QStringLiteral("no window icon"));
        return ok(QStringLiteral("loaded"));
    }
    if (command == QLatin1String("grab")) {
        QWidget* window = findWindow(first);
        if (!window)
            return error(QStringLiteral("no window ") + first);
        // The frame geometry includes the window decorations. Grabbing window 0 takes that
        // rectangle from the whole screen, so anything covering the window is captured as well.
        const QRect frame = window->frameGeometry();
        const QPixmap shot =
            window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        // rest is the whole remainder of the line, so the file path may contain spaces.
        if (!shot.save(rest, "PNG"))
            return error(QStringLiteral("cannot write ") + rest);
        return ok(QStringLiteral("%1x%2").arg(shot.width()).arg(shot.height()));
    }

    // All the remaining requests need a widget named by the second word.
    QWidget* widget = findWidget(first);
    if (!widget)
        return error(QStringLiteral("no object ") + first);
    if (command == QLatin1String("text"))
        return ok(textOf(widget));
    if (command == QLatin1String("enabled"))
        return ok(widget->isEnabled() ? QStringLiteral("1") : QStringLiteral("0"));
    if (command == QLatin1String("type")) {
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            edit->clear();
            // The field is cleared and the text is typed key by key through QTest, then compared
            // with what was typed. A mismatch still answers ok, but with a note.
            QTest::keyClicks(edit, rest);
            return ok(edit->text() == rest ? QString() : QStringLiteral("typed differently"));
        }
        if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) {
            edit->clear();
            QTest::keyClicks(edit, rest);
            return ok(edit->toPlainText() == rest ? QString() : QStringLiteral("typed differently"));
        }
        return error(first + QStringLiteral(" takes no text"));
    }
    if (command == QLatin1String("click")) {
        // Buttons, and plain widgets that take a click (the feedback link).
        if (!widget->isVisible() || !widget->isEnabled())
            return error(first + QStringLiteral(" cannot be clicked now"));
        // After the answer: the click may open a modal box that runs its own loop.
        QPointer<QWidget> target(widget);
        // If the widget is deleted before the queued click runs, the QPointer is null and the
        // click is dropped.
        QTimer::singleShot(0, this, [target] {
            if (target)
                QTest::mouseClick(target, Qt::LeftButton);
        });
        return ok();
    }
    return error(QStringLiteral("unknown request ") + command);
}

void TestAutomation::reply(const QString& line)
{
    // Each answer or event is written straight to stdout and flushed, so the test reading the pipe
    // sees each line at once instead of when the buffer fills.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}
