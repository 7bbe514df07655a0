#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

// Collects every log message (from any thread) while it exists, with its level. A capture
// made while another one exists takes over until it ends.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages as written.
    QStringList lines() const;
    // The messages of one level.
    QStringList lines(QtMsgType type) const;
    // Each message behind its level letter: "D message", "I ...", "W ...", "E ..." (critical
    // and fatal).
    QStringList levelLines() const;

    // Whether a message (of the level) contains text.
    bool contains(const QString& text) const;
    bool contains(QtMsgType type, const QString& text) const;
    // Runs the event loop until a message contains text; false when none did in time.
    bool waitFor(const QString& text, int timeoutMs) const;

private:
    struct Line
    {
        QtMsgType type;
        QString message;
    };

    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
    QVector<Line> all() const;

    LogCapture* m_outer = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QVector<Line> m_lines;
};
