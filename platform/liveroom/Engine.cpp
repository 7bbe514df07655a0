/*
 * Runs a single-room audio publisher on its own loop thread and reports outcomes through callbacks
 * delivered on a separate dispatcher thread. Most public calls run their work synchronously on the
 * loop through onLoop, which refuses work once finalise() has run. Login resolves the media server
 * asynchronously and drops late answers by generation number. Publishing builds a PublishPipeline,
 * which a 100 ms tick moves from starting to live and then reports on. Device-list changes arrive
 * from the provider's listener.
 */
#include "Engine.h"

#include "CallbackHub.h"
#include "EngineLog.h"
#include "ErrorCodes.h"
#include "LiveRoomTestDevices.h"
#include "SystemDeviceProvider.h"
#include "TestDeviceProvider.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace liveroom {

namespace {

// The tick moves a stream from Starting to Live and samples quality, so both are detected at most
// about 100 ms late.
constexpr guint kTickMs = 100;
// A stream that has sent no packet 10 s after it started fails with kPublishNoData.
constexpr gint64 kStartTimeoutUs = 10 * G_USEC_PER_SEC;
constexpr gint64 kQualityIntervalUs = 3 * G_USEC_PER_SEC;
constexpr int kDefaultVolume = 100;
// Any bytes sent during a quality interval count as excellent; none count as bad.
constexpr int kQualityExcellent = 0;
constexpr int kQualityBad = 3;

// initialise() checks each of these. A missing one is logged and turns the init result into
// kInitMissingElements, but startup still goes on.
const char* const kRequiredElements[] = {
    "audiotestsrc",    "audioconvert", "audioresample", "capsfilter", "volume",  "webrtcdsp",
    "webrtcechoprobe", "level",        "opusenc",       "rtpopuspay", "udpsink", "fakesink",
};

void copyText(char* target, size_t size, const std::string& text)
{
    // snprintf truncates to size - 1 characters and terminates the text, so an over-long id or
    // name is cut rather than overrunning the fixed field. The "%s" format keeps a '%' in the text
    // from being read as a directive.
    std::snprintf(target, size, "%s", text.c_str());
}

bool useTestDevices()
{
    // Test devices are used only when the variable is set and equals the test value exactly;
    // otherwise the system provider is used.
    const char* provider = std::getenv(ZEGO::LIVEROOM::TESTDEVICES::kProviderVariable);
    return provider && std::strcmp(provider, ZEGO::LIVEROOM::TESTDEVICES::kProviderTest) == 0;
}

} // namespace

// Travels through the asynchronous lookup. onResolved owns and frees it, and its generation lets
// finishLogin drop an answer to a login that was cancelled or superseded.
struct Engine::LoginRequest
{
    Engine* engine;
    unsigned generation;
};

Engine::Engine(CallbackHub& hub) : m_hub(hub) {}

Engine::~Engine()
{
    shutdown();
}

void Engine::start()
{
    // Returns at once; the init result arrives later through OnInitSDK.
    m_loop.post([this] { initialise(); });
}

void Engine::shutdown()
{
    // finalise() runs as the loop's last work before the dispatcher stops. Reports posted by the
    // loop are therefore still delivered, and nothing can post to an already stopped dispatcher.
    m_loop.stop([this] { finalise(); });
    m_dispatcher.stop();
}

bool Engine::isOwnThread() const
{
    return m_loop.isCurrentThread() || m_dispatcher.isCurrentThread();
}

bool Engine::onLoop(const std::function<void()>& task)
{
    // ran stays false once the engine has finished, so calls after shutdown report failure instead
    // of touching torn-down state. Tasks capture locals by reference, so each must finish before
    // onLoop returns.
    bool ran = false;
    m_loop.runSync([&] {
        if (m_finished)
            return;
        task();
        ran = true;
    });
    return ran;
}

