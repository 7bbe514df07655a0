#pragma once

#include "LiveRoom.h"
#include "StreamInfo.h"

#include <QObject>
#include <QString>
#include <QVector>

// The signal parameters name the engine's device types the short way.
namespace AV = ZEGO::AV;

Q_DECLARE_METATYPE(ZEGO::AV::AudioDeviceType)
Q_DECLARE_METATYPE(ZEGO::AV::DeviceState)

// Turns the media engine's callbacks into Qt signals. The engine calls in on threads of
// its own; receivers on the GUI thread get the signals queued, with every value copied
// out of engine memory first. Keeps no state, so the callbacks need no lock.
class QZegoAVSignal : public QObject,
                      public ZEGO::LIVEROOM::IRoomCallback,
                      public ZEGO::LIVEROOM::ILivePublisherCallback,
                      public ZEGO::LIVEROOM::ILivePlayerCallback,
                      public ZEGO::LIVEROOM::IIMCallback,
                      public ZEGO::AV::IZegoDeviceStateCallback
{
    Q_OBJECT

public:
    QZegoAVSignal();
    ~QZegoAVSignal() override;

    // IRoomCallback
    void OnInitSDK(int nError) override;
    void OnLoginRoom(int errorCode, const char* pszRoomID, const ZEGO::LIVEROOM::ZegoStreamInfo* pStreamInfo,
                     unsigned int streamCount) override;
    void OnLogoutRoom(int errorCode, const char* pszRoomID) override;
    void OnKickOut(int reason, const char* pszRoomID) override;
    void OnDisconnect(int errorCode, const char* pszRoomID) override;

    // ILivePublisherCallback
    void OnPublishStateUpdate(int stateCode, const char* pszStreamID,
                              const ZEGO::LIVEROOM::ZegoPublishingStreamInfo& oStreamInfo) override;
    void OnPublishQualityUpdate(const char* pszStreamID, int quality, double videoFPS,
                                double videoKBS) override;

    // IZegoDeviceStateCallback
    void OnAudioDeviceChanged(AV::AudioDeviceType deviceType, AV::DeviceInfo* deviceInfo,
                              AV::DeviceState state) override;
    void OnVideoDeviceChanged(AV::DeviceInfo* deviceInfo, AV::DeviceState state) override;
    void OnDeviceError(const char* deviceName, int errorCode) override;

signals:
    void sigInitSDK(int nError);
    void sigLoginRoom(int errorCode, QString roomId, QVector<StreamPtr> vStreamList);
    void sigLogoutRoom(int errorCode, QString roomId);
    void sigDisconnect(int errorCode, QString roomId);
    void sigKickOut(int reason, QString roomId);
    void sigPublishStateUpdate(int stateCode, QString streamId, StreamPtr streamInfo);
    void sigPublishQualityUpdate(QString streamId, int quality, double videoFPS, double videoKBS);
    void sigAudioDeviceChanged(AV::AudioDeviceType deviceType, QString strDeviceId, QString strDeviceName,
                               AV::DeviceState state);
    void sigReceiveMeIfWantQuitApp();
};
