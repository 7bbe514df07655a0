#pragma once

#include <QStringList>
#include <QtGlobal>

// Collects the debug lines that the media code writes while it is alive (from any
// thread), with runs of spaces collapsed: qDebug puts a space between the items of a
// line. Lines of other parts (the session's connection runs alongside) are left out.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);

    QtMessageHandler m_previous;
};
