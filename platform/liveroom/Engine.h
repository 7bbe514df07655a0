#pragma once

#include "AudioDevice.h"
#include "AudioSettings.h"
#include "DeviceProvider.h"
#include "Dispatcher.h"
#include "EventLoop.h"
#include "LiveRoom.h"
#include "PublishPipeline.h"

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace liveroom {

class CallbackHub;

struct RoomUser
{
    std::string id;
    std::string name;
};

struct MediaServer
{
    std::string host;
    int port = 0;
};

// One initialised engine: devices, room state and the published stream. All state lives
// on the engine thread; the public calls run their work there and wait for it. Results
// and events go out through the dispatcher thread, never from the calling thread.
class Engine : private DeviceProvider::Listener, private PublishPipeline::Listener
{
public:
    explicit Engine(CallbackHub& hub);
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The outcome arrives through OnInitSDK.
    void start();
    // Stops the stream and the device watch, delivers what is queued and joins both threads.
    void shutdown();
    bool isOwnThread() const;

    bool login(const std::string& roomId, const RoomUser& user, const MediaServer& server);
    bool logout();
    bool startPublishing(const std::string& streamId);
    bool stopPublishing();

    std::vector<AudioDevice> devices();
    bool selectDevice(const std::string& id);
    int deviceVolume(const std::string& id);
    void setDeviceVolume(const std::string& id, int volume);
    float captureLevel() const { return m_level.load(); }
    // Applies a settings change (live when a stream runs); false when the change refuses.
    bool changeSettings(const std::function<bool(AudioSettings&)>& change);

private:
    enum class PublishState
    {
        Idle,
        Starting,
        Live,
    };

    struct LoginRequest;

    bool onLoop(const std::function<void()>& task);
    void initialise();
    void finalise();
    std::unique_ptr<DeviceProvider> makeProvider();

    void beginLogin(const std::string& roomId, const RoomUser& user, const MediaServer& server);
    void finishLogin(unsigned generation, int code, const std::string& address);
    void cancelLogin();
    static void onResolved(GObject* resolver, GAsyncResult* result, gpointer request);

    void beginPublishing(const std::string& streamId);
    void teardownStream();
    void failStarting(int code, const std::string& reason);
    void loseStream(bool captureSide, const std::string& reason);
    void deferStreamLoss(bool captureSide, const std::string& reason);
    void tick();
    static gboolean onTick(gpointer self);
    const AudioDevice* findDevice(const std::string& id) const;
    std::string captureDeviceId() const;
    int volumeOf(const std::string& id) const;

    void onDeviceAdded(const AudioDevice& device) override;
    void onDeviceRemoved(const AudioDevice& device) override;
    void onLevel(float level) override;
    void onCaptureFailed(const std::string& reason) override;
    void onStreamFailed(const std::string& reason) override;

    // Each report is delivered on the dispatcher's thread to the interface registered then.
    void toRoom(std::function<void(ZEGO::LIVEROOM::IRoomCallback&)> call);
    void toPublisher(std::function<void(ZEGO::LIVEROOM::ILivePublisherCallback&)> call);
    void toDeviceState(std::function<void(ZEGO::AV::IZegoDeviceStateCallback&)> call);
    void reportInit(int code);
    void reportLogin(int code, const std::string& roomId);
    void reportLogout(int code, const std::string& roomId);
    void reportDisconnect(int code, const std::string& roomId);
    void reportKickOut(int reason, const std::string& roomId);
    void reportPublishState(int code, const std::string& streamId);
    void reportQuality(const std::string& streamId, int quality, double kbps);
    void reportDevice(const AudioDevice& device, ZEGO::AV::DeviceState state);
    void reportDeviceError(const std::string& name, int code);

    CallbackHub& m_hub;
    Dispatcher m_dispatcher;
    EventLoop m_loop;
    bool m_finished = false;

    std::unique_ptr<DeviceProvider> m_provider;
    std::vector<AudioDevice> m_devices;
    std::map<std::string, int> m_volumes;
    std::string m_selected;
    AudioSettings m_settings;
    GSource* m_tick = nullptr;

    std::string m_roomId;
    bool m_inRoom = false;
    unsigned m_loginGeneration = 0;
    GCancellable* m_resolving = nullptr;
    std::string m_serverAddress;
    int m_serverPort = 0;

    std::unique_ptr<PublishPipeline> m_stream;
    unsigned m_streamSerial = 0;
    std::string m_streamId;
    std::string m_streamDevice;
    PublishState m_state = PublishState::Idle;
    gint64 m_startedAt = 0;
    gint64 m_lastQualityAt = 0;
    std::uint64_t m_lastBytes = 0;
    std::atomic<float> m_level{0.0f};
};

} // namespace liveroom
