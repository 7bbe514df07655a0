/*
 * Checks the three generated forms against the images their style sheets name and against the look
 * they produce. Each form is built on a new window, its style sheets are scanned for url(...)
 * references, and the tests compare those references with files reached through ResourceImages,
 * both before and after ResourceImages::apply or resolveStyleSheet rewrites them. Cases that must
 * find images from elsewhere switch to a folder without images, and FormsTest restores the
 * starting folder in TearDown. MainFormTest builds the main form for each case, applies the
 * images, shows the window frameless and checks geometry and grabbed pixel colours.
 */
#include "ResourceImages.h"
#include "VeskInputDialog.h"
#include "ui_VeskPubLogin.h"
#include "ui_VeskPubMain.h"

#include "TestEnvironment.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QMainWindow>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// The prefix that every url in an unapplied form is expected to carry. The first test strips it to
// get the name it passes to ResourceImages::path, so "Resources/images/ic_mic_on.png" gives
// "ic_mic_on.png".
const QString kRelative = QStringLiteral("Resources/images/");

// Every url(...) named by the style sheets of the window and the widgets inside it.
QStringList urlsOf(QWidget* window)
{
    // Group 1 holds the text inside url( ... ) without the surrounding spaces or one optional
    // quote of either kind, so url( "a/b.png" ) gives a/b.png. The expression is static, so it is
    // compiled once for every call.
    static const QRegularExpression url(QStringLiteral(R"(url\(\s*["']?([^"')]*)["']?\s*\))"));
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    // findChildren returns only descendants, so the window's own style sheet is added and scanned
    // first.
    widgets.prepend(window);
    QStringList urls;
    for (QWidget* widget : qAsConst(widgets)) {
        // globalMatch walks every match in the sheet, so a sheet that names several images
        // contributes each url, repeats included.
        auto it = url.globalMatch(widget->styleSheet());
        while (it.hasNext())
            urls << it.next().captured(1);
    }
    return urls;
}

// The three forms, each built on a window of its base class.
struct Form
{
    const char* name;
    // Each call returns a new window that the caller owns, so every case starts from a fresh form.
    std::function<std::unique_ptr<QWidget>()> build;
};

// The login and main forms are set up on a QMainWindow and the feedback form on a QDialog. The ui
// object is a local that ends with the lambda, and only the widgets it created under the window
// remain.
const Form kForms[] = {
    {"login",
     [] {
         auto window = std::make_unique<QMainWindow>();
         Ui::VeskPubLogin ui;
         ui.setupUi(window.get());
         // Converting to a QWidget owner gives all three lambdas the one return type that the
         // std::function member requires.
         return std::unique_ptr<QWidget>(std::move(window));
     }},
    {"main",
     [] {
         auto window = std::make_unique<QMainWindow>();
         Ui::VeskPubMain ui;
         ui.setupUi(window.get());
         return std::unique_ptr<QWidget>(std::move(window));
     }},
    {"feedback",
     [] {
         auto dialog = std::make_unique<QDialog>();
         Ui_VeskInputDialog ui;
         ui.setupUi(dialog.get());
         return std::unique_ptr<QWidget>(std::move(dialog));
     }},
};

// Stops at the first pixel whose gray level is below level. An empty image gives false. The tests
// pass 64 to tell the black cross from the light background around it.
bool hasPixelDarkerThan(const QImage& image, int level)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < level)
                return true;
    return false;
}

class FormsTest : public ::testing::Test
{
protected:
    // Puts back the folder captured when the fixture was built, so a case that called
    // leaveProgramFolder does not leave later cases running in the other folder.
    void TearDown() override { QDir::setCurrent(m_startDir); }

    // Runs the rest of the case from a folder without images.
    void leaveProgramFolder() { ASSERT_TRUE(QDir::setCurrent(TestEnvironment::home())); }

    // Read during construction, before any case changes the current folder.
    QString m_startDir = QDir::currentPath();
};

