/*
 * Exercises custom Qt widgets under GoogleTest: a combo box that changes index without signals, a
 * widget that reports mouse presses, a microphone toggle button with a level bar, a warning box
 * that cuts long text, and a frameless text input dialog. Most tests walk a table of rows and set
 * SCOPED_TRACE so a failure names its row. Input dialog tests go through getTextWith, whose
 * watcher callback acts on the dialog while getText is still waiting; it then returns the text,
 * the ok flag and how many input dialogs appeared.
 */
#include "GuiTestHelpers.h"
#include "QVeskDeviceComboBox.h"
#include "VeskClickableWidget.h"
#include "VeskInputDialog.h"
#include "VeskMessageBox.h"
#include "ZegoMicrophoneButton.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Window flags shared by every getText call and by the dialog built directly, so all tests
// construct the dialog the same way.
const Qt::WindowFlags kFeedbackFlags(0x801);

TEST(QVeskDeviceComboBoxTest, SilentIndexChangeEmitsNothingLaterChangesDo)
{
    QVeskDeviceComboBox box;
    box.addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")});
    // QOverload<int> picks the int overload of currentIndexChanged so the spy's connection is
    // unambiguous.
    QSignalSpy index(&box, QOverload<int>::of(&QComboBox::currentIndexChanged));
    QSignalSpy text(&box, &QComboBox::currentTextChanged);

    box.SetCurrentIndexSilently(2);
    EXPECT_EQ(box.currentIndex(), 2);
    EXPECT_EQ(box.currentText(), QStringLiteral("c"));
    EXPECT_EQ(index.count(), 0);
    EXPECT_EQ(text.count(), 0);
    // The silent setter must leave signals unblocked, or the ordinary change below would emit
    // nothing either.
    EXPECT_FALSE(box.signalsBlocked());

    // Index 1 differs from the current 2, so exactly one emission carrying 1 is expected.
    box.setCurrentIndex(1);
    ASSERT_EQ(index.count(), 1);
    EXPECT_EQ(index.at(0).at(0).toInt(), 1);
}

TEST(VeskClickableWidgetTest, EveryButtonPressIsAClick)
{
    VeskClickableWidget widget;
    widget.resize(60, 20);
    QSignalSpy clicked(&widget, &VeskClickableWidget::clicked);
    for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton}) {
        SCOPED_TRACE(int(button));
        clicked.clear();
        // The click is emitted on press, with true as its argument, for left, right and middle
        // buttons alike.
        QTest::mousePress(&widget, button, Qt::NoModifier, QPoint(5, 5));
        ASSERT_EQ(clicked.count(), 1);
        EXPECT_EQ(clicked.at(0).at(0).toBool(), true);
        QTest::mouseRelease(&widget, button, Qt::NoModifier, QPoint(5, 5));
        EXPECT_EQ(clicked.count(), 1) << "a release is no click";
    }
}

TEST(ZegoMicrophoneButtonTest, AClickAnywhereTogglesIt)
{
    ZegoMicrophoneButton button;
    button.setText(QStringLiteral("静音"));
    button.setChecked(true);
    // At 176x36 the points (0, 0) and (175, 35) are the first and last pixels inside the button.
    button.resize(176, 36);
    // Indicator, text, the empty right part and a corner.
    for (const QPoint& point :
         {QPoint(8, 18), QPoint(40, 18), QPoint(170, 30), QPoint(0, 0), QPoint(175, 35)}) {
        SCOPED_TRACE(testing::Message() << point.x() << "," << point.y());
        const bool before = button.isChecked();
        QTest::mouseClick(&button, Qt::LeftButton, Qt::NoModifier, point);
        // The button starts checked, so the first click must uncheck it and each later click flips
        // it back.
        EXPECT_NE(button.isChecked(), before);
    }
}

TEST(ZegoMicrophoneButtonTest, LevelBarShowsOnlyWhenSwitchedOnAndAboveFifteen)
{
    const QColor bar(14, 136, 235);
    struct Row
    {
        bool visible;
        int level;
        bool shown;
    };
    // Hidden bars never show, even at 80; 15 is not enough and 16 is, so the level must be
    // strictly above 15.
    const Row rows[] = {
        {false, 80, false}, {true, 80, true}, {true, 15, false}, {true, 16, true}, {true, 0, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.visible << " " << row.level);
        ZegoMicrophoneButton button;
        button.resize(176, 36);
        button.setLevelBarVisible(row.visible);
        button.setLevel(row.level);
        // grab() renders the widget into a pixmap without it ever being shown.
        const QImage image = button.grab().toImage();
        // The bar stands on y 26 whatever the level; (78, 24) lies inside even the shortest.
        EXPECT_EQ(image.pixelColor(78, 24) == bar, row.shown);
    }
}

