/*
 * Each engine callback builds an Event and passes it to record, which stamps the thread and
 * nesting depth, runs the optional hook, then appends the event under the mutex and wakes all
 * waiters. The queries read the same list under the same mutex. The waits rescan the whole list
 * each time they wake, so an event that arrived before the wait began is found at once.
 */
#include "CallbackRecorder.h"

namespace {

// Count of record calls in progress on this thread; an event with depth above 1 was delivered
// while another callback on the same thread was still inside record.
thread_local int t_depth = 0;

std::string text(const char* value)
{
    // A null string from the engine is stored as empty.
    return value ? value : "";
}

} // namespace

std::vector<CallbackRecorder::Event> CallbackRecorder::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

size_t CallbackRecorder::count(Kind kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t total = 0;
    for (const Event& event : m_events)
        total += event.kind == kind;
    return total;
}

std::optional<CallbackRecorder::Event> CallbackRecorder::waitFor(Kind kind, std::chrono::milliseconds timeout,
                                                                 const Match& match)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<Event> found;
    // The predicate scans from the start, so it yields the earliest matching event; after a
    // timeout found stays empty.
    m_changed.wait_for(lock, timeout, [&] {
        for (const Event& event : m_events) {
            if (event.kind == kind && (!match || match(event))) {
                found = event;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<CallbackRecorder::Event> CallbackRecorder::waitForNth(Kind kind, size_t nth,
                                                                    std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<Event> found;
    m_changed.wait_for(lock, timeout, [&] {
        size_t seen = 0;
        for (const Event& event : m_events) {
            // seen counts only events of the asked kind, so nth 2 is the second DeviceChanged
            // however many other kinds lie between.
            if (event.kind == kind && ++seen == nth) {
                found = event;
                return true;
            }
        }
        return false;
    });
    return found;
}

void CallbackRecorder::setHook(std::function<void(const Event&)> hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // record copies the hook under the lock and calls the copy later, so a hook already running
    // keeps going even after it is replaced here.
    m_hook = std::move(hook);
}

void CallbackRecorder::record(Event event)
{
    ++t_depth;
    event.thread = std::this_thread::get_id();
    event.depth = t_depth;
    std::function<void(const Event&)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The copy is called after the lock is released, so the hook may call setHook or other
        // recorder methods without deadlocking on the non-recursive mutex.
        hook = m_hook;
    }
    // The hook runs before the event is visible, so whoever waited for it also sees what
    // the hook did.
    if (hook)
        hook(event);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    // Notified after the lock is released; each waiter retakes the mutex and rescans.
    m_changed.notify_all();
    --t_depth;
}

void CallbackRecorder::OnInitSDK(int nError)
{
    record({Kind::Init, nError});
}

void CallbackRecorder::OnLoginRoom(int errorCode, const char* pszRoomID,
                                   const ZEGO::LIVEROOM::ZegoStreamInfo*, unsigned int)
{
    record({Kind::Login, errorCode, text(pszRoomID)});
}

void CallbackRecorder::OnLogoutRoom(int errorCode, const char* pszRoomID)
{
    record({Kind::Logout, errorCode, text(pszRoomID)});
}

void CallbackRecorder::OnKickOut(int reason, const char* pszRoomID)
{
    record({Kind::KickOut, reason, text(pszRoomID)});
}

void CallbackRecorder::OnDisconnect(int errorCode, const char* pszRoomID)
{
    record({Kind::Disconnect, errorCode, text(pszRoomID)});
}

void CallbackRecorder::OnPublishStateUpdate(int stateCode, const char* pszStreamID,
                                            const ZEGO::LIVEROOM::ZegoPublishingStreamInfo&)
{
    record({Kind::PublishState, stateCode, text(pszStreamID)});
}

void CallbackRecorder::OnPublishQualityUpdate(const char* pszStreamID, int quality, double, double videoKBS)
{
    Event event{Kind::PublishQuality, quality, text(pszStreamID)};
    event.kbps = videoKBS;
    record(event);
}

void CallbackRecorder::OnAudioDeviceChanged(ZEGO::AV::AudioDeviceType deviceType,
                                            ZEGO::AV::DeviceInfo* deviceInfo, ZEGO::AV::DeviceState state)
{
    Event event{Kind::DeviceChanged, deviceType};
    if (deviceInfo) {
        // With a null deviceInfo the id and name stay empty; the device type is kept in code.
        event.text = deviceInfo->szDeviceId;
        event.name = deviceInfo->szDeviceName;
    }
    event.state = state;
    record(event);
}

// Video device changes are not recorded.
void CallbackRecorder::OnVideoDeviceChanged(ZEGO::AV::DeviceInfo*, ZEGO::AV::DeviceState) {}

void CallbackRecorder::OnDeviceError(const char* deviceName, int errorCode)
{
    Event event{Kind::DeviceError, errorCode};
    event.name = text(deviceName);
    record(event);
}
