#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>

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
// retry and what each click, engine event and session event does to them. It makes the
// media and session calls itself and says what to show through its signals; the window
// renders them. The microphone goes out only while the user has asked for a stream and
// has not stopped it, and a stream that ends for any reason takes the live display along.
class PublishFlow : public QObject
{
    Q_OBJECT
public:
    // Shows a warning and returns once it is dismissed (or at once when it cannot be
    // shown). False when the flow must not go on: its owner is going away. The flow may be
    // destroyed during the call.
    using WarnHook = std::function<bool(const QString& text)>;

    explicit PublishFlow(QObject* parent = nullptr);

    PublishUiState state() const { return m_state; }
    uint32_t channelId() const { return m_channelId; }
    bool retryPending() const { return m_retryTimer.isActive(); }
    // The delays, from DelaySettings unless set here.
    void setRetryDelayMs(int ms) { m_retryMs = ms; }
    int retryDelayMs() const { return m_retryMs; }
    int mediaLogoutWaitMs() const { return m_logoutWaitMs; }
    void setWarnHook(WarnHook hook) { m_warn = std::move(hook); }

    // The action button.
    void toggle();
    // The pending retry's turn: enters the media room again when the user still wants
    // the stream; run by the retry timer.
    void retry();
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
    // A stream the user had went away without their stop; `why` says what happened.
    void streamLost(const QString& why);
    // The media-room login succeeded; the audio settings go to the engine now.
    void mediaLoggedIn();
    void closeRequested();

private:
    void setState(PublishUiState state);
    void enterMediaRoom(uint32_t channel);
    void startPublish();
    // Stops the stream; true when the engine had one. Whatever it says, the stream is no
    // longer the window's: the live display goes.
    bool stopPublish();
    void endLiveDisplay();
    void publishFailed(int code);
    void scheduleRetry();
    void cancelRetry();
    // The user's stream is over: nothing resumes it until the next click.
    void dropWish();
    bool warn(const QString& text);
    bool streamWanted() const;

    PublishUiState m_state = NotInRoom;
    uint32_t m_channelId = 0;
    // The stream of the last start until a stop went through; publish states of any other
    // stream are late news of one that was already stopped.
    QString m_streamId;
    // From the click on "开始推流" until the user stops, or the stream or the room ends.
    bool m_wanted = false;
    // A media-room login retried after a failure: its success checks the seat again.
    bool m_retrying = false;
    bool m_metering = false;
    bool m_quitting = false;
    int m_retryMs;
    int m_logoutWaitMs;
    QTimer m_retryTimer;
    WarnHook m_warn;
};
