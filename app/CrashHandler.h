#pragma once

#include <QMutex>
#include <QString>

#include <string>
#include <vector>

namespace google_breakpad {
class ExceptionHandler;
}

// Writes a dump file when the program crashes: a fatal signal, an uncaught exception or
// a pure virtual call. main keeps one for the whole run and installs it right after the
// log is set up, with the dump folder of the start day.
class CrashHandler
{
public:
    CrashHandler();
    // Removes the exception handler; the handlers found at installation come back.
    ~CrashHandler();

    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;

    // Installs the exception handler once, with the entries "prod" (application name)
    // and "ver" (application version). A later call changes nothing and logs nothing.
    void install(const QString& dumpFolder);

private:
    friend bool onMinidumpWritten(const char* dumpFolder, const char* dumpId, void* context, bool succeeded);

    QMutex m_mutex;
    google_breakpad::ExceptionHandler* m_handler = nullptr;
    // Made before the handler exists, because the crashing thread must not allocate: the
    // folder as the debug stream quotes it, and room for the whole "dump" message.
    std::string m_quotedFolder;
    std::vector<char> m_messageBuffer;
};

// Called on the crashing thread once the dump was attempted. Logs "dump", the dump id,
// the success flag, "at" and the folder, and returns the flag: a written dump counts as
// handled. The line goes out with write(2) alone in the log handler's format, because
// the crashing thread may hold the log handler's lock or the allocator's.
bool onMinidumpWritten(const char* dumpFolder, const char* dumpId, void* context, bool succeeded);
