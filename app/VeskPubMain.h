#pragma once

#include "QZegoAVSignal.h"

#include <QList>
#include <QMainWindow>
#include <QMetaObject>
#include <QMutex>
#include <QString>
#include <QVector>

#include <cstdint>
#include <functional>
#include <memory>

class QEventLoopLocker;
class QStringListModel;
class QTimer;

namespace Ui {
class VeskPubMain;
}

// The main window: places the logged-in user in the room the phone is in, checks the
// microphone seat, logs into the matching media room and publishes the capture device
// under a fresh stream id. It retries on its own after media failures, follows room
// events and kick-outs from both services, sends feedback, and ends the session in
// order when it closes. One action button drives it; its state machine decides what
// the button says and does.
class VeskPubMain : public QMainWindow
{
    Q_OBJECT
public:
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

    explicit VeskPubMain(QWidget* parent = nullptr);
    ~VeskPubMain() override;

    // Starts the media engine; the device list follows once it reports its start-up.
    // Called once, right after construction and before show().
    void InitAudio();

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private slots:
    void OnSDKInit(int error);
    void OnLogoutRoom(int errorCode, QString roomId);
    void OnLoginRoom(int errorCode, QString strRoomID, QVector<StreamPtr> vStreamList);
    void OnDisconnectRoom(int errorCode, QString roomId);
    void OnKickOut(int reason, QString roomId);
    void OnPublishStateUpdate(int stateCode, QString streamId, StreamPtr streamInfo);
    void OnAudioDeviceChanged(AV::AudioDeviceType deviceType, QString strDeviceId, QString strDeviceName,
                              AV::DeviceState state);
    void OnPublishQualityUpdate(QString streamId, int quality, double videoFPS, double videoKBS);
    void OnSwitchAudioDevice(int id);
    void OnMicOnOffChanged(int state);
    void OnMicValueChanged(int value);
    void OnTogglePublishClicked(bool state);
    void OnFeedbackCliecked(bool state);
    void OnAGCChanged(int state);
    void OnAECChanged(int state);
    void OnAudioBitrateSelected(int idx);
    void OnLatencyModeSelected(int idx);
    void OnRetryLoginTimer();
    void OnProgChange();
    void OnVeskJoinRoom(int ret, uint32_t currentChannelId, QString errMsg);
    void OnVeskQuitRoom(QString reason);
    void OnVeskKickout(QString reason);
    void OnVeskCheckMic(int ret, uint32_t currentChannelId, QString errMsg);
    void OnVeskMicDisabled(QString reason);
    void OnVeskRoomDismiss();
    void OnVeskFeedback(int ret_code, QString err);
    void OnVeskConnected();
    void OnVeskDisconnected();

private:
    void connectSignals();
    void UpdateUI(int newState);
    void setSettingsEnabled(bool enabled);
    void setToggleButton(bool enabled, const QString& text);
    void setPublishing(bool publishing);
    void AppendStatus(const QString& text);

    void EnterMediaRoom(uint32_t channel);
    void LeaveMediaRoom();
    void StartPublish();
    void StopPublish();
    void ScheduleRetry(int ms);
    void cancelRetry();
    void stopLevelMeter();
    void publishFailed(int code);

    // Runs a warning box or the feedback dialog over the window. True when the calling
    // slot may go on: the window still exists and no close came in meanwhile (a close
    // that waited for the box is then started).
    bool runModal(const std::function<void()>& modal);
    bool warn(const QString& text);
    // Closing or closed: session and media events no longer act.
    bool quitting() const;

    // Audio devices and controls.
    int LoadAudioDevices();
    void AppendModelRow(QStringListModel* model, const QString& text);
    void fillModel(QStringListModel* model, const QStringList& rows);
    void ApplyAudioSettings();

    Ui::VeskPubMain* ui;
    uint32_t channelId = 0;
    int state = 0;
    QMutex stateLock;
    QTimer* levelTimer = nullptr;
    // The one pending media-room retry; stopped by every stop, kick-out, room loss and close.
    QTimer* retryTimer = nullptr;
    // The stream of the last start until a stop went through; publish states of any other
    // stream are late news of one that was already stopped.
    QString currentStreamId;
    QVector<QString> deviceIds;
    QStringListModel* deviceModel = nullptr;
    QStringListModel* bitrateModel = nullptr;
    QStringListModel* latencyModel = nullptr;
    QList<QMetaObject::Connection> connections;
    bool dragging = false;
    int lastGlobalX = 0;
    int lastGlobalY = 0;

    // Boxes and dialogs open over the window; a close waits until none is left.
    int modalDepth = 0;
    // Held while the window hides behind the feedback dialog: with no shown window left,
    // the dialog or a warning over it closing would end the program. Let go once the
    // window shows again, or once its close has handed over to the login window.
    std::unique_ptr<QEventLoopLocker> keepRunningWhileHidden;
    bool closePending = false;
    bool closed = false;

    // Set while a media-room retry is under way, cleared by the next login answer that
    // ends it. Shared by the process's main windows; a new window starts without it.
    static bool retrying;
};
