#pragma once

#include "LiveRoom.h"
#include "VeskManager.h"

#include <optional>

class QZegoAVSignal;

// The one global holder of the media engine's state, the media bridge and the session
// manager. Its methods are the main window's media operations, each a thin wrapper over
// the engine with this program's fixed values. Everything runs on the GUI thread; the
// engine's callbacks go to the bridge, never here.
class AppContext
{
public:
    static void create();
    static AppContext* instance();
    // Only valid between create() and destroy().
    static VeskManager* manager();
    static QZegoAVSignal* avSignal();
    static void destroy();

    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    // Always true; whether the engine came up arrives as the bridge's sigInitSDK.
    bool InitSDK();
    void UnInitSDK();

    bool LoginRoom(const char* roomId, const char* userId, const char* userName);
    bool LogoutRoom();
    bool StartPublishing(const char* streamId);
    bool StopPublishing();

    // The input devices; hand the array back to FreeDeviceList, also for a count of 0.
    ZEGO::AV::DeviceInfo* GetAudioDeviceList(int& count);
    void FreeDeviceList(ZEGO::AV::DeviceInfo* list);
    bool SetAudioDevice(const char* deviceId);
    int GetMicDeviceVolume(const char* deviceId);
    void SetMicDeviceVolume(const char* deviceId, int volume);
    int GetCaptureSoundLevel();

    void EnableMic(bool on);
    bool EnableAEC(bool on);
    bool EnableAGC(bool on);
    bool SetAudioBitrate(int bitsPerSecond);
    void SetLatencyMode(int mode);

private:
    AppContext();
    ~AppContext();

    void initEngineOnce();
    void applyAudioDefaults();

    bool sdkInitialized = false;
    QZegoAVSignal* bridge = nullptr;
    // Held by value but built after the bridge and torn down before the engine: the
    // optional lets the destructor order the three.
    std::optional<VeskManager> sessionManager;
};
