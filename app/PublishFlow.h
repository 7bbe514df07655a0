#pragma once

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <optional>

class QZegoAVSignal;
class VeskManager;

// What the main window shows and what its one action button does.
enum PublishUiState
{
    InRoom = 0,
    Starting = 1,
    Publishing = 2,
    NotInRoom = 4,
    EnteringRoom = 5,
    CheckingMic = 6,
    ConnectingMedia = 7,
    Quitting = 8,
};

// The publishing flow of the main window without its widgets: the state, the media-room
// retry, the user's two wishes (a stream, and whether its microphone is muted) and what
// each click, engine event and session event does to them. It hears the engine and the
// session itself, makes the media and session calls itself and says what to show through
// its signals; the window renders them.
//
// The user's choices outrank every automatic step: the microphone goes out only while the
// user has asked for a stream and has not stopped it, a mute holds through every resume
// until the user unmutes, and the flow is the only one that switches the microphone.
class PublishFlow : public QObject
{
    Q_OBJECT
public:
    // Shows a warning and returns once it is dismissed (or at once when it cannot be
    // shown). The flow may be destroyed during the call.
    using WarnHook = std::function<void(const QString& text)>;

    explicit PublishFlow(QObject* parent = nullptr);

    // Hears the engine's and the session's events from now on. The owner subscribes its
    // own slots first, so that its log line of an event comes before what the flow does.
    void attach(QZegoAVSignal* bridge, VeskManager* session);
    // Nothing reaches the flow any more.
    void detach();

    PublishUiState state() const { return m_state; }
    uint32_t channelId() const { return m_channelId; }
    bool retryPending() const { return m_retryTimer.isActive(); }
    // Retries scheduled so far; a loss no retry can mend schedules none.
    int retryCount() const { return m_retryCount; }
    // The flow is bringing a stream the user asked for back on its own (a retry pending,
    // or its media login, seat check or start under way): the action button ends it.
    bool resuming() const { return m_resuming; }
    bool micMuted() const { return m_muted; }
    // The delays, from DelaySettings unless set here.
    void setRetryDelayMs(int ms) { m_retryMs = ms; }
    int retryDelayMs() const { return m_retryMs; }
    int mediaLogoutWaitMs() const { return m_logoutWaitMs; }
    void setWarnHook(WarnHook hook) { m_warn = std::move(hook); }

    // The action button.
    void toggle();
    // The microphone button: the user's mute wish, in force at once and through every
    // automatic resume of this stream.
    void setMicMuted(bool muted);
    // The capture devices the engine lists now. With none, no retry can bring the stream back.
    void setCaptureDeviceCount(int count);
    // The pending retry's turn: enters the media room again when the user still wants
    // the stream; run by the retry timer.
    void retry();
    // A close waits for an open box: from now on no event acts, and quit() follows.
    void stopActing();
    // The close sequence begins: no event acts any more.
    void quit();
    bool quitting() const { return m_quitting || m_state == Quitting; }
    // Stops the stream and logs out of the media room (the close sequence's own step).
    void leaveMediaRoom();

    // Engine events.
    void onLoginRoom(int errorCode);
    void onDisconnect(int errorCode);
    void onKickOut(int reason);
    void onPublishState(int stateCode, const QString& streamId);
    // Session events.
    void onJoinRoom(int ret, uint32_t channel, const QString& errMsg);
    void onCheckMic(int ret, uint32_t channel, const QString& errMsg);
    void onQuitRoom(const QString& reason);
    void onChatKickOut(const QString& reason);
    void onMicDisabled(const QString& reason);
    void onRoomDismissed();

    // A failed microphone check with no answer behind it (time-out, unreadable answer):
    // it says nothing about the user's room.
    static bool answerless(int ret);

signals:
    void stateChanged(PublishUiState state);
    void status(const QString& text);
    // The level meter runs while a stream is live.
    void levelMeterChanged(bool running);
    // A live stream went without the user's stop and the flow brings it back; `why` says
    // what happened.
    void streamLost(const QString& why);
    // The user's stream is over for a reason the window spells out in its hint.
    void streamEnded(const QString& why);
    // The microphone the button shows, as just set in the engine.
    void micChanged(bool muted);
    // The media-room login succeeded; the audio settings go to the engine now.
    void mediaLoggedIn();
    void closeRequested();

private:
    // What the flow stops when a stream ends: nothing (the engine already stopped it), the
    // stream, or the stream and the media-room login.
    enum class Teardown
    {
        EngineStopped,
        Stream,
        MediaRoom,
    };

    // How the user's stream ends (any cause but their stop click on a live stream).
    struct Ending
    {
        QStringList status;
        Teardown teardown = Teardown::Stream;
        // The engine goes down too (the session is over).
        bool shutDownEngine = false;
        // Where the user is afterwards; none: where they are.
        std::optional<PublishUiState> next;
        // Shown in the window's hint once the state is set; empty: the state's own hint.
        QString hint;
        QString warning;
        // The window closes once the warning is gone.
        bool close = false;
    };

    void setState(PublishUiState state);
    void endStream(const Ending& ending);
    // The capture side cannot run (no device, or it cannot be opened): said in words.
    Ending noMicrophone(int code, QStringList status) const;
    // The user is no longer in the room (join refused, removed, room dismissed): the media
    // room is left and the window offers to enter a room again.
    static Ending roomLeft(const QString& why);
    void publishFailed(int code);
    void enterMediaRoom(uint32_t channel);
    void startPublish();
    // Stops the stream; true when the engine had one. Whatever it says, the stream is no
    // longer the window's: the live display goes.
    bool stopPublish();
    void endLiveDisplay();
    void applyMic();
    // A stream the user asked for went or never came: the retry brings it back later.
    void resumeLater();
    void scheduleRetry();
    // The stream being brought back is given up: the media room is left, the user is in
    // the room.
    void stopRetrying();
    void cancelRetry();
    // The user's stream is over: nothing resumes it until the next click.
    void dropWish();
    bool streamWanted() const;
    bool noCaptureDevice() const { return m_deviceCount == 0; }

    PublishUiState m_state = NotInRoom;
    uint32_t m_channelId = 0;
    // The stream of the last start until a stop went through; publish states of any other
    // stream are late news of one that was already stopped.
    QString m_streamId;
    // From the click on "开始推流" until the user stops, or the stream or the room ends.
    bool m_wanted = false;
    // From the click on the microphone button until the next one; a new stream the user
    // starts begins unmuted.
    bool m_muted = false;
    // From a retry being scheduled until the stream is live again or ends.
    bool m_resuming = false;
    // A media-room login retried after a failure: its success checks the seat again.
    bool m_retrying = false;
    bool m_metering = false;
    bool m_quitting = false;
    // -1 until the window has listed the devices.
    int m_deviceCount = -1;
    int m_retryCount = 0;
    int m_retryMs;
    int m_logoutWaitMs;
    QTimer m_retryTimer;
    WarnHook m_warn;
    QList<QMetaObject::Connection> m_connections;
};
