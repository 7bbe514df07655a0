#include "LocalServices.h"
#include "PatchZip.h"
#include "ProgramProcess.h"
#include "ProgramRun.h"
#include "ProgramVersion.h"
#include "TestEnvironment.h"
#include "TestFiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

// The update chain end to end: the test build of VeskPublisher installed in a folder of its
// own beside the real VeskUpdater, against the local services, started and signed in as a
// user does, start after start.
namespace {

using TestFiles::read;

const QString kTestable = QStringLiteral(VESK_TESTABLE_PROGRAM);
const QString kUpdater = QStringLiteral(VESK_UPDATER_PROGRAM);
const QString kVersion = QStringLiteral(VESK_VERSION);
const QString kPatchPath = QStringLiteral("/static/patch.zip");
const QString kConfigPath = QStringLiteral("/static/pcupdate.json");
const int kStepMs = 60000;

// The version after the running one.
QString nextVersion()
{
    QStringList parts = kVersion.split(QLatin1Char('.'));
    parts.last() = QString::number(parts.last().toInt() + 1);
    return parts.join(QLatin1Char('.'));
}

bool copyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = to + file.mid(from.size());
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(file, target))
            return false;
    }
    return true;
}

class UpdateChain : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_services.start()) << m_services.errorString().toStdString();
        m_web = &m_services.web();
        m_install = QDir(TestEnvironment::home()).filePath(QStringLiteral("install"));
        m_program = m_install + QStringLiteral("/VeskPublisher");
        m_ini = m_install + QStringLiteral("/update.ini");
        ASSERT_TRUE(QDir().mkpath(m_install));
        ASSERT_TRUE(QFile::copy(kTestable, m_program));
        ASSERT_TRUE(QFile::copy(kUpdater, m_install + QStringLiteral("/VeskUpdater")));
        ASSERT_TRUE(copyTree(QFileInfo(kTestable).absolutePath() + QStringLiteral("/Resources"),
                             m_install + QStringLiteral("/Resources")));
    }

    // One start from the install folder and one sign-in, then the user closes the program.
    // A start that hands over to the updater ends without a window; the program the updater
    // starts again shows it instead, and answers on the same pipes.
    void startAndSignIn(int cycle)
    {
        ProgramProcess program;
        ASSERT_TRUE(program.startThroughNamedPipes(
            m_program, ProgramRun::environment(m_services.deployIni()),
            QDir(TestEnvironment::home()).filePath(QStringLiteral("start-%1").arg(cycle))));
        const QDeadlineTimer shown(kStepMs);
        while (!program.events().contains(QStringLiteral("shown VeskPubLogin")) && !shown.hasExpired())
            QTest::qWait(50);
        ASSERT_TRUE(program.events().contains(QStringLiteral("shown VeskPubLogin")))
            << program.events().join('\n').toStdString() << program.standardError().right(4000).constData();

        QString last;
        ASSERT_TRUE(program.waitForAnswer(
            QStringLiteral("text m_loginBtn"), [](const QString& a) { return a == QStringLiteral("登录"); },
            kStepMs, &last))
            << last.toStdString();
        ASSERT_TRUE(program.request(QStringLiteral("type m_accountEdit 13800000001")));
        ASSERT_TRUE(program.request(QStringLiteral("type m_passwdEdit 123456")));
        ASSERT_TRUE(program.request(QStringLiteral("click m_loginBtn")));
        ASSERT_TRUE(program.waitForAnswer(
            QStringLiteral("windows"), [](const QString& a) { return a == QLatin1String("VeskPubMain"); },
            kStepMs, &last))
            << last.toStdString();
        // The update check the sign-in started has come to its decision.
        const QDeadlineTimer decided(kStepMs);
        while (checksDecided() < cycle && !decided.hasExpired())
            QTest::qWait(100);
        ASSERT_EQ(checksDecided(), cycle) << ProgramRun::logMessages().join('\n').toStdString();

        ASSERT_TRUE(program.request(QStringLiteral("click m_closeToolBtn")));
        ASSERT_TRUE(program.waitForAnswer(
            QStringLiteral("windows"), [](const QString& a) { return a == QLatin1String("VeskPubLogin"); },
            kStepMs, &last))
            << last.toStdString();
        ASSERT_TRUE(program.request(QStringLiteral("click m_closeToolBtn")));
        ASSERT_TRUE(program.waitForPipesClosed(kStepMs)) << program.standardError().right(4000).constData();
    }

    // Update checks that came to an end after a sign-in: with a patch recorded, or without
    // a download.
    static int checksDecided()
    {
        static const QRegularExpression decision(
            QStringLiteral("update config - latestVersion -|not downloaded again|patch.zip exists, skip "
                           "check|no newer version"));
        return ProgramRun::logMessages().filter(decision).size();
    }

    static int count(const QString& text) { return ProgramRun::logMessages().filter(text).size(); }

    LocalServices m_services{QDir(TestEnvironment::home()).filePath(QStringLiteral("services"))};
    WebServer* m_web = nullptr;
    QString m_install;
    QString m_program;
    QString m_ini;
};

