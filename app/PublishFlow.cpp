#include "PublishFlow.h"

#include "AppContext.h"
#include "DelaySettings.h"
#include "VeskManager.h"

#include <QDateTime>
#include <QDebug>
#include <QPointer>

namespace {

constexpr int kRetryMs = 2000;
constexpr int kLogoutWaitMs = 1000;
constexpr int kLoginUnusable = -2;
// Shown for a start that the engine turned down at once, without a state code of its own.
constexpr int kStartRefused = -1;

AppContext* media()
{
    return AppContext::instance();
}

VeskManager* session()
{
    return AppContext::manager();
}

} // namespace

PublishFlow::PublishFlow(QObject* parent)
    : QObject(parent), m_retryMs(DelaySettings::ms(DelaySettings::kPublishRetry, kRetryMs)),
      m_logoutWaitMs(DelaySettings::ms(DelaySettings::kMediaLogoutWait, kLogoutWaitMs))
{
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &PublishFlow::retry);
}

bool PublishFlow::answerless(int ret)
{
    return ret == VeskManager::RESULT_TIMEOUT || ret == VeskManager::RESULT_PARSE_ERROR;
}

void PublishFlow::setState(PublishUiState state)
{
    // Once closing, the flow stays closing: a stop inside the close sequence must not
    // offer the button again.
    if (m_state == Quitting && state != Quitting)
        return;
    m_state = state;
    emit stateChanged(state);
    if (state == Publishing)
        media()->EnableMic(true);
}

bool PublishFlow::warn(const QString& text)
{
    const QPointer<PublishFlow> self(this);
    const bool goOn = m_warn ? m_warn(text) : true;
    return !self.isNull() && goOn && !quitting();
}

bool PublishFlow::streamWanted() const
{
    return m_wanted && (m_state == Starting || m_state == Publishing || m_state == ConnectingMedia);
}

void PublishFlow::dropWish()
{
    m_wanted = false;
    cancelRetry();
}

void PublishFlow::quit()
{
    m_quitting = true;
    cancelRetry();
    setState(Quitting);
}

// ---- Media room and stream ----------------------------------------------------------------

void PublishFlow::enterMediaRoom(uint32_t channel)
{
    emit status(QStringLiteral("开始进入房间"));
    setState(ConnectingMedia);
    const VeskAuthInfo& user = session()->authInfo;
    const QByteArray roomId = QByteArray::number(channel);
    const QByteArray userId = (user.account + QStringLiteral("-win")).toUtf8();
    const QByteArray userName = user.nickname.toUtf8();
    media()->LoginRoom(roomId.constData(), userId.constData(), userName.constData());
}

void PublishFlow::leaveMediaRoom()
{
    qDebug() << "audio service logout room";
    stopPublish();
    media()->LogoutRoom();
}

void PublishFlow::startPublish()
{
    stopPublish();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    m_streamId = QStringLiteral("swin-%1-%2").arg(session()->authInfo.uid).arg(now);
    qDebug() << m_streamId;
    emit status(QStringLiteral("开始推流"));
    setState(Starting);
    const bool ret = media()->StartPublishing(m_streamId.toUtf8().constData());
    qDebug() << "StartPublish ret: " << ret;
    // A start the engine refused will never report a state: without this the window
    // would wait in Starting for good.
    if (!ret)
        publishFailed(kStartRefused);
}

bool PublishFlow::stopPublish()
{
    // Whatever the engine says, a pending retry would undo this stop.
    cancelRetry();
    const bool ret = media()->StopPublishing();
    qDebug() << "StopPublishStream" << ret;
    if (ret)
        emit status(QStringLiteral("停止推流"));
    m_streamId.clear();
    endLiveDisplay();
    if (m_state == Starting || m_state == Publishing)
        setState(InRoom);
    return ret;
}

void PublishFlow::endLiveDisplay()
{
    if (!m_metering)
        return;
    m_metering = false;
    emit levelMeterChanged(false);
}

void PublishFlow::publishFailed(int code)
{
    m_wanted = false;
    m_streamId.clear();
    endLiveDisplay();
    setState(InRoom);
    emit status(QStringLiteral("推流失败：%1").arg(code));
}

void PublishFlow::scheduleRetry()
{
    m_retrying = true;
    emit status(QStringLiteral("%1毫秒后重试").arg(m_retryMs));
    m_retryTimer.start(m_retryMs);
}

void PublishFlow::cancelRetry()
{
    m_retryTimer.stop();
    m_retrying = false;
}

void PublishFlow::retry()
{
    if (quitting())
        return;
    const uint32_t channel = session()->currentChannelId;
    if (channel == 0 || !m_wanted) {
        // The user left the room meanwhile (the join after a chat reconnection said so), or
        // stopped: there is nothing of theirs to go back to.
        emit status(QStringLiteral("停止重试"));
        leaveMediaRoom();
        m_wanted = false;
        setState(InRoom);
        return;
    }
    enterMediaRoom(channel);
}

// ---- Clicks and engine events -------------------------------------------------------------

void PublishFlow::toggle()
{
    switch (m_state) {
    case NotInRoom:
        emit status(QStringLiteral("正在进入房间"));
        setState(EnteringRoom);
        session()->JoinRoom();
        break;
    case InRoom:
        qDebug() << "CheckMic";
        m_wanted = true;
        emit status(QStringLiteral("正在检查麦位"));
        setState(CheckingMic);
        session()->CheckMic();
        break;
    case Publishing:
        dropWish();
        stopPublish();
        break;
    default:
        break;
    }
}

