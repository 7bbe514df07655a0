#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace liveroom {

struct TestDevice
{
    std::string id;
    std::string name;
    double frequency = 440.0;
    double amplitude = 0.5;
};

// The process-wide list of test devices. One listener (the running test provider) hears
// of every change; it is called with the registry locked and must not call back in.
class TestDeviceRegistry
{
public:
    enum class Change
    {
        Added,
        Removed,
        Failed,
    };
    using Listener = std::function<void(const TestDevice& device, Change change)>;

    static TestDeviceRegistry& instance();

    bool add(const TestDevice& device);
    bool remove(const std::string& id);
    bool fail(const std::string& id);
    void clear();
    std::vector<TestDevice> devices() const;
    bool find(const std::string& id, TestDevice& device) const;
    void setListener(Listener listener);

private:
    TestDeviceRegistry() = default;

    mutable std::mutex m_mutex;
    std::vector<TestDevice> m_devices;
    Listener m_listener;
};

} // namespace liveroom
