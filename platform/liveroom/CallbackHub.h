#pragma once

#include "LiveRoom.h"

#include <mutex>

namespace liveroom {

// The registered callback interfaces. Delivery holds the interface's lock while it calls
// out, and a setter takes the same lock, so once a setter returns no call through the
// interface it replaced is still running or will start. The lock is recursive so a
// callback may replace its own interface.
class CallbackHub
{
public:
    static CallbackHub& instance();

    void setRoom(ZEGO::LIVEROOM::IRoomCallback* callback);
    void setPublisher(ZEGO::LIVEROOM::ILivePublisherCallback* callback);
    void setPlayer(ZEGO::LIVEROOM::ILivePlayerCallback* callback);
    void setIm(ZEGO::LIVEROOM::IIMCallback* callback);
    void setDeviceState(ZEGO::AV::IZegoDeviceStateCallback* callback);

    template <typename Call> void withRoom(Call call)
    {
        std::lock_guard<std::recursive_mutex> lock(m_roomMutex);
        if (m_room)
            call(*m_room);
    }

    template <typename Call> void withPublisher(Call call)
    {
        std::lock_guard<std::recursive_mutex> lock(m_publisherMutex);
        if (m_publisher)
            call(*m_publisher);
    }

    template <typename Call> void withDeviceState(Call call)
    {
        std::lock_guard<std::recursive_mutex> lock(m_deviceMutex);
        if (m_device)
            call(*m_device);
    }

private:
    CallbackHub() = default;

    std::recursive_mutex m_roomMutex;
    ZEGO::LIVEROOM::IRoomCallback* m_room = nullptr;
    std::recursive_mutex m_publisherMutex;
    ZEGO::LIVEROOM::ILivePublisherCallback* m_publisher = nullptr;
    std::recursive_mutex m_playerMutex;
    ZEGO::LIVEROOM::ILivePlayerCallback* m_player = nullptr;
    std::recursive_mutex m_imMutex;
    ZEGO::LIVEROOM::IIMCallback* m_im = nullptr;
    std::recursive_mutex m_deviceMutex;
    ZEGO::AV::IZegoDeviceStateCallback* m_device = nullptr;
};

} // namespace liveroom