void Engine::initialise()
{
    int code = errors::kOk;
    for (const char* element : kRequiredElements) {
        GstElementFactory* factory = gst_element_factory_find(element);
        if (!factory) {
            logError(std::string("GStreamer element missing: ") + element);
            code = errors::kInitMissingElements;
            // The loop continues so that every missing element is logged, not just the first.
            continue;
        }
        gst_object_unref(factory);
    }
    m_provider = makeProvider();
    m_provider->start(this);
    // The snapshot replaces whatever the listener added during start(). onDeviceAdded skips known
    // ids, so later reports of the same device do not double it.
    m_devices = m_provider->devices();
    for (const AudioDevice& device : m_devices)
        logInfo("capture device \"" + device.name + "\" id " + device.id);
    m_tick = g_timeout_source_new(kTickMs);
    g_source_set_callback(m_tick, onTick, this, nullptr);
    // Attached to the loop's context, so tick() runs on the loop thread. The source is kept so
    // finalise() can destroy it.
    g_source_attach(m_tick, m_loop.context());
    reportInit(code);
}

void Engine::finalise()
{
    // Cancels the lookup, drops the stream, stops the tick and the provider, then sets m_finished.
    // After that onLoop refuses work, and deferred losses and late lookup answers return early.
    cancelLogin();
    teardownStream();
    if (m_tick) {
        g_source_destroy(m_tick);
        g_source_unref(m_tick);
        m_tick = nullptr;
    }
    if (m_provider)
        m_provider->stop();
    m_finished = true;
}

std::unique_ptr<DeviceProvider> Engine::makeProvider()
{
    if (useTestDevices()) {
        logInfo("using test capture devices");
        return std::make_unique<TestDeviceProvider>(m_loop);
    }
    return std::make_unique<SystemDeviceProvider>();
}

bool Engine::login(const std::string& roomId, const RoomUser& user, const MediaServer& server)
{
    return onLoop([&] { beginLogin(roomId, user, server); });
}

void Engine::beginLogin(const std::string& roomId, const RoomUser& user, const MediaServer& server)
{
    // Bumping the generation makes any earlier lookup's answer be ignored.
    cancelLogin();
    // The stream survives only a fresh login to the same room.
    if (roomId != m_roomId && m_stream) {
        logInfo("leaving room " + m_roomId + " for " + roomId);
        teardownStream();
    }
    m_roomId = roomId;
    m_inRoom = false;
    const unsigned generation = ++m_loginGeneration;
    logInfo("login room " + roomId + " as " + user.id + " to " + server.host + ":" +
            std::to_string(server.port));
    // A rejected login has already cleared m_inRoom. It still returns true from login(), because
    // only the kLoginUnusable report carries the outcome.
    if (user.id.empty() || server.host.empty() || server.port <= 0) {
        logError("login needs a user and a media server");
        reportLogin(errors::kLoginUnusable, roomId);
        return;
    }
    m_serverPort = server.port;
    if (g_hostname_is_ip_address(server.host.c_str())) {
        // A literal address skips the lookup. The result still reaches the caller only through the
        // dispatcher, never from inside login().
        finishLogin(generation, errors::kOk, server.host);
        return;
    }
    // Kept so cancelLogin() can stop the lookup. GIO calls onResolved even then, with a
    // cancellation error, so the heap request is always freed.
    m_resolving = g_cancellable_new();
    GResolver* resolver = g_resolver_get_default();
    g_resolver_lookup_by_name_async(resolver, server.host.c_str(), m_resolving, onResolved,
                                    new LoginRequest{this, generation});
    g_object_unref(resolver);
}

