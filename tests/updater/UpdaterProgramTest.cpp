#include "LogCapture.h"
#include "PatchZip.h"
#include "PermissionChecks.h"
#include "PrivateDisplay.h"
#include "TempRoot.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "UpdaterFixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using TestFiles::put;
using TestFiles::read;

// The updater's window is light with dark text; an unpainted one is black.
struct Pixels
{
    int light = 0;
    int dark = 0;
    int area = 0;

    bool painted() const { return light > area / 2 && dark > 20 && dark < area / 3; }
};

Pixels countPixels(const QImage& image)
{
    Pixels p;
    p.area = image.width() * image.height();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const int gray = qGray(image.pixel(x, y));
            p.light += gray > 160;
            p.dark += gray < 96;
        }
    }
    return p;
}

std::ostream& operator<<(std::ostream& os, const Pixels& p)
{
    return os << p.light << " light and " << p.dark << " dark of " << p.area << " pixels";
}

// The built VeskUpdater, copied into a temporary install folder beside a stand-in
// VeskPublisher, run as its own process the way the main program hands over to it.
class UpdaterProgramTest : public UpdaterFixture
{
protected:
    void SetUp() override
    {
        UpdaterFixture::SetUp();
        m_updater = m_install + "/VeskUpdater";
        QFile::remove(m_updater);
        ASSERT_TRUE(QFile::copy(QStringLiteral(VESK_UPDATER_PATH), m_updater));
        m_updaterBytes = read(m_updater);
    }

    void TearDown() override
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    // Starts the updater; with `enforced`, file permissions hold even for root. `extra`
    // adds to its environment.
    void start(const QStringList& arguments = {}, bool enforced = false,
               const QProcessEnvironment& extra = QProcessEnvironment())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert(extra);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        const QStringList command = enforced ? PermissionChecks::enforcedCommand(m_updater, arguments)
                                             : QStringList{m_updater} + arguments;
        m_process.start(command.first(), command.mid(1));
        ASSERT_TRUE(m_process.waitForStarted(10000));
    }

    // An environment for start() that preloads `library` into the updater.
    static QProcessEnvironment preloading(const char* library)
    {
        QProcessEnvironment env;
        env.insert("LD_PRELOAD", library);
        // A sanitized build loads its runtime after the preloaded library.
        env.insert("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        return env;
    }

    void finish()
    {
        ASSERT_TRUE(m_process.waitForFinished(60000));
        EXPECT_EQ(m_process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_process.exitCode(), 0) << m_process.readAll().toStdString();
    }

    QString logFile() const
    {
        const QDir logs(TempRoot::path() + "/veskpublishlogs");
        const QStringList files = logs.entryList({"updater*.log"}, QDir::Files);
        return files.isEmpty() ? QString() : logs.filePath(files.last());
    }

    QString logText() const
    {
        const QString file = logFile();
        return file.isEmpty() ? QString() : QString::fromUtf8(read(file));
    }

    bool waitForLog(const QString& text, int timeoutMs = 20000) const
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!logText().contains(text)) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(10);
        }
        return true;
    }

    QByteArray realPatch()
    {
        return PatchZip::build({PatchZip::folder("Resources/"), PatchZip::file("Resources/a.png", "new png"),
                                PatchZip::file("VeskPublisher", publisherScript("new"), 0755),
                                PatchZip::file("VeskUpdater", "updater from the patch", 0755),
                                PatchZip::file("bin/VeskUpdater", "nested updater", 0755)});
    }

    QString m_updater;
    QByteArray m_updaterBytes;
    QProcess m_process;
};

