#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every log message (from any thread) while it exists, with its level.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // "D message" for debug lines, "W message" for warnings, and so on.
    QStringList lines() const;
    bool contains(const QString& text) const;
    // The index of the first line at or after `from` that contains text; -1 if none.
    int indexOf(const QString& text, int from = 0) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);

    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};
