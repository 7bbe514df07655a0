#include "PublishFlow.h"

#include "AppContext.h"
#include "DelaySettings.h"
#include "QZegoAVSignal.h"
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
// The engine's publish states for a capture side that cannot run: no capture device, or
// a capture that cannot be opened (the device or the audio server is gone).
constexpr int kPublishNoDevice = 30001;
constexpr int kPublishPipelineFailed = 30002;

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

void PublishFlow::attach(QZegoAVSignal* bridge, VeskManager* manager)
{
    detach();
    m_connections << connect(bridge, &QZegoAVSignal::sigLoginRoom, this, &PublishFlow::onLoginRoom)
                  << connect(bridge, &QZegoAVSignal::sigDisconnect, this, &PublishFlow::onDisconnect)
                  << connect(bridge, &QZegoAVSignal::sigKickOut, this, &PublishFlow::onKickOut)
                  << connect(bridge, &QZegoAVSignal::sigPublishStateUpdate, this,
                             &PublishFlow::onPublishState)
                  << connect(manager, &VeskManager::sigVeskOnJoinRoom, this, &PublishFlow::onJoinRoom)
                  << connect(manager, &VeskManager::sigVeskOnCheckMic, this, &PublishFlow::onCheckMic)
                  << connect(manager, &VeskManager::sigVeskOnQuitRoom, this, &PublishFlow::onQuitRoom)
                  << connect(manager, &VeskManager::sigVeskOnKickout, this, &PublishFlow::onChatKickOut)
                  << connect(manager, &VeskManager::sigVeskOnMicDisabled, this, &PublishFlow::onMicDisabled)
                  << connect(manager, &VeskManager::sigVeskOnRoomDismiss, this,
                             &PublishFlow::onRoomDismissed);
}

void PublishFlow::detach()
{
    for (const QMetaObject::Connection& connection : qAsConst(m_connections))
        disconnect(connection);
    m_connections.clear();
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
    if (state == Publishing)
        m_resuming = false;
    m_state = state;
    emit stateChanged(state);
}

bool PublishFlow::streamWanted() const
{
    return m_wanted && (m_state == Starting || m_state == Publishing || m_state == ConnectingMedia);
}

void PublishFlow::dropWish()
{
    m_wanted = false;
    m_resuming = false;
    cancelRetry();
}

void PublishFlow::stopActing()
{
    m_quitting = true;
    cancelRetry();
}

void PublishFlow::quit()
{
    stopActing();
    setState(Quitting);
}

// ---- The user's stream ends ---------------------------------------------------------------

// Every cause but the user's stop click on a live stream ends the stream here, in one
// order: (1) the status line says why; (2) nothing more goes out: the wish goes, the retry
// is cancelled, the stream stops (with the media room when the room is gone); (3) the
// window shows where the user is now, and its hint why, where the state alone does not
// say; (4) the warning, over a window that already tells the truth; (5) the close, for
// causes that end the session.
void PublishFlow::endStream(const Ending& ending)
{
    for (const QString& line : ending.status)
        emit status(line);
    dropWish();
    switch (ending.teardown) {
    case Teardown::EngineStopped:
        m_streamId.clear();
        endLiveDisplay();
        break;
    case Teardown::Stream:
        stopPublish();
        break;
    case Teardown::MediaRoom:
        leaveMediaRoom();
        break;
    }
    if (ending.shutDownEngine)
        media()->UnInitSDK();
    if (ending.next)
        setState(*ending.next);
    if (!ending.hint.isEmpty())
        emit streamEnded(ending.hint);
    const QPointer<PublishFlow> self(this);
    if (!ending.warning.isEmpty() && m_warn)
        m_warn(ending.warning);
    if (!self.isNull() && ending.close)
        emit closeRequested();
}

PublishFlow::Ending PublishFlow::noMicrophone(int code, QStringList status) const
{
    // The engine says "no device" also for the device in use going or failing while the
    // stream starts: while devices are still listed, that one could not be opened.
    const bool noneListed = code == kPublishNoDevice && m_deviceCount <= 0;
    const QString why = noneListed ? QStringLiteral("没有可用的麦克风，直播已停止")
                                   : QStringLiteral("无法打开麦克风，直播已停止");
    Ending ending;
    ending.status = std::move(status);
    ending.status << why;
    ending.next = InRoom;
    ending.hint = why;
    return ending;
}

PublishFlow::Ending PublishFlow::roomLeft(const QString& why)
{
    Ending ending;
    ending.status = QStringList{why};
    ending.teardown = Teardown::MediaRoom;
    ending.next = NotInRoom;
    ending.warning = why;
    return ending;
}

// ---- Media room, stream and microphone ----------------------------------------------------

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
    // The stream's first packet already follows the user's wish, whatever the engine held.
    applyMic();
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

void PublishFlow::applyMic()
{
    media()->EnableMic(!m_muted);
    emit micChanged(m_muted);
}

