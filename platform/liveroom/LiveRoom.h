#pragma once

// Public interface of the live-room media engine: media-room login, audio capture
// and publishing, audio devices and volumes, audio processing, and the callback
// interfaces through which the engine reports back. Every callback is made on one
// of the engine's own threads, never from inside the call that caused it; what a
// callback points to is valid only during the call. Strings are UTF-8.

namespace ZEGO {
namespace AV {

enum AudioDeviceType
{
    AudioDevice_Input = 0,
    AudioDevice_Output = 1,
};

enum DeviceState
{
    Device_Added = 0,
    Device_Deleted = 1,
};

enum PublishChannelIndex
{
    PUBLISH_CHN_MAIN = 0,
    PUBLISH_CHN_AUX = 1,
};

enum ZegoAVAPILatencyMode
{
    ZEGO_LATENCY_MODE_NORMAL = 0,
    ZEGO_LATENCY_MODE_LOW = 1,
    ZEGO_LATENCY_MODE_NORMAL2 = 2,
    ZEGO_LATENCY_MODE_LOW2 = 3,
};

const int ZEGO_MAX_DEVICE_ID_LEN = 512;
const int ZEGO_MAX_DEVICE_NAME_LEN = 512;

struct DeviceInfo
{
    char szDeviceId[ZEGO_MAX_DEVICE_ID_LEN];
    char szDeviceName[ZEGO_MAX_DEVICE_NAME_LEN];
};

// Video is not supported by this engine; the factories exist so callers can clear them.
class VideoCaptureFactory;
class VideoFilterFactory;

class IZegoDeviceStateCallback
{
public:
    virtual ~IZegoDeviceStateCallback() = default;
    virtual void OnAudioDeviceChanged(AudioDeviceType deviceType, DeviceInfo* deviceInfo,
                                      DeviceState state) = 0;
    virtual void OnVideoDeviceChanged(DeviceInfo* deviceInfo, DeviceState state) = 0;
    virtual void OnDeviceError(const char* deviceName, int errorCode) = 0;
};

} // namespace AV

namespace LIVEROOM {

const int ZEGO_MAX_USERID_LEN = 64;
const int ZEGO_MAX_USERNAME_LEN = 256;
const int ZEGO_MAX_STREAMID_LEN = 512;
const int ZEGO_MAX_EXTRA_INFO_LEN = 512;
const int ZEGO_MAX_URL_COUNT = 10;

struct ZegoStreamInfo
{
    char szUserId[ZEGO_MAX_USERID_LEN];
    char szUserName[ZEGO_MAX_USERNAME_LEN];
    char szStreamId[ZEGO_MAX_STREAMID_LEN];
    char szExtraInfo[ZEGO_MAX_EXTRA_INFO_LEN];
};

struct ZegoPublishingStreamInfo
{
    const char* arrRtmpURLs[ZEGO_MAX_URL_COUNT];
    unsigned int uiRtmpURLCount;
    const char* arrFlvURLs[ZEGO_MAX_URL_COUNT];
    unsigned int uiFlvURLCount;
    const char* arrHlsURLs[ZEGO_MAX_URL_COUNT];
    unsigned int uiHlsURLCount;
};

enum ZegoRoomRole
{
    Anchor = 1,
    Audience = 2,
};

class IRoomCallback
{
public:
    virtual ~IRoomCallback() = default;
    virtual void OnInitSDK(int nError) = 0;
    virtual void OnLoginRoom(int errorCode, const char* pszRoomID, const ZegoStreamInfo* pStreamInfo,
                             unsigned int streamCount) = 0;
    virtual void OnLogoutRoom(int errorCode, const char* pszRoomID) = 0;
    virtual void OnKickOut(int reason, const char* pszRoomID) = 0;
    virtual void OnDisconnect(int errorCode, const char* pszRoomID) = 0;
    virtual void OnReconnect(int /*errorCode*/, const char* /*pszRoomID*/) {}
    virtual void OnTempBroken(int /*errorCode*/, const char* /*pszRoomID*/) {}
    virtual void OnStreamUpdated(int /*type*/, const ZegoStreamInfo* /*pStreamInfo*/,
                                 unsigned int /*streamCount*/, const char* /*pszRoomID*/)
    {
    }
};

class ILivePublisherCallback
{
public:
    virtual ~ILivePublisherCallback() = default;
    virtual void OnPublishStateUpdate(int stateCode, const char* pszStreamID,
                                      const ZegoPublishingStreamInfo& oStreamInfo) = 0;
    virtual void OnPublishQualityUpdate(const char* pszStreamID, int quality, double videoFPS,
                                        double videoKBS) = 0;
    virtual void OnCaptureSoundLevel(const char* /*pszStreamID*/, float /*soundLevel*/) {}
};

class ILivePlayerCallback
{
public:
    virtual ~ILivePlayerCallback() = default;
    virtual void OnPlayStateUpdate(int /*stateCode*/, const char* /*pszStreamID*/) {}
    virtual void OnPlayQualityUpdate(const char* /*pszStreamID*/, int /*quality*/, double /*videoFPS*/,
                                     double /*videoKBS*/)
    {
    }
};

class IIMCallback
{
public:
    virtual ~IIMCallback() = default;
    virtual void OnUserUpdate(unsigned int /*userCount*/, const char* /*pszRoomID*/) {}
    virtual void OnRecvRoomMessage(const char* /*pszRoomID*/, const char* /*pszContent*/) {}
};

// Set-up, before InitSDK.
bool SetLogDir(const char* pszLogDir);
void SetVerbose(bool bVerbose);
void SetBusinessType(int nType);
void SetNetType(int nType);
void SetUseTestEnv(bool bTestEnv);
bool SetUser(const char* pszUserID, const char* pszUserName);
bool SetVideoCaptureFactory(AV::VideoCaptureFactory* factory, AV::PublishChannelIndex idx);
bool SetVideoFilterFactory(AV::VideoFilterFactory* factory, AV::PublishChannelIndex idx);
// Where the published RTP stream goes (host and UDP port); this engine's own addition.
bool SetMediaServer(const char* pszHost, int port);

// Callback registration. A null argument stops delivery before the call returns.
bool SetLivePublisherCallback(ILivePublisherCallback* pCB);
bool SetLivePlayerCallback(ILivePlayerCallback* pCB);
bool SetRoomCallback(IRoomCallback* pCB);
bool SetIMCallback(IIMCallback* pCB);
bool SetDeviceStateCallback(AV::IZegoDeviceStateCallback* pCB);

// Outcome through IRoomCallback::OnInitSDK.
bool InitSDK(unsigned int uiAppID, unsigned char* pBufAppSignature, int nSignatureSize);
bool UnInitSDK();

bool EnableCamera(bool bEnable, AV::PublishChannelIndex idx);
bool SetVideoDevice(const char* pszDeviceID, AV::PublishChannelIndex idx);
bool EnableDTX(bool bEnable);
bool EnableAux(bool bEnable);
bool EnableNoiseSuppress(bool bEnable);
bool SetAudioChannelCount(int count);
void SetLatencyMode(AV::ZegoAVAPILatencyMode mode);
void SetPlayVolume(int volume, const char* pszStreamID);
bool SetRoomConfig(bool audienceCreateRoom, bool userStateUpdate);

// Outcomes through IRoomCallback::OnLoginRoom and OnLogoutRoom.
bool LoginRoom(const char* pszRoomID, int role, const char* pszRoomName);
bool LogoutRoom();

// Outcome through ILivePublisherCallback::OnPublishStateUpdate (0 = publishing).
bool StartPublishing(const char* pszTitle, const char* pszStreamID, int flag, const char* pszParams);
// True when publishing stopped.
bool StopPublishing(int flag, const char* pszMsg, AV::PublishChannelIndex idx);

// Valid until FreeDeviceList, which also takes the list of a count of 0.
AV::DeviceInfo* GetAudioDeviceList(AV::AudioDeviceType deviceType, int& device_count);
void FreeDeviceList(AV::DeviceInfo* parrDeviceList);
bool SetAudioDevice(AV::AudioDeviceType deviceType, const char* pszDeviceID);
// 0 to 100, -1 on failure.
int GetMicDeviceVolume(const char* pszDeviceID);
void SetMicDeviceVolume(const char* pszDeviceID, int volume);
// The capture level, 0 to 100; never blocks.
float GetCaptureSoundLevel();
bool EnableMic(bool bEnable);
bool EnableAEC(bool bEnable);
bool EnableAGC(bool bEnable);
bool SetAudioBitrate(int bitrate);

} // namespace LIVEROOM

namespace AUDIODEVICE {
void EnableCaptureStereo(bool bEnable);
} // namespace AUDIODEVICE

namespace AUDIOPROCESSING {
bool EnableVirtualStereo(bool bEnable, int angle);
} // namespace AUDIOPROCESSING

} // namespace ZEGO