// The patch applies cleanly but carries the running version of the program again. It used
// to be handed over at every start and downloaded at every sign-in, without end. The first
// start after it was applied records its version as failed: it is handed over once and
// downloaded once.
TEST_F(UpdateChain, AnIneffectivePatchIsHandedOverAndDownloadedOnce)
{
    const QString offered = nextVersion();
    const QByteArray program = read(kTestable);
    ASSERT_FALSE(program.isEmpty());
    const QByteArray zip =
        PatchZip::build({PatchZip::file("VeskPublisher", program, 0755)}, PatchZip::Packing::Deflated);
    ASSERT_TRUE(m_web->publishPatch(offered, zip));

    QStringList figures{QStringLiteral("patch of %1 bytes").arg(zip.size())};
    for (int cycle = 1; cycle <= 3; ++cycle) {
        startAndSignIn(cycle);
        if (HasFatalFailure())
            return;
        figures << QStringLiteral("start %1: %2 downloads, %3 hand-overs, %4 updater runs so far")
                       .arg(cycle)
                       .arg(m_web->requests(kPatchPath).size())
                       .arg(count(QStringLiteral("start updater. will self exit.")))
                       .arg(count(QStringLiteral("start VeskPublisher ")));
    }
    const std::string trace = figures.join('\n').toStdString();
    std::printf("%s\n", trace.c_str());

    EXPECT_EQ(m_web->requests(kConfigPath).size(), 3) << "each sign-in checks";
    EXPECT_EQ(m_web->requests(kPatchPath).size(), 1) << trace;
    EXPECT_EQ(count(QStringLiteral("start updater. will self exit.")), 1) << trace;
    EXPECT_EQ(count(QStringLiteral("start VeskPublisher ")), 1) << "updater runs\n" << trace;
    EXPECT_EQ(read(m_program), program) << "the patch was applied";

    // Why: the program the updater started was still the old version.
    const QString applied =
        QStringLiteral("update to %1 was applied but the program is still %2: %1 recorded as "
                       "failed, not fetched again until a newer version")
            .arg(offered, kVersion);
    EXPECT_EQ(count(applied), 1) << ProgramRun::logMessages().join('\n').toStdString();
    EXPECT_EQ(count(QStringLiteral("update \"%1\" failed before, not downloaded again").arg(offered)), 2);
    QSettings ini(m_ini, QSettings::IniFormat);
    EXPECT_EQ(ini.value(QStringLiteral("failed")).toString(), offered);
    EXPECT_EQ(ini.value(QStringLiteral("update")).toString(), QStringLiteral("false"));
    EXPECT_FALSE(ini.contains(QStringLiteral("applied")));
}

} // namespace
