#pragma once

#include "PublishFlow.h"
#include "QZegoAVSignal.h"

#include <QList>
#include <QMainWindow>
#include <QMetaObject>
#include <QString>
#include <QVector>

#include <cstdint>
#include <functional>
#include <memory>

class AppContext;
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
// order when it closes. One action button drives it; the publishing flow decides what
// happens and the window shows it.
class VeskPubMain : public QMainWindow
{
    Q_OBJECT
public:
    explicit VeskPubMain(QWidget* parent = nullptr);
    ~VeskPubMain() override;

    // Starts the media engine; the device list follows once it reports its start-up.
    // Called once, right after construction and before show().
    void InitAudio();

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void OnSDKInit(int error);
    void OnLogoutRoom(int errorCode, QString roomId);
    void OnLoginRoom(int errorCode, QString strRoomID, QVector<StreamPtr> vStreamList);
    void OnDisconnectRoom(int errorCode, QString roomId);
    void OnKickOut(int reason, QString roomId);
    void OnPublishStateUpdate(int stateCode, QString streamId, StreamPtr streamInfo);
    void OnAudioDeviceChanged(AV::AudioDeviceType deviceType, QString strDeviceId, QString strDeviceName,
                              AV::DeviceState deviceState);
    void OnPublishQualityUpdate(QString streamId, int quality, double videoFPS, double videoKBS);
    void OnSwitchAudioDevice(int id);
    void OnMicOnOffChanged(int checkState);
    void OnMicValueChanged(int value);
    void OnTogglePublishClicked(bool checked);
    void OnFeedbackCliecked(bool checked);
    void OnAGCChanged(int checkState);
    void OnAECChanged(int checkState);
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
    void connectFlow();
    void UpdateUI(PublishUiState newState);
    void showStreamLost(const QString& why);
    void showStreamEnded(const QString& why);
    void showMic(bool muted);
    void setSettingsEnabled(bool enabled);
    void setToggleButton(bool enabled, const QString& text);
    void setWaitingButton(const QString& text);
    void setPublishing(bool publishing);
    void AppendStatus(const QString& text);
    void setLevelMeter(bool running);

    // Runs a warning box or the feedback dialog over the window. True when the calling
    // slot may go on: the window still exists and no close came in meanwhile (a close
    // that waited for the box is then started).
    bool runModal(const std::function<void()>& modal);
    // One warning box at a time: a warning while one is open takes its place in that box
    // and returns at once.
    void warn(const QString& text);
    // Closing or closed: session and media events no longer act.
    bool quitting() const;

    // Audio devices and controls.
    int LoadAudioDevices();
    void AppendModelRow(QStringListModel* model, const QString& text);
    void fillModel(QStringListModel* model, const QStringList& rows);
    void ApplyAudioSettings();
    void switchProcessing(const char* name, int checkState, bool (AppContext::*enable)(bool));

    Ui::VeskPubMain* ui;
    PublishFlow* flow = nullptr;
    QTimer* levelTimer = nullptr;
    QVector<QString> deviceIds;
    QStringListModel* deviceModel = nullptr;
    QStringListModel* bitrateModel = nullptr;
    QStringListModel* latencyModel = nullptr;
    QList<QMetaObject::Connection> connections;

    // Boxes and dialogs open over the window; a close waits until none is left.
    int modalDepth = 0;
    bool warningOpen = false;
    // Held while the window hides behind the feedback dialog: with no shown window left,
    // the dialog or a warning over it closing would end the program. Let go once the
    // window shows again, or once its close has handed over to the login window.
    std::unique_ptr<QEventLoopLocker> keepRunningWhileHidden;
    bool closePending = false;
    bool closed = false;
};
