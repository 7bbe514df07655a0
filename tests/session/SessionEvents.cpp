/*
 * Turns each of the manager's signals into a short text line and appends it to m_lines. For
 * example, a join with result 0, room 1234567 and an empty message becomes "join 0 1234567 ", with
 * a trailing space. Lookups match a whole line, or a prefix when the pattern ends in '*'.
 */
#include "SessionEvents.h"

#include "VeskManager.h"

#include <QTest>

SessionEvents::SessionEvents(VeskManager* m)
{
    // With this object as the context, each lambda is disconnected when the recorder is destroyed,
    // so the fixture can drop the recorder before the manager.
    connect(m, &VeskManager::sigVeskOnLogout, this, [this] { add(QStringLiteral("logout")); });
    connect(m, &VeskManager::sigVeskOnLoginResponse, this,
            [this](int ret, const QString& msg) { add(QStringLiteral("login %1 %2").arg(ret).arg(msg)); });
    connect(m, &VeskManager::sigVeskOnKickout, this,
            [this](const QString& reason) { add(QStringLiteral("kickout ") + reason); });
    connect(m, &VeskManager::sigVeskOnJoinRoom, this, [this](int ret, uint32_t id, const QString& msg) {
        add(QStringLiteral("join %1 %2 %3").arg(ret).arg(id).arg(msg));
    });
    connect(m, &VeskManager::sigVeskOnQuitRoom, this,
            [this](const QString& reason) { add(QStringLiteral("quit ") + reason); });
    connect(m, &VeskManager::sigVeskOnCheckMic, this, [this](int ret, uint32_t id, const QString& msg) {
        add(QStringLiteral("mic %1 %2 %3").arg(ret).arg(id).arg(msg));
    });
    connect(m, &VeskManager::sigVeskOnMicDisabled, this,
            [this](const QString& reason) { add(QStringLiteral("micDisabled ") + reason); });
    connect(m, &VeskManager::sigVeskOnRoomDismiss, this, [this] { add(QStringLiteral("dismiss")); });
    connect(m, &VeskManager::sigVeskOnUploadLog, this, [this](int ret, const QString& err) {
        // Recorded before the line is added, so a test that has waited for the upload line can
        // read the thread that delivered it.
        uploadThread = QThread::currentThread();
        add(QStringLiteral("upload %1 %2").arg(ret).arg(err));
    });
    connect(m, &VeskManager::sigVeskOnConnected, this, [this] { add(QStringLiteral("connected")); });
    connect(m, &VeskManager::sigVeskOnDisconnected, this, [this] { add(QStringLiteral("disconnected")); });
}

QString SessionEvents::find(const QString& pattern) const
{
    // With a trailing '*', "login *" matches "login 0 " as well as any refusal line. Without it,
    // the whole line must match.
    const bool prefix = pattern.endsWith(QLatin1Char('*'));
    const QString stem = prefix ? pattern.chopped(1) : pattern;
    // The first match in arrival order wins, so an earlier line hides later ones. Tests clear the
    // record before each request.
    for (const QString& line : m_lines) {
        if (prefix ? line.startsWith(stem) : line == stem)
            return line;
    }
    return {};
}

QString SessionEvents::waitFor(const QString& pattern, int timeoutMs)
{
    (void)QTest::qWaitFor([&] { return !find(pattern).isEmpty(); }, timeoutMs);
    // The wait's own result is ignored. This second search returns the line on success, or an
    // empty string after the timeout.
    return find(pattern);
}

QStringList SessionEvents::sessionLines() const
{
    QStringList out;
    for (const QString& line : m_lines) {
        if (line != QLatin1String("connected") && line != QLatin1String("disconnected"))
            out.append(line);
    }
    return out;
}

int SessionEvents::count(const QString& line) const
{
    return int(m_lines.count(line));
}