void PublishFlow::setMicMuted(bool muted)
{
    if (quitting())
        return;
    m_muted = muted;
    applyMic();
}

void PublishFlow::setCaptureDeviceCount(int count)
{
    m_deviceCount = count;
}

void PublishFlow::publishFailed(int code)
{
    const QString failed = QStringLiteral("推流失败：%1").arg(code);
    if (code == kPublishNoDevice || code == kPublishPipelineFailed) {
        Ending ending = noMicrophone(code, {failed});
        ending.teardown = Teardown::EngineStopped;
        endStream(ending);
        return;
    }
    Ending ending;
    ending.status = QStringList{failed};
    ending.teardown = Teardown::EngineStopped;
    ending.next = InRoom;
    endStream(ending);
}

// ---- Retry --------------------------------------------------------------------------------

void PublishFlow::resumeLater()
{
    m_resuming = true;
    setState(ConnectingMedia);
    scheduleRetry();
}

void PublishFlow::scheduleRetry()
{
    m_retrying = true;
    ++m_retryCount;
    emit status(QStringLiteral("%1毫秒后重试").arg(m_retryMs));
    m_retryTimer.start(m_retryMs);
}

void PublishFlow::stopRetrying()
{
    Ending ending;
    ending.status = QStringList{QStringLiteral("停止重试")};
    ending.teardown = Teardown::MediaRoom;
    ending.next = InRoom;
    endStream(ending);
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
        stopRetrying();
        return;
    }
    if (noCaptureDevice()) {
        // The last device went while the retry waited.
        endStream(noMicrophone(kPublishNoDevice, {}));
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
        // A stream the user starts anew starts with the microphone on. Switched on now, with
        // no stream to hear it, so that the button says what the engine does until the start.
        if (m_muted) {
            m_muted = false;
            applyMic();
        }
        emit status(QStringLiteral("正在检查麦位"));
        setState(CheckingMic);
        session()->CheckMic();
        break;
    case Publishing:
        dropWish();
        stopPublish();
        break;
    case ConnectingMedia:
    case CheckingMic:
    case Starting:
        // The stream the flow is bringing back is the user's to end at any moment: the
        // retry, the login or check under way and a start are all dropped.
        if (m_resuming)
            stopRetrying();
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
        stopRetrying();
        return;
    }
    resumeLater();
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
    if (!streamWanted()) {
        // No stream of the user's to resume: the next click logs in again.
        emit status(text);
        stopPublish();
        if (m_state == ConnectingMedia)
            setState(InRoom);
        return;
    }
    if (noCaptureDevice()) {
        // The last capture device went with the stream: no retry could bring it back.
        endStream(noMicrophone(kPublishNoDevice, {text}));
        return;
    }
    emit status(text);
    const bool wasLive = m_state == Starting || m_state == Publishing;
    stopPublish();
    if (wasLive)
        emit streamLost(text);
    resumeLater();
}

void PublishFlow::onKickOut(int reason)
{
    if (quitting())
        return;
    const QString text = QStringLiteral("已被踢出媒体服务，原因：%1").arg(reason);
    Ending ending;
    ending.status = QStringList{text};
    ending.next = NotInRoom;
    ending.warning = text;
    endStream(ending);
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
    endStream(roomLeft(errMsg));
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
    Ending ending;
    ending.status = QStringList{errMsg};
    ending.warning = QStringLiteral("无法推流，原因：%1").arg(errMsg);
    if (answerless(ret)) {
        // No answer came: nothing is known about the user's room, so they stay where they
        // are (a room left while the check was out stays left).
        if (m_state != NotInRoom && m_state != EnteringRoom)
            ending.next = InRoom;
    } else if (channel == m_channelId) {
        ending.next = InRoom;
    } else {
        ending.next = Quitting;
        ending.close = true;
    }
    endStream(ending);
}

void PublishFlow::onQuitRoom(const QString& reason)
{
    if (quitting())
        return;
    endStream(roomLeft(reason));
}

void PublishFlow::onChatKickOut(const QString& reason)
{
    if (quitting())
        return;
    Ending ending;
    ending.status = QStringList{reason};
    ending.teardown = Teardown::MediaRoom;
    ending.shutDownEngine = true;
    ending.next = Quitting;
    ending.warning = reason;
    ending.close = true;
    endStream(ending);
}

void PublishFlow::onMicDisabled(const QString& reason)
{
    if (quitting())
        return;
    // A media login under way would otherwise go on to publish from a seat that is gone.
    if (m_state != Starting && m_state != Publishing && m_state != ConnectingMedia) {
        emit status(reason);
        return;
    }
    Ending ending;
    ending.status = QStringList{reason};
    ending.next = InRoom;
    ending.warning = QStringLiteral("你已下麦，原因：%1").arg(reason);
    endStream(ending);
}

void PublishFlow::onRoomDismissed()
{
    if (quitting())
        return;
    endStream(roomLeft(QStringLiteral("房间已解散")));
}