TEST_F(FormsTest, EveryImageTheFormsNameLiesBesideTheProgram)
{
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        const std::unique_ptr<QWidget> window = form.build();
        const QStringList urls = urlsOf(window.get());
        EXPECT_FALSE(urls.isEmpty());
        for (const QString& url : urls) {
            SCOPED_TRACE(url.toStdString());
            // ASSERT ends the case at the first url outside the prefix, because mid() would
            // otherwise produce a meaningless file name.
            ASSERT_TRUE(url.startsWith(kRelative));
            const QString file = ResourceImages::path(url.mid(kRelative.size()));
            EXPECT_TRUE(QFileInfo(file).isFile());
            // isFile only proves that the file exists; loading it through QImage also proves that
            // it decodes.
            EXPECT_FALSE(QImage(file).isNull());
        }
    }
    QImageReader icon(ResourceImages::path(QStringLiteral("vesk.ico")));
    // More than one image means the icon file carries several sizes.
    EXPECT_GT(icon.imageCount(), 1);
    EXPECT_FALSE(icon.read().isNull());
}

TEST_F(FormsTest, AppliedFormsFindTheirImagesFromAnyCurrentDirectory)
{
    // From a folder without images, a relative url cannot resolve. After apply, every url must
    // start with the absolute image folder and must name an existing file.
    leaveProgramFolder();
    const QString folder = ResourceImages::folder() + QLatin1Char('/');
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        const std::unique_ptr<QWidget> window = form.build();
        ResourceImages::apply(window.get());
        const QStringList urls = urlsOf(window.get());
        EXPECT_FALSE(urls.isEmpty());
        for (const QString& url : urls) {
            SCOPED_TRACE(url.toStdString());
            EXPECT_TRUE(url.startsWith(folder));
            EXPECT_TRUE(QFileInfo(url).isFile());
        }
        // Checks that apply also gave the window an icon with at least one size.
        EXPECT_FALSE(window->windowIcon().availableSizes().isEmpty());
    }
}

TEST_F(FormsTest, OnlyTheProgramsImageUrlsAreRewritten)
{
    const QString folder = ResourceImages::folder();
    struct Row
    {
        QString sheet;
        QString expected;
    };
    // The rows cover several cases. A relative program path becomes a double-quoted absolute path,
    // and spaces or either quote around it are accepted. Resource paths, absolute paths that
    // merely contain the same segment, and sheets without a url stay as they are.
    const Row rows[] = {
        {QStringLiteral("image: url(Resources/images/ic_mic_on.png);"),
         QStringLiteral("image: url(\"%1/ic_mic_on.png\");").arg(folder)},
        {QStringLiteral(
             "a { image: url( \"Resources/images/a.png\" ); }\nb { image: url('Resources/images/b.png'); }"),
         QStringLiteral("a { image: url(\"%1/a.png\"); }\nb { image: url(\"%1/b.png\"); }").arg(folder)},
        {QStringLiteral("image: url(:/other/a.png);"), QStringLiteral("image: url(:/other/a.png);")},
        {QStringLiteral("image: url(/abs/Resources/images/a.png);"),
         QStringLiteral("image: url(/abs/Resources/images/a.png);")},
        {QStringLiteral("color: red;"), QStringLiteral("color: red;")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sheet.toStdString());
        // The strings are compared as std::string so that gtest prints both sides of a failure.
        EXPECT_EQ(ResourceImages::resolveStyleSheet(row.sheet).toStdString(), row.expected.toStdString());
    }
}

// The program may be installed in any folder: whatever characters its name holds, the
// rewritten style sheet must still lead Qt's style sheet reader to the image.
TEST_F(FormsTest, ImagesLoadFromAFolderWithAnyName)
{
    // Each name holds characters that style sheet syntax treats specially: quotes, parentheses,
    // semicolons, braces, a line break, non-ASCII text, and backslashes, including backslashes
    // followed by hex digits, which CSS reads as an escape.
    const char* const names[] = {
        "plain",
        "with spaces",
        "quotes \"double\" and 'single' (and parentheses)",
        "semicolon; braces {} and url(x)",
        "back\\slash",
        "back\\1a hex digits after a backslash",
        "two\\\\backslashes\\\\ff",
        "backslash at the end\\",
        "line\nbreak",
        "中文 文件夹",
    };
    // The cross is copied from the program's image folder into each named folder. The test then
    // points the sheet at that folder through the two-argument resolveStyleSheet.
    const QString cross = ResourceImages::path(QStringLiteral("ic_close_black.png"));
    const QString sheet = QStringLiteral("background-image: url(Resources/images/ic_close_black.png);\n"
                                         "border: none;\n");
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const QString folder = TestEnvironment::home() + QLatin1Char('/') + QString::fromUtf8(name);
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QFile::copy(cross, folder + QStringLiteral("/ic_close_black.png")));

        QToolButton button;
        button.setFixedSize(18, 18);
        button.setStyleSheet(ResourceImages::resolveStyleSheet(sheet, folder));
        // On failure, the printed style sheet shows how the folder name was written into url().
        EXPECT_TRUE(hasPixelDarkerThan(button.grab().toImage(), 64)) << button.styleSheet().toStdString();
    }
}