void Engine::onResolved(GObject* resolver, GAsyncResult* result, gpointer data)
{
    // Taking ownership first frees the request on every return path.
    std::unique_ptr<LoginRequest> request(static_cast<LoginRequest*>(data));
    GError* error = nullptr;
    GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(resolver), result, &error);
    // IPv4 first: a media server named "localhost" usually listens there.
    GInetAddress* chosen = addresses ? G_INET_ADDRESS(addresses->data) : nullptr;
    for (GList* item = addresses; item; item = item->next) {
        if (g_inet_address_get_family(G_INET_ADDRESS(item->data)) == G_SOCKET_FAMILY_IPV4) {
            chosen = G_INET_ADDRESS(item->data);
            break;
        }
    }
    std::string address;
    if (chosen) {
        gchar* text = g_inet_address_to_string(chosen);
        address = text;
        g_free(text);
    }
    g_resolver_free_addresses(addresses);
    if (error)
        logError(std::string("media server lookup failed: ") + error->message);
    // g_error_matches is false for a null error. A cancelled lookup reports nothing, because
    // whoever cancelled it owns the outcome.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    if (cancelled)
        return;
    // A failed lookup leaves the address empty and is reported as kLoginResolveFailed.
    request->engine->finishLogin(request->generation,
                                 address.empty() ? errors::kLoginResolveFailed : errors::kOk, address);
}

void Engine::finishLogin(unsigned generation, int code, const std::string& address)
{
    // A mismatch means a newer login or a cancel came first; m_finished means the engine is shut
    // down.
    if (generation != m_loginGeneration || m_finished)
        return;
    g_clear_object(&m_resolving);
    if (code == errors::kOk) {
        m_inRoom = true;
        m_serverAddress = address;
        logInfo("logged in to room " + m_roomId + ", media server " + address);
    }
    reportLogin(code, m_roomId);
}

void Engine::cancelLogin()
{
    // The generation is bumped even with no lookup pending, so an answer already in flight is also
    // dropped.
    ++m_loginGeneration;
    if (m_resolving) {
        g_cancellable_cancel(m_resolving);
        g_clear_object(&m_resolving);
    }
}

bool Engine::logout()
{
    return onLoop([&] {
        // A lookup still in flight counts as being in the room, so logging out mid-login reports
        // kOk rather than kNotInRoom.
        const bool wasIn = m_inRoom || m_resolving;
        cancelLogin();
        teardownStream();
        m_inRoom = false;
        logInfo("logout room " + m_roomId);
        reportLogout(wasIn ? errors::kOk : errors::kNotInRoom, m_roomId);
    });
}

bool Engine::startPublishing(const std::string& streamId)
{
    // true only means the request passed its checks. Whether the stream actually started is
    // reported later through OnPublishStateUpdate.
    bool accepted = false;
    onLoop([&] {
        if (!m_inRoom || streamId.empty()) {
            logError("publishing needs a room login and a stream id");
            return;
        }
        accepted = true;
        beginPublishing(streamId);
    });
    return accepted;
}

void Engine::beginPublishing(const std::string& streamId)
{
    // Only one stream exists at a time; starting again replaces any running stream.
    teardownStream();
    m_streamId = streamId;
    const std::string device = captureDeviceId();
    logInfo("start publishing " + streamId + " from \"" + device + "\" to " + m_serverAddress + ":" +
            std::to_string(m_serverPort));
    if (device.empty()) {
        reportPublishState(errors::kPublishNoDevice, streamId);
        return;
    }
    // The cast picks Engine's PublishPipeline::Listener base. The pipeline starts at the stored
    // volume of the chosen device.
    auto stream = std::make_unique<PublishPipeline>(static_cast<PublishPipeline::Listener&>(*this),
                                                    m_settings, volumeOf(device));
    std::string error;
    if (!stream->start(m_provider->createSource(device), m_serverAddress, m_serverPort, error)) {
        logError("publishing failed: " + error);
        reportPublishState(errors::kPublishPipelineFailed, streamId);
        return;
    }
    // State is set only after start() succeeds. The serial bump makes deferred losses from earlier
    // streams stale.
    m_stream = std::move(stream);
    ++m_streamSerial;
    m_streamDevice = device;
    m_state = PublishState::Starting;
    m_startedAt = g_get_monotonic_time();
}

bool Engine::stopPublishing()
{
    bool stopped = false;
    onLoop([&] {
        // Stopping sends no publish-state report; the return value is the only answer.
        stopped = m_stream != nullptr;
        if (stopped)
            logInfo("stop publishing " + m_streamId);
        teardownStream();
    });
    return stopped;
}

