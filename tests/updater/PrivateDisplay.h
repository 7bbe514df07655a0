#pragma once

#include <QImage>
#include <QProcess>
#include <QString>

#include <functional>

// An X display of the test's own (Xvfb): no other test's window can cover one there.
class PrivateDisplay
{
public:
    ~PrivateDisplay();

    bool start();
    // ":N", for DISPLAY.
    QString name() const { return m_name; }

    // What the display shows in the mapped top-level window titled `title`: grabbed again
    // until `shows` accepts it or `timeoutMs` ends; the last grab, or a null image when no
    // such window was shown.
    QImage grabWindow(const QString& title, const std::function<bool(const QImage&)>& shows, int timeoutMs);

private:
    QProcess m_server;
    QString m_name;
};
