/*
 * Runs a private virtual X server and inspects windows on it. start() launches Xvfb on a 320x240,
 * 24-bit screen and lets it pick a free display number. It reads that number from stdout and keeps
 * it as ":N". grabWindow() and coverWindow() each open their own Xlib connection and find a
 * viewable top-level window by its exact title. They copy its pixels into a QImage and close the
 * connection before returning. The destructor kills the server.
 */
#include "PrivateDisplay.h"

#include <QDeadlineTimer>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// The mapped child of the root window named `title`; 0 when there is none.
Window findWindow(Display* display, const QByteArray& title)
{
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    // Only direct children of the root window are searched, not windows nested deeper.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes attributes;
        // The title must match exactly and the window must be viewable, so an unmapped window with
        // the same name is skipped; the first match wins.
        if (XFetchName(display, children[i], &name) && name && title == name &&
            XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
            found = children[i];
        // XFetchName allocates the name, which is freed on every round, matched or not.
        if (name)
            XFree(name);
    }
    if (children)
        XFree(children);
    return found;
}

QImage grab(Display* display, Window window)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        return QImage();
    XImage* image = XGetImage(display, window, 0, 0, unsigned(attributes.width), unsigned(attributes.height),
                              AllPlanes, ZPixmap);
    if (!image)
        return QImage();
    QImage copy(attributes.width, attributes.height, QImage::Format_RGB32);
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x)
            copy.setPixel(x, y, QRgb(XGetPixel(image, x, y)) | 0xff000000u);
    }
    // Freed after the copy; the QImage keeps its own pixels.
    XDestroyImage(image);
    return copy;
}

// A black window on top of `window`'s place, a little larger; mapped once this returns.
Window mapCover(Display* display, Window window)
{
    XWindowAttributes attributes;
    int x = 0;
    int y = 0;
    Window child = 0;
    // The cover is a child of the root, so the window's origin is translated into root
    // coordinates.
    if (!XGetWindowAttributes(display, window, &attributes) ||
        !XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
        return 0;
    XSetWindowAttributes set;
    // override_redirect keeps a window manager from placing or decorating the cover; the margin of
    // 4 pixels on each side, 8 in all, also covers the window's edges.
    set.override_redirect = True;
    set.background_pixel = BlackPixel(display, DefaultScreen(display));
    const Window cover =
        XCreateWindow(display, DefaultRootWindow(display), x - 4, y - 4, unsigned(attributes.width + 8),
                      unsigned(attributes.height + 8), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel, &set);
    XMapRaised(display, cover);
    // XSync waits until the server has processed the map, so a later grab sees the cover in place.
    XSync(display, False);
    return cover;
}

} // namespace

PrivateDisplay::~PrivateDisplay()
{
    // Kills the server and waits up to 10 s, so that it does not outlive this object.
    m_server.kill();
    m_server.waitForFinished(10000);
}

bool PrivateDisplay::start()
{
    // -displayfd 1 makes Xvfb choose a free display number and write it to its stdout, which
    // QProcess reads; -nolisten tcp leaves only local connections.
    m_server.start(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                    QStringLiteral("0"), QStringLiteral("320x240x24"), QStringLiteral("-nolisten"),
                    QStringLiteral("tcp")});
    if (!m_server.waitForStarted(10000))
        return false;
    QDeadlineTimer deadline(20000);
    // If no line comes within 20 s, readLine() gives nothing and start() fails.
    while (!m_server.canReadLine() && !deadline.hasExpired())
        m_server.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    const QByteArray number = m_server.readLine().trimmed();
    // A reported "99" becomes the display name ":99" for XOpenDisplay.
    m_name = number.isEmpty() ? QString() : QStringLiteral(":") + QString::fromLatin1(number);
    return !m_name.isEmpty();
}

QImage PrivateDisplay::grabWindow(const QString& title, const std::function<bool(const QImage&)>& shows,
                                  int timeoutMs)
{
    Display* display = XOpenDisplay(m_name.toLatin1().constData());
    if (!display)
        return QImage();
    QImage last;
    QDeadlineTimer deadline(timeoutMs);
    // Runs at least once, even with timeout 0, and looks the window up again on each round, as it
    // may appear late.
    do {
        const Window window = findWindow(display, title.toUtf8());
        if (window)
            last = grab(display, window);
        // Stops once `shows` accepts the picture; at the deadline the last grab is returned, which
        // is null if the window never appeared.
        if (!last.isNull() && shows(last))
            break;
        QThread::msleep(50);
    } while (!deadline.hasExpired());
    XCloseDisplay(display);
    return last;
}

QImage PrivateDisplay::coverWindow(const QString& title)
{
    Display* display = XOpenDisplay(m_name.toLatin1().constData());
    if (!display)
        return QImage();
    QImage covered;
    const Window window = findWindow(display, title.toUtf8());
    // The window is grabbed while the cover is mapped over it; the cover is then destroyed and
    // synced away before the connection closes.
    const Window cover = window ? mapCover(display, window) : 0;
    if (cover) {
        covered = grab(display, window);
        XDestroyWindow(display, cover);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return covered;
}