// Warnings often carry a server's text. A sane one shows whole; an absurd one is cut, so
// that the box lays out at once and fits the screen with its OK button.
TEST(VeskMessageBoxTest, ShowsTheTextAndCutsOnlyAnAbsurdOne)
{
    const QChar ellipsis(0x2026);
    const QString ideographs = QString(300, QChar(0x9519));
    const QString word = QStringLiteral("错误 ");
    QString manyLines;
    for (int i = 0; i < 40; ++i)
        manyLines += QStringLiteral("第%1行\n").arg(i);
    QString firstLines;
    for (int i = 0; i < 16; ++i)
        firstLines += QStringLiteral("第%1行\n").arg(i);
    firstLines.chop(1);
    // 255 letters plus two emoji, each a surrogate pair, make 259 UTF-16 units; a cut at 256 would
    // split the first pair, so only 255 units are kept before the ellipsis.
    const QString surrogates = QString(255, QLatin1Char('a')) + QString::fromUtf8("😀😀");
    struct Row
    {
        const char* name;
        QString text;
        QString shown;
    };
    // The limit is 256 UTF-16 units: 256 ideographs show whole, 257 are cut to 256 plus the
    // ellipsis, and 50000 three-unit words are cut to their first 256 units. Forty lines are cut
    // to their first sixteen.
    const Row rows[] = {
        {"short", QStringLiteral("密码或用户名错误"), QStringLiteral("密码或用户名错误")},
        {"a few lines", QStringLiteral("第一行\n第二行"), QStringLiteral("第一行\n第二行")},
        {"at the limit", ideographs.left(256), ideographs.left(256)},
        {"one over the limit", ideographs.left(257), ideographs.left(256) + ellipsis},
        {"a flood", word.repeated(50000), word.repeated(50000).left(256) + ellipsis},
        {"many lines", manyLines, firstLines + ellipsis},
        {"no half character", surrogates, surrogates.left(255) + ellipsis},
    };
    QWidget parent;
    parent.show();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SeenBox seen;
        QRect box;
        ModalWatcher watcher([&](QWidget* modal) {
            // The frame geometry is read before dismissBox closes the box.
            box = modal->frameGeometry();
            seen = dismissBox(modal);
        });
        VeskMessageBox::warning(&parent, row.text);
        // Each warning call must open exactly one modal window.
        EXPECT_EQ(watcher.count(), 1);
        EXPECT_EQ(seen.text, row.shown);
        EXPECT_EQ(seen.format, Qt::PlainText);
        // The box's frame height must fit the available height of the parent's screen.
        EXPECT_LE(box.height(), parent.screen()->availableGeometry().height());
    }
}

// Runs getText while `act` works on the dialog from inside its modal loop.
struct GetTextResult
{
    QString text;
    bool ok = false;
    int dialogs = 0;
};

// okBefore: what the outcome holds before the call, so that the call must write it.
GetTextResult getTextWith(const std::function<void(VeskInputDialog*)>& act, bool okBefore,
                          QWidget* parent = nullptr, const QString& initial = QString())
{
    GetTextResult result;
    // Starting from the opposite of the expected value proves that getText writes the flag rather
    // than leaving it.
    result.ok = okBefore;
    ModalWatcher watcher([&](QWidget* modal) {
        auto* dialog = qobject_cast<VeskInputDialog*>(modal);
        // Other modal windows are dismissed and not counted, so dialogs counts input dialogs only.
        if (dialog == nullptr) {
            dismissBox(modal);
            return;
        }
        ++result.dialogs;
        act(dialog);
    });
    // Every caller gets the same title and placeholder, which the first dialog test checks on the
    // label and input.
    result.text =
        VeskInputDialog::getText(parent, QStringLiteral("Vesk语音直播助手-反馈建议"),
                                 QStringLiteral("请输入反馈建议"), initial, &result.ok, kFeedbackFlags);
    return result;
}

QPlainTextEdit* inputOf(QWidget* dialog)
{
    // Looks the editor up by object name; findChild returns nullptr if no child has that name.
    return dialog->findChild<QPlainTextEdit*>(QStringLiteral("m_input"));
}

template <typename T> void click(QWidget* dialog, const char* name)
{
    // Without a position QTest clicks at the centre of the found child.
    QTest::mouseClick(dialog->findChild<T*>(QString::fromLatin1(name)), Qt::LeftButton);
}

