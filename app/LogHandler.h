#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <cstddef>

class QFile;
class QTextStream;

// Process-wide state of the log handler. Read and written only under the handler's
// mutex, which the handler, the set-up and the tear-down hold.
extern qint64 g_mainThreadId;
extern QFile* g_logFile;
extern QTextStream* g_logStream;

// The one Qt message handler of both programs: every line to the log file (when
// open) with CR LF, and always to standard error.
void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

class LogHandler
{
public:
    // File name patterns under the temporary root; %1 is "yyyyMMddhh".
    static const char* const kPublisherPattern; // "veskpublishlogs/%1.log"
    static const char* const kUpdaterPattern;   // "veskpublishlogs/updater%1.log"
    static const char* const kLogFolder;        // "veskpublishlogs"
    static const char* const kTempFolder;       // "veskpublishtemp"

    // The kernel's id of the calling thread.
    static qint64 currentThreadId();
    // Records the main thread for the log's thread labels; the first thing main does.
    static void storeMainThread();
    // The rest of the set-up: folders, the hour's file in append mode, the stream, the handler.
    static void setUp(const char* filePattern, const QDateTime& startTime = QDateTime::currentDateTime());
    // Default output back, file flushed and closed, stream and file released.
    static void tearDown();

    static QString levelTag(QtMsgType type);
    static QString threadLabel(qint64 threadId);
    // One log line without its line end. The message is escaped (LogText::escaped), so
    // a peer's text can neither start a forged line nor hide where an escape begins.
    static QString formatLine(QtMsgType type, qint64 threadId, const QDateTime& time, const QString& message);
    // The log file's path for a pattern and a start time, under the temporary root.
    static QString logFilePath(const char* filePattern, const QDateTime& startTime);

    // One line in the handler's format, written with write(2) alone: to the log file
    // while the handler is installed, and always to standard error. For a thread that
    // may hold any lock, a crashing one: it takes no lock and allocates nothing. The
    // local time uses the UTC offset of the latest handler line (or of the set-up);
    // `message` is UTF-8 and escaped by the caller.
    static void writeLineUnlocked(QtMsgType type, const char* message, std::size_t length);
    // The descriptor writeLineUnlocked writes the log file through, -1 when there is none.
    // A number it once returned never leads to any file but a log file.
    static int unlockedFileDescriptor();
};
