#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace liveroom {

// The engine's own log files "zegoavlog<n>.txt" in the folder given by SetLogDir. The
// current file is number 1; when it grows past a limit, older files shift up by one and
// the oldest beyond the kept count is dropped.
class EngineLog
{
public:
    enum class Level
    {
        Debug,
        Info,
        Warning,
        Error,
    };

    static EngineLog& instance();

    bool setDirectory(const std::string& directory);
    void setVerbose(bool verbose);
    void write(Level level, const std::string& message);

private:
    EngineLog() = default;
    ~EngineLog();

    bool openCurrent();
    void rotateIfFull();
    std::string filePath(int number) const;

    std::mutex m_mutex;
    std::string m_directory;
    std::FILE* m_file = nullptr;
    bool m_verbose = false;
};

void logDebug(const std::string& message);
void logInfo(const std::string& message);
void logWarning(const std::string& message);
void logError(const std::string& message);

} // namespace liveroom
