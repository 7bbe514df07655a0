#include "LogHandler.h"

#include "LogText.h"
#include "TempRoot.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QTextStream>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

qint64 g_mainThreadId = 0;
QFile* g_logFile = nullptr;
QTextStream* g_logStream = nullptr;

namespace {
// Not recursive: nothing inside the handler may log. Set-up and tear-down take it too:
// a thread that fetched the handler just before it was removed (a pool thread, a media
// engine thread logging during exit) still runs it afterwards.
QMutex g_handlerMutex;

// What a thread that may not lock or allocate needs: the descriptor it writes the log
// file through (-1 while the handler is not installed) and the local time's offset from UTC.
std::atomic<int> g_logFd{-1};
std::atomic<int> g_utcOffsetSeconds{0};
// That descriptor: a duplicate of the log file's, made at the first set-up and never
// closed. A crashing thread may have read it just before a tear-down and write after it;
// had it been closed, its number could by then belong to another file or a socket. After
// the tear-down it still leads to the old log file; the next set-up points it at the new.
int g_unlockedFd = -1;

// Text built in a fixed buffer, for writeLineUnlocked.
class FixedLine
{
public:
    void text(const char* s)
    {
        while (*s && m_used < sizeof(m_data))
            m_data[m_used++] = *s++;
    }
    void number(long long value, int width, char fill)
    {
        char digits[24];
        int count = 0;
        const bool negative = value < 0;
        unsigned long long rest =
            negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
        do {
            digits[count++] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        if (negative)
            digits[count++] = '-';
        for (int pad = count; pad < width && m_used < sizeof(m_data); ++pad)
            m_data[m_used++] = fill;
        while (count > 0 && m_used < sizeof(m_data))
            m_data[m_used++] = digits[--count];
    }
    const char* data() const { return m_data; }
    std::size_t size() const { return m_used; }

private:
    char m_data[96];
    std::size_t m_used = 0;
};

const char* levelTagText(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "[Debug]";
    case QtWarningMsg:
        return "[Warn]";
    case QtCriticalMsg:
        return "[Error]";
    case QtFatalMsg:
        return "[Fatal]";
    case QtInfoMsg:
        return "[Info]";
    }
    return "";
}

// A moment of the local time: seconds since 1970-01-01 00:00 local, and milliseconds.
struct LocalMoment
{
    long long seconds;
    long milliseconds;
};

// "yyyy-MM-dd.hh:mm:ss.zzz" of a local moment, from the proleptic Gregorian calendar.
void appendLocalTime(FixedLine& line, LocalMoment moment)
{
    long long days = moment.seconds / 86400;
    long long seconds = moment.seconds % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    // Days since 1970-01-01 to year, month and day.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long shiftedMonth = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const long long month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    line.number(year, 4, '0');
    line.text("-");
    line.number(month, 2, '0');
    line.text("-");
    line.number(day, 2, '0');
    line.text(".");
    line.number(seconds / 3600, 2, '0');
    line.text(":");
    line.number(seconds / 60 % 60, 2, '0');
    line.text(":");
    line.number(seconds % 60, 2, '0');
    line.text(".");
    line.number(moment.milliseconds, 3, '0');
}

// "<tag> [<thread>] <time> " of a line.
void appendPrefix(FixedLine& line, QtMsgType type, qint64 thread, LocalMoment moment)
{
    line.text(levelTagText(type));
    line.text(" [");
    if (thread == g_mainThreadId)
        line.text("_MAIN_");
    else
        line.number(thread, 6, '#');
    line.text("] ");
    appendLocalTime(line, moment);
    line.text(" ");
}

// Now, on the UTC offset of the latest handler line: for a thread that may not lock.
LocalMoment localNowUnlocked()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<long long>(now.tv_sec) + g_utcOffsetSeconds.load(), now.tv_nsec / 1000000};
}

// Now in the local time zone, under the handler's mutex. The zone's rules are read again
// at most once a minute (a change of the system's zone), not for every line.
LocalMoment localNow()
{
    static time_t zoneReadAt = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - zoneReadAt >= 60 || now.tv_sec < zoneReadAt) {
        tzset();
        zoneReadAt = now.tv_sec;
    }
    tm local{};
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    // Kept for writeLineUnlocked, so a daylight-saving change reaches it with the next line.
    g_utcOffsetSeconds.store(static_cast<int>(local.tm_gmtoff));
    return {static_cast<long long>(now.tv_sec) + local.tm_gmtoff, now.tv_nsec / 1000000};
}

