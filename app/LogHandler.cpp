#include "LogHandler.h"

#include "LogText.h"
#include "TempRoot.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QTextStream>

#include <cstdio>
#include <sys/syscall.h>
#include <unistd.h>

qint64 g_mainThreadId = 0;
QFile* g_logFile = nullptr;
QTextStream* g_logStream = nullptr;

namespace {
// Not recursive: nothing inside the handler may log. Set-up and tear-down take it too:
// a thread that fetched the handler just before it was removed (a pool thread, a media
// engine thread logging during exit) still runs it afterwards.
QMutex g_handlerMutex;
} // namespace

const char* const LogHandler::kPublisherPattern = "veskpublishlogs/%1.log";
const char* const LogHandler::kUpdaterPattern = "veskpublishlogs/updater%1.log";
const char* const LogHandler::kLogFolder = "veskpublishlogs";
const char* const LogHandler::kTempFolder = "veskpublishtemp";

qint64 LogHandler::currentThreadId()
{
    return static_cast<qint64>(syscall(SYS_gettid));
}

void LogHandler::storeMainThread()
{
    g_mainThreadId = currentThreadId();
}

QString LogHandler::levelTag(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("[Debug]");
    case QtWarningMsg:
        return QStringLiteral("[Warn]");
    case QtCriticalMsg:
        return QStringLiteral("[Error]");
    case QtFatalMsg:
        return QStringLiteral("[Fatal]");
    case QtInfoMsg:
        return QStringLiteral("[Info]");
    }
    return QString();
}

QString LogHandler::threadLabel(qint64 threadId)
{
    if (threadId == g_mainThreadId)
        return QStringLiteral("_MAIN_");
    return QStringLiteral("%1").arg(threadId, 6, 10, QLatin1Char('#'));
}

QString LogHandler::formatLine(QtMsgType type, qint64 threadId, const QDateTime& time, const QString& message)
{
    // All five go in at once, so placeholders inside the message stay as they are.
    return QStringLiteral("%1 [%2] %3 %4%5")
        .arg(levelTag(type), threadLabel(threadId), time.toString(QStringLiteral("yyyy-MM-dd.hh:mm:ss.zzz")),
             QString(), LogText::escaped(message));
}

QString LogHandler::logFilePath(const char* filePattern, const QDateTime& startTime)
{
    const QString stamp = startTime.toString(QStringLiteral("yyyyMMddhh"));
    return TempRoot::filePath(QString::fromLatin1(filePattern).arg(stamp));
}

void LogHandler::setUp(const char* filePattern, const QDateTime& startTime)
{
    const QString root = TempRoot::path();
    if (!root.isEmpty()) {
        QDir rootDir(root);
        for (const char* folder : {kLogFolder, kTempFolder}) {
            if (!rootDir.exists(QString::fromLatin1(folder)))
                rootDir.mkdir(QString::fromLatin1(folder));
        }
    }
    // Without a root the path is empty and the open fails: lines then go to stderr only.
    auto* file = new QFile(logFilePath(filePattern, startTime));
    file->open(QIODevice::WriteOnly | QIODevice::Append);
    auto* stream = new QTextStream(file);
    stream->setCodec("UTF-8");
    {
        QMutexLocker lock(&g_handlerMutex);
        g_logFile = file;
        g_logStream = stream;
    }
    qInstallMessageHandler(logMessageHandler);
}

void LogHandler::tearDown()
{
    qInstallMessageHandler(nullptr);
    QFile* file = nullptr;
    QTextStream* stream = nullptr;
    {
        // Waits for a line being written; a late call after this sees no file.
        QMutexLocker lock(&g_handlerMutex);
        file = g_logFile;
        stream = g_logStream;
        g_logFile = nullptr;
        g_logStream = nullptr;
        if (stream)
            stream->flush();
        if (file) {
            file->flush();
            file->close();
        }
    }
    delete stream;
    delete file;
}

void logMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    QMutexLocker lock(&g_handlerMutex);
    const QString line =
        LogHandler::formatLine(type, LogHandler::currentThreadId(), QDateTime::currentDateTime(), message);
    const QByteArray utf8 = line.toUtf8();
    if (g_logFile && g_logFile->isOpen() && g_logStream) {
        *g_logStream << line << "\r\n";
        g_logStream->flush();
    }
    fprintf(stderr, "%s \n", utf8.constData());
    fflush(stderr);
}
