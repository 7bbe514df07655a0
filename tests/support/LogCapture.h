#pragma once

#include <QString>
#include <QStringList>

// Collects every Qt log message of the process (from any thread) while it lives, as
// "[Tag] text" lines, and hands them on to the handler that was installed before.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const;
    // True when a line contains `text`.
    bool contains(const QString& text) const;
    // Waits (event loop running) until a line contains `text`.
    bool waitFor(const QString& text, int timeoutMs = 20000) const;
};