TEST_F(UpdaterProgramTest, WaitsForTheMainProgramThenAppliesThePatchAndStartsItAgain)
{
    const QByteArray zip = realPatch();
    ASSERT_TRUE(writePatch(zip));
    recordPending(PatchZip::md5(zip));

    // The main program that handed over, still ending.
    QProcess mainProgram;
    mainProgram.start("/bin/sh", {"-c", "read line"});
    ASSERT_TRUE(mainProgram.waitForStarted(10000));
    const qint64 pid = mainProgram.processId();
    start({QString::number(pid)});
    ASSERT_TRUE(waitForLog(QStringLiteral("waiting for process %1").arg(pid)));
    EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("old")) << "nothing replaced while it runs";
    EXPECT_EQ(value("update"), QStringLiteral("true"));

    mainProgram.closeWriteChannel();
    ASSERT_TRUE(mainProgram.waitForFinished(10000));
    finish();

    EXPECT_EQ(read(m_install + "/Resources/a.png"), QByteArray("new png"));
    EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("new"));
    EXPECT_EQ(modeOf(m_install + "/VeskPublisher"), 0755u);
    EXPECT_EQ(read(m_updater), m_updaterBytes) << "the running updater is never replaced";
    EXPECT_FALSE(QFile::exists(m_install + "/bin/VeskUpdater"));
    expectRecordCleared();
    EXPECT_FALSE(QFile::exists(m_patch));
    EXPECT_EQ(strays(), QStringList());
    EXPECT_TRUE(waitForStart("new"));

    const QString log = logText();
    EXPECT_TRUE(QFileInfo(logFile()).fileName().startsWith("updater"));
    EXPECT_TRUE(log.contains(QStringLiteral("process %1 ended").arg(pid)));
    EXPECT_TRUE(log.contains("unziped fileList:"));
    EXPECT_TRUE(log.contains("skip updater"));
    for (const QString& line : log.split("\r\n", Qt::SkipEmptyParts))
        EXPECT_TRUE(line.contains(" [_MAIN_] ")) << line.toStdString();
    // The updater's own folder under the application data, not the main program's.
    EXPECT_FALSE(QFile::exists(TestEnvironment::home() + "/.local/share/Vesk/VeskUpdater/updatetemp"));
    EXPECT_TRUE(log.contains(TestEnvironment::home() + "/.local/share/Vesk/VeskUpdater/updatetemp"));
}

// A main program that does not end in time does not hold the update up for ever; its
// executable, in use, is replaced whole under it.
TEST_F(UpdaterProgramTest, AMainProgramThatKeepsRunningIsWaitedForOnlySoLongAndItsFileReplacedWhole)
{
    QFile::remove(m_install + "/VeskPublisher");
    ASSERT_TRUE(QFile::copy("/bin/sleep", m_install + "/VeskPublisher"));
    QProcess running;
    running.start(m_install + "/VeskPublisher", {"120"});
    ASSERT_TRUE(running.waitForStarted(10000));
    const qint64 pid = running.processId();

    const QByteArray zip = realPatch();
    ASSERT_TRUE(writePatch(zip));
    recordPending(PatchZip::md5(zip));
    start({QString::number(pid)});
    finish();
    EXPECT_TRUE(logText().contains(QStringLiteral("process %1 still running").arg(pid)));
    EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("new"));
    EXPECT_EQ(running.state(), QProcess::Running);
    EXPECT_TRUE(waitForStart("new"));
    running.kill();
    running.waitForFinished(10000);
}

TEST_F(UpdaterProgramTest, AnUnwritableRecordKeepsItsValuesButThePatchIsGone)
{
    const QByteArray zip = realPatch();
    ASSERT_TRUE(writePatch(zip));
    recordPending(PatchZip::md5(zip));
    ASSERT_TRUE(QFile::setPermissions(m_ini, QFileDevice::ReadOwner | QFileDevice::ReadGroup |
                                                 QFileDevice::ReadOther));
    start({}, true);
    finish();
    EXPECT_TRUE(logText().contains("isWritable false"));
    EXPECT_EQ(value("update"), QStringLiteral("true"));
    EXPECT_EQ(value("target"), m_patch);
    EXPECT_FALSE(QFile::exists(m_patch)) << "so the next start clears the record instead of handing over";
    EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("new"));
    EXPECT_TRUE(waitForStart("new"));
}

