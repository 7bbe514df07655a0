/*
 * Implements the public C-style API on top of one shared Engine plus process-wide settings that
 * survive init and uninit. User and media server details are stored under the state mutex and
 * copied out when LoginRoom runs; callbacks go to the callback registry and log settings to the
 * log. InitSDK creates and starts the engine; UnInitSDK detaches it under the lock and shuts it
 * down outside it. Calls that need the engine first take their own shared pointer, which keeps the
 * object alive during a concurrent UnInitSDK, and return a failure value when there is no engine.
 */
#include "LiveRoom.h"

#include "CallbackHub.h"
#include "Engine.h"
#include "EngineLog.h"

#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

using liveroom::CallbackHub;
using liveroom::Engine;
using liveroom::logInfo;

namespace {

// What the caller set up, kept across InitSDK and UnInitSDK.
struct ApiState
{
    std::mutex mutex;
    // Empty from UnInitSDK until the next InitSDK.
    std::shared_ptr<Engine> engine;
    liveroom::RoomUser user;
    liveroom::MediaServer server;
};

ApiState& api()
{
    // A running engine uses the callback registry and the log until it stops. Making
    // both first means they are destroyed after it, should the process exit while live.
    static ApiState& state = [&]() -> ApiState& {
        CallbackHub::instance();
        liveroom::EngineLog::instance();
        static ApiState created;
        return created;
    }();
    return state;
}

std::shared_ptr<Engine> engine()
{
    std::lock_guard<std::mutex> lock(api().mutex);
    // A copy taken under the lock; callers use it unlocked, so an engine call waiting on the
    // engine thread does not hold up other API calls.
    return api().engine;
}

std::string text(const char* value)
{
    // Null C strings become empty strings; e.g. a null stream id reaches startPublishing as "".
    return value ? value : "";
}

std::string onOff(bool on)
{
    return on ? "on" : "off";
}

bool changeSettings(const std::string& what, const std::function<bool(liveroom::AudioSettings&)>& change)
{
    const auto running = engine();
    // Without an engine nothing is stored and false is returned; a refusal is logged, e.g.
    // SetAudioChannelCount(3) logs "channels 3 refused".
    const bool changed = running && running->changeSettings(change);
    logInfo(what + (changed ? "" : " refused"));
    return changed;
}

} // namespace

