#include "UpdaterFixture.h"

#include "TestEnvironment.h"
#include "TestFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSettings>

#include <sys/stat.h>

using TestFiles::put;
using TestFiles::read;

void UpdaterFixture::SetUp()
{
    const QString home = TestEnvironment::home();
    m_install = home + "/install";
    m_unzip = home + "/.local/share/updatetemp";
    m_patchFolder = home + "/.local/share/Vesk/VeskPublisher/update";
    m_patch = m_patchFolder + "/patch.zip";
    m_ini = m_install + "/update.ini";
    m_started = home + "/publisher-started";
    ASSERT_TRUE(put(m_install + "/VeskPublisher", publisherScript("old"), 0755));
    ASSERT_TRUE(put(m_install + "/VeskUpdater", "running updater", 0755));
    ASSERT_TRUE(put(m_install + "/Resources/a.png", "old png"));
    ASSERT_TRUE(put(m_install + "/Resources/old.png", "old png"));
}

mode_t UpdaterFixture::modeOf(const QString& path)
{
    struct stat st;
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0;
}

QByteArray UpdaterFixture::publisherScript(const char* which) const
{
    return QStringLiteral("#!/bin/sh\necho %1 > '%2.tmp' && mv '%2.tmp' '%2'\n")
        .arg(QString::fromLatin1(which), m_started)
        .toUtf8();
}

bool UpdaterFixture::writePatch(const QByteArray& zip)
{
    return put(m_patch, zip);
}

void UpdaterFixture::recordPending(const QString& md5)
{
    QSettings ini(m_ini, QSettings::IniFormat);
    ini.setValue("target", m_patch);
    ini.setValue("update", true);
    ini.setValue("newest", "1.2.0");
    ini.setValue("md5", md5);
}

QString UpdaterFixture::value(const char* key) const
{
    return QSettings(m_ini, QSettings::IniFormat).value(key).toString();
}

void UpdaterFixture::expectRecordCleared() const
{
    const QByteArray text = read(m_ini);
    EXPECT_TRUE(text.contains("update=false")) << text.toStdString();
    EXPECT_EQ(value("target"), QString());
    EXPECT_EQ(value("md5"), QString());
    EXPECT_EQ(value("newest"), QString());
}

bool UpdaterFixture::waitForStart(const char* which, int timeoutMs) const
{
    if (!TestFiles::waitForFile(m_started, timeoutMs))
        return false;
    const QByteArray started = read(m_started).trimmed();
    EXPECT_EQ(started.toStdString(), std::string(which));
    return started == which;
}

QStringList UpdaterFixture::strays() const
{
    QStringList found;
    QDirIterator it(m_install, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).fileName().contains(".new-"))
            found << path;
    }
    return found;
}
