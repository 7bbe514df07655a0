/*
 * Declares the recorder the live-room tests register as callback interface with the engine. Each
 * callback of the three interfaces turns its arguments into an Event; tests then read the recorded
 * list, count a kind, or block in waitFor or waitForNth until a matching event has arrived. A hook
 * lets a test act inside a callback.
 */
#pragma once

#include "LiveRoom.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Records every callback of the room, publisher and device-state interfaces with the
// thread it came on and how deeply it was nested in another callback.
class CallbackRecorder : public ZEGO::LIVEROOM::IRoomCallback,
                         public ZEGO::LIVEROOM::ILivePublisherCallback,
                         public ZEGO::AV::IZegoDeviceStateCallback
{
public:
    // One value per recorded callback; OnVideoDeviceChanged has none because it records nothing.
    enum class Kind
    {
        Init,
        Login,
        Logout,
        KickOut,
        Disconnect,
        PublishState,
        PublishQuality,
        DeviceChanged,
        DeviceError,
    };

    // Fields a kind does not fill stay at their defaults: code holds the error, state, quality,
    // reason or device type, text the room, stream or device id.
    struct Event
    {
        Event(Kind kind, int code = 0, std::string text = {}) : kind(kind), code(code), text(std::move(text))
        {
        }

        Kind kind;
        int code = 0;
        std::string text;
        std::string name;
        int state = 0;
        double kbps = 0.0;
        // thread and depth are filled in by record, not by the callback that builds the event.
        std::thread::id thread;
        int depth = 0;
    };

    using Match = std::function<bool(const Event&)>;

    std::vector<Event> events() const;
    size_t count(Kind kind) const;
    // Returns the earliest recorded event of the kind that match accepts, an empty match accepting
    // any, or nothing once the timeout has passed.
    std::optional<Event> waitFor(Kind kind, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                 const Match& match = {});
    // The nth (from 1) callback of a kind, once it has arrived.
    std::optional<Event> waitForNth(Kind kind, size_t nth,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Runs inside every callback, before it is recorded and its waiters wake.
    void setHook(std::function<void(const Event&)> hook);

    void OnInitSDK(int nError) override;
    void OnLoginRoom(int errorCode, const char* pszRoomID, const ZEGO::LIVEROOM::ZegoStreamInfo* pStreamInfo,
                     unsigned int streamCount) override;
    void OnLogoutRoom(int errorCode, const char* pszRoomID) override;
    void OnKickOut(int reason, const char* pszRoomID) override;
    void OnDisconnect(int errorCode, const char* pszRoomID) override;
    void OnPublishStateUpdate(int stateCode, const char* pszStreamID,
                              const ZEGO::LIVEROOM::ZegoPublishingStreamInfo& oStreamInfo) override;
    void OnPublishQualityUpdate(const char* pszStreamID, int quality, double videoFPS,
                                double videoKBS) override;
    void OnAudioDeviceChanged(ZEGO::AV::AudioDeviceType deviceType, ZEGO::AV::DeviceInfo* deviceInfo,
                              ZEGO::AV::DeviceState state) override;
    void OnVideoDeviceChanged(ZEGO::AV::DeviceInfo* deviceInfo, ZEGO::AV::DeviceState state) override;
    void OnDeviceError(const char* deviceName, int errorCode) override;

private:
    void record(Event event);

    // Mutable so the const queries can lock it.
    mutable std::mutex m_mutex;
    // Notified after each recorded event.
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::function<void(const Event&)> m_hook;
};
