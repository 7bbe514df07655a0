/*
 * Holds the process-wide callback interfaces. Each setter swaps one pointer under that interface's
 * own lock, the same lock the with* helpers hold while delivering. Once a setter returns, the
 * replaced interface receives nothing more.
 */
#include "CallbackHub.h"

namespace liveroom {

CallbackHub& CallbackHub::instance()
{
    // A function-local static is built once, on the first call, even when several threads make
    // that call at the same time.
    static CallbackHub hub;
    return hub;
}

void CallbackHub::setRoom(ZEGO::LIVEROOM::IRoomCallback* callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_roomMutex);
    m_room = callback;
}

void CallbackHub::setPublisher(ZEGO::LIVEROOM::ILivePublisherCallback* callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_publisherMutex);
    m_publisher = callback;
}

// The player and IM interfaces are kept but this engine has nothing to tell them.
void CallbackHub::setPlayer(ZEGO::LIVEROOM::ILivePlayerCallback* callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_playerMutex);
    m_player = callback;
}

void CallbackHub::setIm(ZEGO::LIVEROOM::IIMCallback* callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_imMutex);
    m_im = callback;
}

void CallbackHub::setDeviceState(ZEGO::AV::IZegoDeviceStateCallback* callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_deviceMutex);
    m_device = callback;
}

} // namespace liveroom