TEST(VeskInputDialogTest, ShowsTitlePlaceholderAndInitialTextFramelessAndModal)
{
    const GetTextResult result = getTextWith(
        [](VeskInputDialog* dialog) {
            EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("m_titleLabel"))->text(),
                      QStringLiteral("Vesk语音直播助手-反馈建议"));
            EXPECT_EQ(inputOf(dialog)->placeholderText(), QStringLiteral("请输入反馈建议"));
            EXPECT_EQ(inputOf(dialog)->toPlainText(), QStringLiteral("起始"));
            EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::FramelessWindowHint));
            EXPECT_TRUE(dialog->isModal());
            EXPECT_EQ(dialog->size(), QSize(366, 323));
            click<QPushButton>(dialog, "m_submitBtn");
        },
        false, nullptr, QStringLiteral("起始"));
    EXPECT_EQ(result.dialogs, 1);
    EXPECT_EQ(result.text, QStringLiteral("起始"));
    EXPECT_TRUE(result.ok);
}

TEST(VeskInputDialogTest, SubmitReturnsTheTextCancelCloseAndEscapeReturnNothing)
{
    struct Row
    {
        const char* name;
        QString typed;
        std::function<void(VeskInputDialog*)> finish;
        QString expected;
        bool ok;
    };
    const QString lines = QStringLiteral("first line\nsecond line\n");
    const Row rows[] = {
        {"submit", lines, [](VeskInputDialog* d) { click<QPushButton>(d, "m_submitBtn"); }, lines, true},
        {"submit empty", QString(), [](VeskInputDialog* d) { click<QPushButton>(d, "m_submitBtn"); },
         QString(), true},
        {"cancel", lines, [](VeskInputDialog* d) { click<QPushButton>(d, "m_cancelBtn"); }, QString(), false},
        {"close button", lines, [](VeskInputDialog* d) { click<QToolButton>(d, "m_closeToolBtn"); },
         QString(), false},
        {"escape", lines, [](VeskInputDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, QString(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const GetTextResult result = getTextWith(
            [&](VeskInputDialog* dialog) {
                // Typed as a user types, line breaks included.
                for (const QString& line : row.typed.split(QLatin1Char('\n'))) {
                    // Splitting "first line\nsecond line\n" gives two lines and a trailing empty
                    // piece; the empty piece is skipped, and a Return after each line rebuilds the
                    // text exactly. An empty typed string splits to one empty piece, so nothing is
                    // typed.
                    if (line.isEmpty())
                        continue;
                    QTest::keyClicks(inputOf(dialog), line);
                    QTest::keyClick(inputOf(dialog), Qt::Key_Return);
                }
                row.finish(dialog);
            },
            !row.ok);
        EXPECT_EQ(result.dialogs, 1);
        EXPECT_EQ(result.text, row.expected);
        EXPECT_EQ(result.ok, row.ok);
        // After getText returns, no VeskInputDialog may remain among the application's widgets.
        for (QWidget* widget : QApplication::allWidgets())
            EXPECT_EQ(qobject_cast<VeskInputDialog*>(widget), nullptr) << "the dialog outlives getText";
    }
}

TEST(VeskInputDialogTest, TakesANullOutcome)
{
    ModalWatcher watcher([](QWidget* modal) {
        // Here the watcher's modal window is the input dialog itself, so its editor and submit
        // button are found on it directly.
        QTest::keyClicks(inputOf(modal), QStringLiteral("abc"));
        click<QPushButton>(modal, "m_submitBtn");
    });
    // A null ok pointer is accepted and the typed text still comes back.
    EXPECT_EQ(VeskInputDialog::getText(nullptr, QString(), QString(), QString(), nullptr, kFeedbackFlags),
              QStringLiteral("abc"));
}

// A window that closes while its feedback dialog is open (a kick-out) takes the dialog
// with it; getText then reports a cancel.
TEST(VeskInputDialogTest, ParentDestroyedMeanwhileCountsAsCancel)
{
    auto* parent = new QWidget;
    parent->show();
    const GetTextResult result = getTextWith(
        [&](VeskInputDialog* dialog) {
            QTest::keyClicks(inputOf(dialog), QStringLiteral("typed"));
            // Deleting the parent while getText is still waiting destroys its child dialog too.
            delete parent;
        },
        true, parent);
    EXPECT_EQ(result.dialogs, 1);
    EXPECT_EQ(result.text, QString());
    EXPECT_FALSE(result.ok);
}

TEST(VeskInputDialogTest, DragsOnlyWithTheLeftButton)
{
    // Built directly rather than through getText, then shown and waited on until exposed, so that
    // drags act on a real window.
    VeskInputDialog dialog(nullptr, kFeedbackFlags);
    dialog.move(200, 150);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QWidget* header = dialog.findChild<QWidget*>(QStringLiteral("m_headerWidget"));
    for (const DragCase& row : dragCases()) {
        SCOPED_TRACE(row.name);
        // Each drag case states whether its steps should move the dialog when run against the
        // header widget.
        EXPECT_EQ(runDrag(&dialog, header, row.steps), row.moved);
    }
}

} // namespace
