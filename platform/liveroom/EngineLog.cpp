/*
 * Writes the engine's log lines to a rotating set of numbered files in a caller-chosen directory,
 * through one process-wide instance whose mutex serialises setDirectory, setVerbose and write.
 * Until setDirectory has opened a file, write drops every message. Each line holds a local
 * timestamp with milliseconds, a one-letter level, a short thread tag and the message with line
 * breaks escaped. After each line the file is flushed and, once past the size limit, rotated, so
 * the newest lines always go to file 1.
 */
#include "EngineLog.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

namespace liveroom {

namespace {

// Rotation threshold: once the current file's write position reaches 4 * 1024 * 1024 = 4194304
// bytes, rotateIfFull shifts the files.
constexpr long kMaxFileBytes = 4L * 1024 * 1024;
// Files 1 to 3 are kept; on rotation file 3 is deleted, 2 becomes 3 and 1 becomes 2.
constexpr int kKeptFiles = 3;

const char* levelTag(EngineLog::Level level)
{
    switch (level) {
    case EngineLog::Level::Debug:
        return "D";
    case EngineLog::Level::Info:
        return "I";
    case EngineLog::Level::Warning:
        return "W";
    case EngineLog::Level::Error:
        return "E";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

std::string timestamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // time_t holds whole seconds only, so the milliseconds come from the epoch count; e.g. 1234567
    // ms gives 567.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    // The reentrant variant fills the local struct instead of a shared static one.
    localtime_r(&seconds, &local);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return buffer;
}

std::string threadTag()
{
    const size_t hash = std::hash<std::thread::id>()(std::this_thread::get_id());
    char buffer[24];
    // Keeps the low 24 bits of the thread id's hash as six hex digits, so every line from one
    // thread carries the same short tag.
    std::snprintf(buffer, sizeof buffer, "%06zx", hash & 0xffffff);
    return buffer;
}

// Room ids and device names come from outside; one message stays one line.
std::string oneLine(const std::string& message)
{
    std::string line;
    line.reserve(message.size());
    for (const char c : message) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    return line;
}

} // namespace

EngineLog& EngineLog::instance()
{
    static EngineLog log;
    return log;
}

EngineLog::~EngineLog()
{
    if (m_file)
        std::fclose(m_file);
}

bool EngineLog::setDirectory(const std::string& directory)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Missing parent folders are created with owner-only permissions; on an empty path or a
    // failure the current file and directory stay as they were and false is returned.
    if (directory.empty() || g_mkdir_with_parents(directory.c_str(), 0700) != 0)
        return false;
    // Only one file is open at a time; openCurrent then appends to file 1 of the new directory.
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_directory = directory;
    return openCurrent();
}

void EngineLog::setVerbose(bool verbose)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_verbose = verbose;
}

void EngineLog::write(Level level, const std::string& message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Debug lines are kept only in verbose mode.
    if (!m_file || (level == Level::Debug && !m_verbose))
        return;
    std::fprintf(m_file, "%s [%s] [%s] %s\n", timestamp().c_str(), levelTag(level), threadTag().c_str(),
                 oneLine(message).c_str());
    // Flushing each line gets it out of the process buffer at once, so an abrupt exit loses no
    // written line.
    std::fflush(m_file);
    rotateIfFull();
}

bool EngineLog::openCurrent()
{
    // Append mode keeps lines from an earlier run in file 1.
    m_file = std::fopen(filePath(1).c_str(), "a");
    return m_file != nullptr;
}

void EngineLog::rotateIfFull()
{
    // The check runs after writing, so a file can exceed the limit by up to one line.
    if (std::ftell(m_file) < kMaxFileBytes)
        return;
    std::fclose(m_file);
    m_file = nullptr;
    // Removing the oldest first frees its number, and the renames run from the highest down, so no
    // file is overwritten before it has moved.
    g_remove(filePath(kKeptFiles).c_str());
    for (int number = kKeptFiles - 1; number >= 1; --number)
        g_rename(filePath(number).c_str(), filePath(number + 1).c_str());
    // If reopening fails, m_file stays null and later writes are dropped.
    openCurrent();
}

std::string EngineLog::filePath(int number) const
{
    // E.g. number 2 gives a name in the log directory ending in "2.txt".
    return m_directory + G_DIR_SEPARATOR_S + "zegoavlog" + std::to_string(number) + ".txt";
}

// These free functions route through the single instance, so callers need no handle.
void logDebug(const std::string& message)
{
    EngineLog::instance().write(EngineLog::Level::Debug, message);
}

void logInfo(const std::string& message)
{
    EngineLog::instance().write(EngineLog::Level::Info, message);
}

void logWarning(const std::string& message)
{
    EngineLog::instance().write(EngineLog::Level::Warning, message);
}

void logError(const std::string& message)
{
    EngineLog::instance().write(EngineLog::Level::Error, message);
}

} // namespace liveroom