namespace ZEGO {
namespace LIVEROOM {

bool SetLogDir(const char* pszLogDir)
{
    // A null or empty path fails, since setDirectory refuses an empty directory.
    return liveroom::EngineLog::instance().setDirectory(text(pszLogDir));
}

void SetVerbose(bool bVerbose)
{
    liveroom::EngineLog::instance().setVerbose(bVerbose);
}

// Business, network type and test environment select vendor services this engine does
// not have; they are only logged.
void SetBusinessType(int nType)
{
    logInfo("business type " + std::to_string(nType));
}

void SetNetType(int nType)
{
    logInfo("net type " + std::to_string(nType));
}

void SetUseTestEnv(bool bTestEnv)
{
    logInfo("test environment " + onOff(bTestEnv));
}

bool SetUser(const char* pszUserID, const char* pszUserName)
{
    std::lock_guard<std::mutex> lock(api().mutex);
    // Only stored; the engine sees it at the next LoginRoom, which copies it.
    api().user = {text(pszUserID), text(pszUserName)};
    return true;
}

// Video is not supported: clearing a factory succeeds, installing one does not.
bool SetVideoCaptureFactory(AV::VideoCaptureFactory* factory, AV::PublishChannelIndex)
{
    return factory == nullptr;
}

bool SetVideoFilterFactory(AV::VideoFilterFactory* factory, AV::PublishChannelIndex)
{
    return factory == nullptr;
}

bool SetMediaServer(const char* pszHost, int port)
{
    // The port must be 1 to 65535; e.g. 0 or 70000 is refused and the previous server stays.
    if (!pszHost || !*pszHost || port <= 0 || port > 65535)
        return false;
    std::lock_guard<std::mutex> lock(api().mutex);
    api().server = {pszHost, port};
    logInfo("media server " + api().server.host + ":" + std::to_string(port));
    return true;
}

bool SetLivePublisherCallback(ILivePublisherCallback* pCB)
{
    // Goes to the registry the engine reports through, so it can be set before InitSDK as well as
    // after; success is always reported.
    CallbackHub::instance().setPublisher(pCB);
    return true;
}

bool SetLivePlayerCallback(ILivePlayerCallback* pCB)
{
    CallbackHub::instance().setPlayer(pCB);
    return true;
}

bool SetRoomCallback(IRoomCallback* pCB)
{
    CallbackHub::instance().setRoom(pCB);
    return true;
}

bool SetIMCallback(IIMCallback* pCB)
{
    CallbackHub::instance().setIm(pCB);
    return true;
}

bool SetDeviceStateCallback(AV::IZegoDeviceStateCallback* pCB)
{
    CallbackHub::instance().setDeviceState(pCB);
    return true;
}

bool InitSDK(unsigned int uiAppID, unsigned char*, int)
{
    // The first GStreamer init may scan plugins; no lock is held meanwhile.
    GError* error = nullptr;
    // gst_init_check may be called again after a first success, so a second InitSDK still reaches
    // the already-initialised check below.
    if (!gst_init_check(nullptr, nullptr, &error)) {
        liveroom::logError(std::string("GStreamer init failed: ") + (error ? error->message : "?"));
        g_clear_error(&error);
        return false;
    }
    std::lock_guard<std::mutex> lock(api().mutex);
    // One engine at a time; a second InitSDK returns false and leaves the running one untouched.
    if (api().engine) {
        logInfo("init refused: already initialised");
        return false;
    }
    logInfo("init, app " + std::to_string(uiAppID));
    api().engine = std::make_shared<Engine>(CallbackHub::instance());
    // start only begins the work; OnInitSDK reports the outcome later, so true here means an
    // engine was created.
    api().engine->start();
    return true;
}

// Refused from inside a callback: the engine cannot join the thread it runs on.
bool UnInitSDK()
{
    std::shared_ptr<Engine> stopping;
    {
        std::lock_guard<std::mutex> lock(api().mutex);
        if (!api().engine || api().engine->isOwnThread())
            return false;
        // Moving it out under the lock makes later calls see no engine at once, while the slower
        // shutdown runs unlocked.
        stopping = std::move(api().engine);
    }
    logInfo("uninit");
    // Calls already holding their own pointer keep the object alive until they return; it is freed
    // when the last pointer goes.
    stopping->shutdown();
    return true;
}

bool EnableCamera(bool bEnable, AV::PublishChannelIndex)
{
    // Only turning the camera off succeeds.
    return !bEnable;
}

bool SetVideoDevice(const char* pszDeviceID, AV::PublishChannelIndex)
{
    // Only a null device id succeeds.
    return pszDeviceID == nullptr;
}

bool EnableDTX(bool bEnable)
{
    return changeSettings("DTX " + onOff(bEnable), [bEnable](liveroom::AudioSettings& settings) {
        settings.dtx = bEnable;
        return true;
    });
}

// No auxiliary (mixed-in) audio in this engine.
bool EnableAux(bool bEnable)
{
    return !bEnable;
}

bool EnableNoiseSuppress(bool bEnable)
{
    return changeSettings("noise suppression " + onOff(bEnable),
                          [bEnable](liveroom::AudioSettings& settings) {
                              settings.noiseSuppress = bEnable;
                              return true;
                          });
}

bool SetAudioChannelCount(int count)
{
    return changeSettings("channels " + std::to_string(count), [count](liveroom::AudioSettings& settings) {
        if (count != 1 && count != 2)
            return false;
        settings.channelCount = count;
        return true;
    });
}

void SetLatencyMode(AV::ZegoAVAPILatencyMode mode)
{
    // The result is only logged, as this function returns nothing.
    changeSettings("latency mode " + std::to_string(mode), [mode](liveroom::AudioSettings& settings) {
        if (!liveroom::AudioSettings::validLatencyMode(mode))
            return false;
        settings.latencyMode = mode;
        return true;
    });
}

// Nothing is played back.
void SetPlayVolume(int, const char*) {}

bool SetRoomConfig(bool audienceCreateRoom, bool userStateUpdate)
{
    logInfo("room config " + onOff(audienceCreateRoom) + " " + onOff(userStateUpdate));
    return true;
}

bool LoginRoom(const char* pszRoomID, int role, const char*)
{
    const auto running = engine();
    // A null or empty room id fails without reaching the engine.
    if (!running || !pszRoomID || !*pszRoomID)
        return false;
    liveroom::RoomUser user;
    liveroom::MediaServer server;
    {
        std::lock_guard<std::mutex> lock(api().mutex);
        user = api().user;
        server = api().server;
    }
    logInfo("login role " + std::to_string(role));
    return running->login(pszRoomID, user, server);
}

bool LogoutRoom()
{
    const auto running = engine();
    return running && running->logout();
}

bool StartPublishing(const char*, const char* pszStreamID, int, const char*)
{
    const auto running = engine();
    return running && running->startPublishing(text(pszStreamID));
}

bool StopPublishing(int, const char*, AV::PublishChannelIndex idx)
{
    const auto running = engine();
    // Only the main channel can be stopped; any other index returns false without reaching the
    // engine.
    return idx == AV::PUBLISH_CHN_MAIN && running && running->stopPublishing();
}

AV::DeviceInfo* GetAudioDeviceList(AV::AudioDeviceType deviceType, int& device_count)
{
    device_count = 0;
    const auto running = engine();
    // Only input devices are listed; an output query or an empty list gives null with a count of
    // 0.
    if (!running || deviceType != AV::AudioDevice_Input)
        return nullptr;
    const std::vector<liveroom::AudioDevice> devices = running->devices();
    if (devices.empty())
        return nullptr;
    // The trailing () zeroes every field; snprintf cuts ids and names longer than the fixed fields
    // and always terminates them.
    auto* list = new AV::DeviceInfo[devices.size()]();
    for (size_t i = 0; i < devices.size(); ++i) {
        std::snprintf(list[i].szDeviceId, sizeof list[i].szDeviceId, "%s", devices[i].id.c_str());
        std::snprintf(list[i].szDeviceName, sizeof list[i].szDeviceName, "%s", devices[i].name.c_str());
    }
    device_count = static_cast<int>(devices.size());
    return list;
}

void FreeDeviceList(AV::DeviceInfo* parrDeviceList)
{
    // Lists from GetAudioDeviceList come from new[], so they must be released here; delete[] on
    // null does nothing.
    delete[] parrDeviceList;
}

bool SetAudioDevice(AV::AudioDeviceType deviceType, const char* pszDeviceID)
{
    const auto running = engine();
    // Short-circuiting keeps a null id from reaching the engine; only input devices can be
    // selected.
    return running && deviceType == AV::AudioDevice_Input && pszDeviceID &&
           running->selectDevice(pszDeviceID);
}

int GetMicDeviceVolume(const char* pszDeviceID)
{
    const auto running = engine();
    // -1 when there is no engine or no id; otherwise the engine's value is passed through.
    return running && pszDeviceID ? running->deviceVolume(pszDeviceID) : -1;
}

void SetMicDeviceVolume(const char* pszDeviceID, int volume)
{
    const auto running = engine();
    if (running && pszDeviceID)
        running->setDeviceVolume(pszDeviceID, volume);
}

float GetCaptureSoundLevel()
{
    const auto running = engine();
    // Reads the atomic level the engine keeps, with no round trip to the engine thread; 0 when not
    // initialised.
    return running ? running->captureLevel() : 0.0f;
}

bool EnableMic(bool bEnable)
{
    return changeSettings("microphone " + onOff(bEnable), [bEnable](liveroom::AudioSettings& settings) {
        settings.micEnabled = bEnable;
        return true;
    });
}

bool EnableAEC(bool bEnable)
{
    return changeSettings("echo cancellation " + onOff(bEnable),
                          [bEnable](liveroom::AudioSettings& settings) {
                              settings.echoCancel = bEnable;
                              return true;
                          });
}

bool EnableAGC(bool bEnable)
{
    return changeSettings("gain control " + onOff(bEnable), [bEnable](liveroom::AudioSettings& settings) {
        settings.gainControl = bEnable;
        return true;
    });
}

bool SetAudioBitrate(int bitrate)
{
    return changeSettings("bitrate " + std::to_string(bitrate), [bitrate](liveroom::AudioSettings& settings) {
        // Out-of-range bitrates return before touching the settings.
        if (bitrate < liveroom::AudioSettings::kMinBitrate || bitrate > liveroom::AudioSettings::kMaxBitrate)
            return false;
        settings.bitrate = bitrate;
        return true;
    });
}

} // namespace LIVEROOM

namespace AUDIODEVICE {

void EnableCaptureStereo(bool bEnable)
{
    // The result is only logged, as this function returns nothing.
    changeSettings("stereo capture " + onOff(bEnable), [bEnable](liveroom::AudioSettings& settings) {
        settings.captureStereo = bEnable;
        return true;
    });
}

} // namespace AUDIODEVICE

namespace AUDIOPROCESSING {

// Virtual stereo is not offered; turning it off is all that succeeds.
bool EnableVirtualStereo(bool bEnable, int)
{
    return !bEnable;
}

} // namespace AUDIOPROCESSING

} // namespace ZEGO