// The close button's black cross shows only when its image is found, which from another
// folder needs the rewritten style sheet.
TEST_F(FormsTest, ButtonImagesShowOnlyOnceResolved)
{
    // Both passes run from the folder without images. With resolved false no dark pixel is
    // expected, and with resolved true one is expected, so the dark pixels are tied to the image
    // being found.
    leaveProgramFolder();
    for (bool resolved : {false, true}) {
        SCOPED_TRACE(resolved);
        QMainWindow window;
        Ui::VeskPubMain ui;
        ui.setupUi(&window);
        if (resolved)
            ResourceImages::apply(&window);
        window.show();
        // The test waits until the window is exposed so that grab() paints it with its style
        // applied.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_EQ(hasPixelDarkerThan(ui.m_closeToolBtn->grab().toImage(), 64), resolved);
    }
}

class MainFormTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ui.setupUi(&window);
        ResourceImages::apply(&window);
        // The flags are set before show(), because setWindowFlags hides a window that is already
        // shown.
        window.setWindowFlags(Qt::FramelessWindowHint);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    QRect inWindow(QWidget* widget) const
    {
        // Maps the widget's origin through its parents into window coordinates and keeps the
        // widget's size. A widget whose origin maps to (56, 40) gives QRect(56, 40, width,
        // height).
        return QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size());
    }

    // The colour the window shows at a point of the widget (its centre by default).
    QColor colourAt(QWidget* widget, QPoint point = QPoint(-1, -1))
    {
        // A negative x marks the default argument, so a caller can still ask for points at x = 0.
        if (point.x() < 0)
            point = widget->rect().center();
        // The whole window is grabbed, so the colour includes the backgrounds and borders that
        // parents draw behind the widget.
        const QImage image = window.grab().toImage();
        return image.pixelColor(inWindow(widget).topLeft() + point);
    }

    static void repolish(QWidget* widget)
    {
        // Unpolishing and then polishing makes the style sheet evaluate property selectors such as
        // publishing or mute again after setProperty. Without this step the old colours would
        // stay.
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }

    QRect indicatorRect() const
    {
        // Fills the option the way the checkbox fills it for painting, so the style returns the
        // indicator rectangle in the checkbox's own coordinates.
        QStyleOptionButton option;
        option.initFrom(ui.m_audioDeviceEnable);
        option.text = ui.m_audioDeviceEnable->text();
        return ui.m_audioDeviceEnable->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option,
                                                               ui.m_audioDeviceEnable);
    }

    QMainWindow window;
    Ui::VeskPubMain ui;
};

TEST_F(MainFormTest, TitleBarAndBodyArePlacedByGeometry)
{
    // The window is 701 pixels tall. The title bar covers rows 0 to 31 and the body covers rows 32
    // to 698, which leaves rows 699 and 700 below the body.
    EXPECT_EQ(window.size(), QSize(414, 701));
    EXPECT_EQ(inWindow(ui.widget), QRect(0, 0, 414, 32));
    EXPECT_EQ(inWindow(ui.widget_2), QRect(0, 32, 414, 667));
    EXPECT_EQ(inWindow(ui.widget_2).bottom(), 698);
}

