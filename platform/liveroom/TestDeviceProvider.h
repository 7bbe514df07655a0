#pragma once

#include "DeviceProvider.h"

#include <map>

namespace liveroom {

class EventLoop;

// Devices from the test registry; each source is a live sine tone.
class TestDeviceProvider : public DeviceProvider
{
public:
    explicit TestDeviceProvider(EventLoop& loop);
    ~TestDeviceProvider() override;

    bool start(Listener* listener) override;
    void stop() override;
    std::vector<AudioDevice> devices() const override;
    GstElement* createSource(const std::string& id) override;

private:
    void failSources(const std::string& id);
    static void onSourceGone(gpointer self, GObject* source);

    EventLoop& m_loop;
    Listener* m_listener = nullptr;
    // Live sources by device, so a device failure can reach them.
    std::multimap<std::string, GstElement*> m_sources;
};

} // namespace liveroom