// A folder of the install folder that cannot be written stops the patch before any file
// changes; the old files stay whole.
TEST_F(UpdaterProgramTest, AnUnwritableFolderLeavesEveryFileOld)
{
    ASSERT_TRUE(put(m_install + "/lib/libvesk.so", "old library"));
    const QByteArray zip = PatchZip::build({PatchZip::file("VeskPublisher", publisherScript("new"), 0755),
                                            PatchZip::file("Resources/a.png", "new png"),
                                            PatchZip::file("lib/libvesk.so", "new library")});
    ASSERT_TRUE(writePatch(zip));
    recordPending(PatchZip::md5(zip));
    const QString lib = m_install + "/lib";
    ASSERT_TRUE(QFile::setPermissions(lib, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    start({}, true);
    finish();
    QFile::setPermissions(lib, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_TRUE(logText().contains("install folder left as it was:")) << logText().toStdString();
    EXPECT_EQ(read(m_install + "/lib/libvesk.so"), QByteArray("old library"));
    EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("old"));
    EXPECT_EQ(read(m_install + "/Resources/a.png"), QByteArray("old png"));
    EXPECT_EQ(strays(), QStringList());
    expectRecordCleared();
    EXPECT_TRUE(waitForStart("old"));
}

// Killed between staging its files and putting them in place, the updater leaves them
// beside their targets and the record pending; the next run removes them and applies the
// patch.
TEST_F(UpdaterProgramTest, WhatAKilledRunStagedIsRemovedByTheNextRun)
{
    QList<PatchZip::Entry> entries{PatchZip::file("VeskPublisher", publisherScript("new"), 0755)};
    for (int i = 0; i < 40; ++i)
        entries << PatchZip::file(QStringLiteral("Resources/icons/i%1.png").arg(i), QByteArray(2000, 'p'));
    const QByteArray zip = PatchZip::build(entries);
    ASSERT_TRUE(writePatch(zip));
    recordPending(PatchZip::md5(zip));

    start({}, false, preloading(VESK_KILL_AT_COMMIT));
    ASSERT_TRUE(m_process.waitForFinished(60000));
    ASSERT_EQ(m_process.exitStatus(), QProcess::CrashExit) << m_process.readAll().toStdString();
    EXPECT_EQ(strays().size(), 41) << "everything staged, nothing in place";
    EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("old"));
    EXPECT_EQ(value("update"), QStringLiteral("true"));

    start();
    finish();
    EXPECT_TRUE(logText().contains("removed 41 files staged by an earlier run")) << logText().toStdString();
    EXPECT_EQ(strays(), QStringList());
    EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("new"));
    EXPECT_EQ(read(m_install + "/Resources/icons/i39.png"), QByteArray(2000, 'p'));
    expectRecordCleared();
    EXPECT_TRUE(waitForStart("new"));
}

// At the process or thread limit the updater can make no thread for its long steps: it
// works them itself instead of waiting for ever for one that never runs.
TEST_F(UpdaterProgramTest, WithNoThreadToBeMadeTheUpdaterWorksItsStepsItself)
{
    const QByteArray zip = realPatch();
    ASSERT_TRUE(writePatch(zip));
    recordPending(PatchZip::md5(zip));
    start({}, false, preloading(VESK_REFUSE_THREADS));
    finish();
    EXPECT_TRUE(logText().contains("Thread creation error")) << logText().toStdString();
    EXPECT_EQ(read(m_install + "/Resources/a.png"), QByteArray("new png"));
    EXPECT_EQ(read(m_install + "/VeskPublisher"), publisherScript("new"));
    expectRecordCleared();
    EXPECT_FALSE(QFile::exists(m_patch));
    EXPECT_TRUE(waitForStart("new"));
}