// No report is made here; each caller reports in its own terms.
void Engine::teardownStream()
{
    m_stream.reset();
    m_state = PublishState::Idle;
    m_streamDevice.clear();
    m_level = 0.0f;
}

void Engine::failStarting(int code, const std::string& reason)
{
    logError("publishing " + m_streamId + " failed: " + reason);
    teardownStream();
    reportPublishState(code, m_streamId);
}

void Engine::loseStream(bool captureSide, const std::string& reason)
{
    // A loss during Starting is a start failure: kPublishNoDevice from capture,
    // kPublishPipelineFailed otherwise. Once live, the room is left and capture loss is reported
    // as OnDisconnect, a pipeline fault as OnKickOut.
    if (m_state == PublishState::Starting) {
        failStarting(captureSide ? errors::kPublishNoDevice : errors::kPublishPipelineFailed, reason);
        return;
    }
    logError("stream " + m_streamId + " lost: " + reason);
    teardownStream();
    m_inRoom = false;
    if (captureSide)
        reportDisconnect(errors::kDisconnectCaptureLost, m_roomId);
    else
        reportKickOut(errors::kKickOutStreamFault, m_roomId);
}

// Bus handlers run inside the stream's own watch, which the teardown removes; the loss
// is handled on the next turn of the loop instead.
void Engine::deferStreamLoss(bool captureSide, const std::string& reason)
{
    const unsigned serial = m_streamSerial;
    m_loop.post([this, serial, captureSide, reason] {
        // If the stream was torn down or replaced before this runs, the serial or null check drops
        // the stale loss.
        if (m_finished || !m_stream || serial != m_streamSerial)
            return;
        if (captureSide) {
            const AudioDevice* device = findDevice(m_streamDevice);
            reportDeviceError(device ? device->name : m_streamDevice, errors::kDeviceFailed);
        }
        loseStream(captureSide, reason);
    });
}

gboolean Engine::onTick(gpointer self)
{
    static_cast<Engine*>(self)->tick();
    // The tick keeps firing until finalise() destroys its source.
    return G_SOURCE_CONTINUE;
}

void Engine::tick()
{
    if (!m_stream)
        return;
    const gint64 now = g_get_monotonic_time();
    if (m_state == PublishState::Starting) {
        // The first packet sent marks the stream live, reports kOk and sets the baseline for
        // quality sampling.
        if (m_stream->packetsSent() > 0) {
            m_state = PublishState::Live;
            m_lastQualityAt = now;
            m_lastBytes = m_stream->bytesSent();
            logInfo("publishing " + m_streamId);
            reportPublishState(errors::kOk, m_streamId);
        } else if (now - m_startedAt > kStartTimeoutUs) {
            failStarting(errors::kPublishNoData, "no audio within the start time");
        }
        return;
    }
    // Quality is sampled at most once per 3 s interval, measured from the last sample.
    if (now - m_lastQualityAt < kQualityIntervalUs)
        return;
    const std::uint64_t bytes = m_stream->bytesSent();
    const double seconds = static_cast<double>(now - m_lastQualityAt) / G_USEC_PER_SEC;
    // Example: 36000 bytes over 3.0 s gives 36000 * 8 / 1000 / 3 = 96 kbps.
    const double kbps = static_cast<double>(bytes - m_lastBytes) * 8.0 / 1000.0 / seconds;
    m_lastQualityAt = now;
    m_lastBytes = bytes;
    reportQuality(m_streamId, kbps > 0.0 ? kQualityExcellent : kQualityBad, kbps);
}

std::vector<AudioDevice> Engine::devices()
{
    std::vector<AudioDevice> result;
    // The list is copied on the loop, then returned on the caller's thread.
    onLoop([&] { result = m_devices; });
    return result;
}

