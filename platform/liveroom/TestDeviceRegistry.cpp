/*
 * A mutex-guarded list of test devices, unique by id, that calls its one listener on each add,
 * remove, clear and fail while the lock is held; devices and find hand out copies.
 */
#include "TestDeviceRegistry.h"

#include <algorithm>

namespace liveroom {

TestDeviceRegistry& TestDeviceRegistry::instance()
{
    // A function-local static, built once on first use; C++ makes its initialization thread-safe.
    static TestDeviceRegistry registry;
    return registry;
}

bool TestDeviceRegistry::add(const TestDevice& device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto same = [&](const TestDevice& known) { return known.id == device.id; };
    if (std::any_of(m_devices.begin(), m_devices.end(), same))
        return false;
    m_devices.push_back(device);
    if (m_listener)
        m_listener(device, Change::Added);
    return true;
}

bool TestDeviceRegistry::remove(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find_if(m_devices.begin(), m_devices.end(),
                                 [&](const TestDevice& known) { return known.id == id; });
    if (it == m_devices.end())
        return false;
    // Copied before erase invalidates the iterator, so the listener gets a valid device.
    const TestDevice removed = *it;
    m_devices.erase(it);
    if (m_listener)
        m_listener(removed, Change::Removed);
    return true;
}

void TestDeviceRegistry::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reports Removed for each device in list order before the list is emptied; with no listener
    // set, it only empties the list.
    for (const TestDevice& device : m_devices) {
        if (m_listener)
            m_listener(device, Change::Removed);
    }
    m_devices.clear();
}

bool TestDeviceRegistry::fail(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A failure leaves the list unchanged; only the listener acts on it.
    for (const TestDevice& device : m_devices) {
        if (device.id == id) {
            if (m_listener)
                m_listener(device, Change::Failed);
            return true;
        }
    }
    return false;
}

std::vector<TestDevice> TestDeviceRegistry::devices() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices;
}

bool TestDeviceRegistry::find(const std::string& id, TestDevice& device) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const TestDevice& known : m_devices) {
        if (known.id == id) {
            device = known;
            return true;
        }
    }
    return false;
}

void TestDeviceRegistry::setListener(Listener listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Swapped under the lock, so a change being reported finishes with the old listener.
    m_listener = std::move(listener);
}

} // namespace liveroom