// With no event loop the window was shown but never painted: a black box for as long as
// the updater waited and worked. What the display shows there is its label on its
// background.
TEST_F(UpdaterProgramTest, TheWindowIsPaintedWhileTheUpdaterWaits)
{
    PrivateDisplay display;
    ASSERT_TRUE(display.start());
    QProcess mainProgram;
    mainProgram.start("/bin/sh", {"-c", "read line"});
    ASSERT_TRUE(mainProgram.waitForStarted(10000));
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", display.name());
    start({QString::number(mainProgram.processId())}, false, env);
    ASSERT_TRUE(waitForLog("waiting for process"));

    const QImage image = display.grabWindow(
        "VeskUpdater", [](const QImage& shown) { return countPixels(shown).light > 0; }, 5000);
    ASSERT_FALSE(image.isNull()) << "no window shown";
    EXPECT_EQ(image.size(), QSize(115, 49));
    const Pixels pixels = countPixels(image);
    EXPECT_GT(pixels.light, pixels.area / 2) << "the background is painted";
    EXPECT_GT(pixels.dark, 20) << "and so is the label's text";
    EXPECT_LT(pixels.dark, pixels.area / 3);

    mainProgram.closeWriteChannel();
    ASSERT_TRUE(mainProgram.waitForFinished(10000));
    finish();
    EXPECT_TRUE(waitForStart("old"));
}

// One large file takes its time to unpack and copy; a window passing over the updater's
// meanwhile left a black hole until the next file. The staging of the file is held in its
// last call (the disk writing it out) for as long as the test looks.
TEST_F(UpdaterProgramTest, TheWindowRepaintsWhatAnotherWindowUncoversWhileALargeFileIsStaged)
{
    PrivateDisplay display;
    ASSERT_TRUE(display.start());
    // Large enough for the hold (16 MiB and more); the hold, not the size, makes the step last.
    const qint64 size = qint64(64) << 20;
    ASSERT_TRUE(PatchZip::writeLarge(m_patch, "Resources/large.bin", size));
    recordPending(PatchZip::fileMd5(m_patch));

    const QString hold = TestEnvironment::home() + "/hold";
    ASSERT_TRUE(QDir().mkpath(hold));
    QProcessEnvironment env = preloading(VESK_HOLD_LARGE_SYNC);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", display.name());
    env.insert("VESK_HOLD_DIR", hold);
    start({}, false, env);
    const bool held = TestFiles::waitForFile(hold + "/held", 60000);
    ASSERT_TRUE(held) << logText().toStdString();
    // Staging the one file: past its "process file" line, before the record is written.
    const auto staging = [this] {
        const QString log = logText();
        return log.contains("process file") && log.contains("large.bin") && !log.contains("isWritable");
    };
    EXPECT_TRUE(staging()) << logText().toStdString();

    const auto painted = [](const QImage& shown) { return countPixels(shown).painted(); };
    const QImage before = display.grabWindow("VeskUpdater", painted, 10000);
    ASSERT_FALSE(before.isNull()) << "no window shown";
    ASSERT_TRUE(painted(before)) << countPixels(before);
    const QImage covered = display.coverWindow("VeskUpdater");
    ASSERT_FALSE(covered.isNull());
    EXPECT_EQ(countPixels(covered).dark, countPixels(covered).area) << "covered, the window shows black";
    const QImage after = display.grabWindow(
        "VeskUpdater", [&before](const QImage& shown) { return shown == before; }, 10000);
    EXPECT_TRUE(after == before) << "uncovered: " << countPixels(after)
                                 << ", before: " << countPixels(before);
    EXPECT_TRUE(staging()) << "still in the same step";

    ASSERT_TRUE(put(hold + "/go", ""));
    finish();
    EXPECT_EQ(QFileInfo(m_install + "/Resources/large.bin").size(), size);
    expectRecordCleared();
    EXPECT_FALSE(QFile::exists(m_patch));
    EXPECT_TRUE(waitForStart("old"));
}

} // namespace
