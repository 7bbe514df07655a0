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
    // Passes a black window over the one titled `title` the way another window does: maps
    // it on top, then destroys it, so the display asks the window to paint what it uncovers.
    // What the display showed in the window while it was covered; a null image when no
    // such window was shown.
    QImage coverWindow(const QString& title);

private:
    QProcess m_server;
    QString m_name;
};