TEST_F(MainFormTest, BodyRowsAreInsetToThreeHundredTwoPixels)
{
    for (QWidget* row :
         {static_cast<QWidget*>(ui.frame), static_cast<QWidget*>(ui.m_audioDeviceComboBox),
          static_cast<QWidget*>(ui.m_hintLabel), static_cast<QWidget*>(ui.m_statusTextBrowser)}) {
        SCOPED_TRACE(row->objectName().toStdString());
        // A left edge of 56 and a width of 302 put the right edge at 357, which is the value
        // written as 56 + 302 - 1 below.
        EXPECT_EQ(inWindow(row).left(), 56);
        EXPECT_EQ(row->width(), 302);
    }
    const QRect slider = inWindow(ui.m_audioDeviceVolumeSlider);
    const QRect volume = inWindow(ui.m_audioDeviceVolumeText);
    EXPECT_EQ(slider.left(), 56);
    EXPECT_EQ(volume.right(), 56 + 302 - 1);
    const QRect toggle = inWindow(ui.m_togglePublishBtn);
    EXPECT_EQ(inWindow(ui.m_audioDeviceEnableLayout).left(), 56);
    EXPECT_EQ(toggle.right(), 56 + 302 - 1);
    EXPECT_EQ(ui.m_audioDeviceEnable->size(), QSize(176, 36));
    EXPECT_EQ(toggle.height(), 36);
}

// The audio-processing panel keeps its place in the tree when the window hides it.
TEST_F(MainFormTest, HiddenPanelShowsAgainWithoutChange)
{
    ui.m_debugControlLayout->hide();
    // Processing events after each change lets the pending layout and visibility updates run
    // before the positions are checked.
    QApplication::processEvents();
    ui.m_debugControlLayout->show();
    QApplication::processEvents();
    EXPECT_TRUE(ui.m_debugControlLayout->isVisible());
    EXPECT_EQ(ui.m_debugControlLayout2->itemAtPosition(0, 0)->widget(), ui.m_aecCheckBox);
    EXPECT_EQ(ui.m_debugControlLayout2->itemAtPosition(0, 1)->widget(), ui.m_audioBitrateComboBox);
    EXPECT_EQ(ui.m_debugControlLayout2->itemAtPosition(1, 0)->widget(), ui.m_agcCheckBox);
    EXPECT_EQ(ui.m_debugControlLayout2->itemAtPosition(1, 1)->widget(), ui.m_latencyModeComboBox);
}

TEST_F(MainFormTest, MainButtonFollowsPublishingAndEnabling)
{
    struct Row
    {
        const char* name;
        bool publishing;
        bool enabled;
        QColor expected;
    };
    const Row rows[] = {
        {"idle", false, true, QColor(72, 86, 255)},
        {"disabled", false, false, QColor(214, 214, 214)},
        {"publishing shows the body behind it", true, true, QColor(248, 248, 248)},
    };
    // Every row runs on the same button, so each row sets both properties rather than relying on
    // the row before it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ui.m_togglePublishBtn->setProperty("publishing", row.publishing);
        ui.m_togglePublishBtn->setEnabled(row.enabled);
        repolish(ui.m_togglePublishBtn);
        // A corner inside the border, clear of the text.
        EXPECT_EQ(colourAt(ui.m_togglePublishBtn, QPoint(4, 4)), row.expected);
    }
}

TEST_F(MainFormTest, MicrophoneIndicatorStartsFiftySixPixelsInAndFiftyWhileMuted)
{
    EXPECT_TRUE(ui.m_audioDeviceEnable->isChecked());
    EXPECT_EQ(indicatorRect(), QRect(56, 0, 36, 36));
    EXPECT_EQ(colourAt(ui.m_audioDeviceEnable, QPoint(20, 18)), QColor(72, 86, 255));

    ui.m_audioDeviceEnable->setChecked(false);
    ui.m_audioDeviceEnable->setProperty("mute", true);
    repolish(ui.m_audioDeviceEnable);
    // Unchecking the box and setting mute moves the indicator 6 pixels left, from x 56 to x 50,
    // and its size stays 36 by 36.
    EXPECT_EQ(indicatorRect(), QRect(50, 0, 36, 36));
    EXPECT_EQ(colourAt(ui.m_audioDeviceEnable, QPoint(20, 18)), QColor(255, 99, 101));
}

} // namespace