bool Engine::selectDevice(const std::string& id)
{
    bool selected = false;
    onLoop([&] {
        if (!findDevice(id))
            return;
        selected = true;
        m_selected = id;
        logInfo("capture device " + id);
        // With no stream, or when the stream already uses this device, the choice is only
        // remembered.
        if (!m_stream || m_streamDevice == id)
            return;
        m_streamDevice = id;
        m_stream->setGain(volumeOf(id));
        // A failed switch loses the stream as a capture-side fault.
        if (!m_stream->replaceSource(m_provider->createSource(id)))
            loseStream(true, "cannot switch to capture device " + id);
    });
    return selected;
}

int Engine::deviceVolume(const std::string& id)
{
    // -1 marks an unknown id; a known device with no stored volume gives 100.
    int volume = -1;
    onLoop([&] {
        if (findDevice(id))
            volume = volumeOf(id);
    });
    return volume;
}

void Engine::setDeviceVolume(const std::string& id, int volume)
{
    onLoop([&] {
        if (!findDevice(id))
            return;
        // Example: 150 is stored as 100 and -5 as 0. The volume is kept per id, so it also applies
        // to a later stream.
        m_volumes[id] = std::clamp(volume, 0, 100);
        if (m_stream && m_streamDevice == id)
            m_stream->setGain(m_volumes[id]);
    });
}

bool Engine::changeSettings(const std::function<bool(AudioSettings&)>& change)
{
    bool changed = false;
    onLoop([&] {
        // change() reports whether it modified anything. Only then is a live stream updated, while
        // the next stream always starts from m_settings.
        changed = change(m_settings);
        if (changed && m_stream)
            m_stream->apply(m_settings);
    });
    return changed;
}

const AudioDevice* Engine::findDevice(const std::string& id) const
{
    const auto it = std::find_if(m_devices.begin(), m_devices.end(),
                                 [&](const AudioDevice& device) { return device.id == id; });
    // The pointer is into m_devices and becomes invalid after any push_back or erase.
    return it == m_devices.end() ? nullptr : &*it;
}

// The chosen device while it exists, otherwise the first one listed.
std::string Engine::captureDeviceId() const
{
    if (findDevice(m_selected))
        return m_selected;
    return m_devices.empty() ? std::string() : m_devices.front().id;
}

int Engine::volumeOf(const std::string& id) const
{
    const auto it = m_volumes.find(id);
    return it == m_volumes.end() ? kDefaultVolume : it->second;
}

void Engine::onDeviceAdded(const AudioDevice& device)
{
    // Duplicate reports of a known id are ignored.
    if (findDevice(device.id))
        return;
    logInfo("capture device added: \"" + device.name + "\" id " + device.id);
    m_devices.push_back(device);
    reportDevice(device, ZEGO::AV::Device_Added);
}

void Engine::onDeviceRemoved(const AudioDevice& device)
{
    const auto it = std::find_if(m_devices.begin(), m_devices.end(),
                                 [&](const AudioDevice& known) { return known.id == device.id; });
    if (it == m_devices.end())
        return;
    // The device is copied before erase, which invalidates it.
    const AudioDevice removed = *it;
    m_devices.erase(it);
    logInfo("capture device removed: \"" + removed.name + "\" id " + removed.id);
    reportDevice(removed, ZEGO::AV::Device_Deleted);
    // Clearing the choice makes captureDeviceId() fall back to the first listed device.
    if (m_selected == removed.id)
        m_selected.clear();
    if (m_stream && m_streamDevice == removed.id) {
        reportDeviceError(removed.name, errors::kDeviceGone);
        // This is a provider listener call, not a bus handler, so the stream is lost at once
        // rather than deferred.
        loseStream(true, "capture device removed");
    }
}

void Engine::onLevel(float level)
{
    // The level is reset to 0 on teardown.
    m_level = level;
}

void Engine::onCaptureFailed(const std::string& reason)
{
    deferStreamLoss(true, reason);
}

void Engine::onStreamFailed(const std::string& reason)
{
    deferStreamLoss(false, reason);
}