void writeAll(int fd, iovec* parts, int count)
{
    while (count > 0) {
        ssize_t n = writev(fd, parts, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        while (count > 0 && static_cast<std::size_t>(n) >= parts->iov_len) {
            n -= static_cast<ssize_t>(parts->iov_len);
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + n;
            parts->iov_len -= static_cast<std::size_t>(n);
        }
    }
}

// g_unlockedFd made or moved onto fd; -1 when that fails.
int pointUnlockedDescriptorAt(int fd)
{
    if (g_unlockedFd < 0) {
        g_unlockedFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        return g_unlockedFd;
    }
    // dup3 swaps what the number leads to in one step: it is never free in between.
    int result;
    do {
        result = dup3(fd, g_unlockedFd, O_CLOEXEC);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? -1 : g_unlockedFd;
}

} // namespace

const char* const LogHandler::kPublisherPattern = "veskpublishlogs/%1.log";
const char* const LogHandler::kUpdaterPattern = "veskpublishlogs/updater%1.log";
const char* const LogHandler::kLogFolder = "veskpublishlogs";
const char* const LogHandler::kTempFolder = "veskpublishtemp";

qint64 LogHandler::currentThreadId()
{
    // Asked for every line: the kernel is asked once per thread.
    thread_local const qint64 id = static_cast<qint64>(syscall(SYS_gettid));
    return id;
}

void LogHandler::storeMainThread()
{
    g_mainThreadId = currentThreadId();
}

QString LogHandler::levelTag(QtMsgType type)
{
    return QString::fromLatin1(levelTagText(type));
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
    g_utcOffsetSeconds.store(QDateTime::currentDateTime().offsetFromUtc());
    g_logFd.store(file->isOpen() ? pointUnlockedDescriptorAt(file->handle()) : -1);
    qInstallMessageHandler(logMessageHandler);
}

void LogHandler::tearDown()
{
    qInstallMessageHandler(nullptr);
    g_logFd.store(-1);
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

int LogHandler::unlockedFileDescriptor()
{
    return g_logFd.load();
}

void LogHandler::writeLineUnlocked(QtMsgType type, const char* message, std::size_t length)
{
    FixedLine prefix;
    appendPrefix(prefix, type, currentThreadId(), localNowUnlocked());

    // One writev per target: a file opened for appending takes it whole, so no line of
    // another thread gets inside it.
    const int fd = g_logFd.load();
    if (fd >= 0) {
        iovec parts[] = {{const_cast<char*>(prefix.data()), prefix.size()},
                         {const_cast<char*>(message), length},
                         {const_cast<char*>("\r\n"), 2}};
        writeAll(fd, parts, 3);
    }
    iovec parts[] = {{const_cast<char*>(prefix.data()), prefix.size()},
                     {const_cast<char*>(message), length},
                     {const_cast<char*>(" \n"), 2}};
    writeAll(2, parts, 3);
}

void logMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    const QByteArray text = LogText::escaped(message).toUtf8();
    const qint64 thread = LogHandler::currentThreadId();
    QMutexLocker lock(&g_handlerMutex);
    FixedLine prefix;
    appendPrefix(prefix, type, thread, localNow());
    const int fd = g_logFile && g_logFile->isOpen() && g_logStream ? g_logFile->handle() : -1;
    if (fd >= 0) {
        iovec parts[] = {{const_cast<char*>(prefix.data()), prefix.size()},
                         {const_cast<char*>(text.constData()), std::size_t(text.size())},
                         {const_cast<char*>("\r\n"), 2}};
        writeAll(fd, parts, 3);
    }
    iovec parts[] = {{const_cast<char*>(prefix.data()), prefix.size()},
                     {const_cast<char*>(text.constData()), std::size_t(text.size())},
                     {const_cast<char*>(" \n"), 2}};
    writeAll(2, parts, 3);
}