void PublishFlow::onLoginRoom(int errorCode)
{
    // Only the login the flow waits for counts: one answered after the start ended (room
    // left, seat lost, kicked out, stopped) must not start a stream.
    if (quitting() || m_state != ConnectingMedia || !m_wanted)
        return;
    if (errorCode == 0) {
        emit status(QStringLiteral("连接媒体服务成功"));
        if (m_retrying) {
            // The seat may have changed while the media service was away: publish only
            // once the check says so (its answer enters the media room again).
            m_retrying = false;
            session()->CheckMic();
            emit mediaLoggedIn();
            setState(CheckingMic);
            return;
        }
        emit mediaLoggedIn();
        startPublish();
        m_retrying = false;
        return;
    }
    emit status(QStringLiteral("连接媒体服务失败，错误码：%1").arg(errorCode));
    if (errorCode == kLoginUnusable) {
        emit status(QStringLiteral("停止重试"));
        m_wanted = false;
        leaveMediaRoom();
        m_retrying = false;
        setState(InRoom);
        return;
    }
    setState(ConnectingMedia);
    scheduleRetry();
}

void PublishFlow::onPublishState(int stateCode, const QString& streamId)
{
    // The engine reports from its own threads: news of a stream stopped meanwhile must
    // not bring the flow back to publishing (nor end the next stream).
    if (quitting() || streamId.isEmpty() || streamId != m_streamId)
        return;
    if (stateCode == 0) {
        emit status(QStringLiteral("推流成功！"));
        if (!m_metering) {
            m_metering = true;
            emit levelMeterChanged(true);
        }
        setState(Publishing);
        return;
    }
    publishFailed(stateCode);
}

void PublishFlow::onDisconnect(int errorCode)
{
    if (quitting())
        return;
    const QString text = QStringLiteral("已断开媒体服务链接: %1").arg(errorCode);
    emit status(text);
    const bool resume = streamWanted();
    const bool wasLive = m_state == Starting || m_state == Publishing;
    stopPublish();
    if (wasLive)
        emit streamLost(text);
    if (!resume) {
        // No stream of the user's to resume: the next click logs in again.
        if (m_state == ConnectingMedia)
            setState(InRoom);
        return;
    }
    setState(ConnectingMedia);
    scheduleRetry();
}

void PublishFlow::onKickOut(int reason)
{
    if (quitting())
        return;
    const QString text = QStringLiteral("已被踢出媒体服务，原因：%1").arg(reason);
    emit status(text);
    const bool wasLive = m_state == Starting || m_state == Publishing;
    dropWish();
    stopPublish();
    if (wasLive)
        emit streamLost(text);
    if (!warn(text))
        return;
    setState(NotInRoom);
}

// ---- Session events -----------------------------------------------------------------------

void PublishFlow::onJoinRoom(int ret, uint32_t channel, const QString& errMsg)
{
    if (quitting())
        return;
    if (ret == 0) {
        m_channelId = channel;
        // A join answer repeated after a chat reconnection leaves a start that is under
        // way (microphone check, media login or its retry, publishing) where it is.
        if (m_state == NotInRoom || m_state == EnteringRoom)
            setState(InRoom);
        return;
    }
    m_channelId = 0;
    emit status(errMsg);
    dropWish();
    leaveMediaRoom();
    if (!warn(errMsg))
        return;
    setState(NotInRoom);
}

void PublishFlow::onCheckMic(int ret, uint32_t channel, const QString& errMsg)
{
    if (quitting())
        return;
    if (ret == 0) {
        // Only the check the flow waits for leads on: the start may have ended meanwhile
        // (a media kick-out, say).
        if (m_state == CheckingMic && m_wanted)
            enterMediaRoom(channel);
        return;
    }
    emit status(errMsg);
    dropWish();
    if (!warn(QStringLiteral("无法推流，原因：%1").arg(errMsg)))
        return;
    stopPublish();
    // No answer came: nothing is known about the user's room, so they stay where they are
    // (a room left while the check was out stays left).
    if (answerless(ret)) {
        if (m_state != NotInRoom && m_state != EnteringRoom)
            setState(InRoom);
    } else if (channel == m_channelId) {
        setState(InRoom);
    } else {
        emit closeRequested();
    }
}

void PublishFlow::onQuitRoom(const QString& reason)
{
    if (quitting())
        return;
    emit status(reason);
    dropWish();
    leaveMediaRoom();
    setState(NotInRoom);
    warn(reason);
}

void PublishFlow::onChatKickOut(const QString& reason)
{
    if (quitting())
        return;
    dropWish();
    leaveMediaRoom();
    media()->UnInitSDK();
    emit status(reason);
    const QPointer<PublishFlow> self(this);
    warn(reason);
    if (self.isNull())
        return;
    setState(Quitting);
    emit closeRequested();
}

void PublishFlow::onMicDisabled(const QString& reason)
{
    if (quitting())
        return;
    emit status(reason);
    // A media login under way would otherwise go on to publish from a seat that is gone.
    if (m_state != Starting && m_state != Publishing && m_state != ConnectingMedia)
        return;
    dropWish();
    stopPublish();
    setState(InRoom);
    warn(QStringLiteral("你已下麦，原因：%1").arg(reason));
}

void PublishFlow::onRoomDismissed()
{
    if (quitting())
        return;
    const QString text = QStringLiteral("房间已解散");
    emit status(text);
    dropWish();
    leaveMediaRoom();
    setState(NotInRoom);
    warn(text);
}