void Engine::toRoom(std::function<void(ZEGO::LIVEROOM::IRoomCallback&)> call)
{
    // Reports run on the dispatcher thread in posting order, under the hub's lock for that
    // interface. Everything is captured by value, because the report may run after the engine's
    // state has changed.
    m_dispatcher.post([this, call = std::move(call)] { m_hub.withRoom(call); });
}

void Engine::toPublisher(std::function<void(ZEGO::LIVEROOM::ILivePublisherCallback&)> call)
{
    m_dispatcher.post([this, call = std::move(call)] { m_hub.withPublisher(call); });
}

void Engine::toDeviceState(std::function<void(ZEGO::AV::IZegoDeviceStateCallback&)> call)
{
    m_dispatcher.post([this, call = std::move(call)] { m_hub.withDeviceState(call); });
}

void Engine::reportInit(int code)
{
    logInfo("init result " + std::to_string(code));
    toRoom([code](ZEGO::LIVEROOM::IRoomCallback& cb) { cb.OnInitSDK(code); });
}

void Engine::reportLogin(int code, const std::string& roomId)
{
    logInfo("login result " + std::to_string(code) + " room " + roomId);
    toRoom([code, roomId](ZEGO::LIVEROOM::IRoomCallback& cb) {
        // roomId is captured by copy, so its c_str() stays valid for the whole callback.
        cb.OnLoginRoom(code, roomId.c_str(), nullptr, 0);
    });
}

void Engine::reportLogout(int code, const std::string& roomId)
{
    logInfo("logout result " + std::to_string(code) + " room " + roomId);
    toRoom([code, roomId](ZEGO::LIVEROOM::IRoomCallback& cb) { cb.OnLogoutRoom(code, roomId.c_str()); });
}

void Engine::reportDisconnect(int code, const std::string& roomId)
{
    logInfo("disconnected " + std::to_string(code) + " room " + roomId);
    toRoom([code, roomId](ZEGO::LIVEROOM::IRoomCallback& cb) { cb.OnDisconnect(code, roomId.c_str()); });
}

void Engine::reportKickOut(int reason, const std::string& roomId)
{
    logInfo("kicked out " + std::to_string(reason) + " room " + roomId);
    toRoom([reason, roomId](ZEGO::LIVEROOM::IRoomCallback& cb) { cb.OnKickOut(reason, roomId.c_str()); });
}

void Engine::reportPublishState(int code, const std::string& streamId)
{
    logInfo("publish state " + std::to_string(code) + " stream " + streamId);
    toPublisher([code, streamId](ZEGO::LIVEROOM::ILivePublisherCallback& cb) {
        // Zero-initialised; no stream details are filled in.
        ZEGO::LIVEROOM::ZegoPublishingStreamInfo info{};
        cb.OnPublishStateUpdate(code, streamId.c_str(), info);
    });
}

void Engine::reportQuality(const std::string& streamId, int quality, double kbps)
{
    logDebug("stream " + streamId + " quality " + std::to_string(quality) + " kbps " + std::to_string(kbps));
    toPublisher([streamId, quality, kbps](ZEGO::LIVEROOM::ILivePublisherCallback& cb) {
        cb.OnPublishQualityUpdate(streamId.c_str(), quality, 0.0, kbps);
    });
}

void Engine::reportDevice(const AudioDevice& device, ZEGO::AV::DeviceState state)
{
    toDeviceState([device, state](ZEGO::AV::IZegoDeviceStateCallback& cb) {
        ZEGO::AV::DeviceInfo info{};
        // Both fields are truncated to their fixed size by copyText.
        copyText(info.szDeviceId, sizeof info.szDeviceId, device.id);
        copyText(info.szDeviceName, sizeof info.szDeviceName, device.name);
        cb.OnAudioDeviceChanged(ZEGO::AV::AudioDevice_Input, &info, state);
    });
}

void Engine::reportDeviceError(const std::string& name, int code)
{
    logError("device error " + std::to_string(code) + ": " + name);
    toDeviceState(
        [name, code](ZEGO::AV::IZegoDeviceStateCallback& cb) { cb.OnDeviceError(name.c_str(), code); });
}

} // namespace liveroom
