#pragma once

#include "DeviceProvider.h"

#include <map>

namespace liveroom {

// The system's capture devices through a GStreamer device monitor. Monitor (loopback)
// sources of playback devices are left out, so the default is always a real input.
class SystemDeviceProvider : public DeviceProvider
{
public:
    SystemDeviceProvider() = default;
    ~SystemDeviceProvider() override;

    bool start(Listener* listener) override;
    void stop() override;
    std::vector<AudioDevice> devices() const override;
    GstElement* createSource(const std::string& id) override;

private:
    static gboolean onBusMessage(GstBus* bus, GstMessage* message, gpointer self);
    void handleDeviceMessage(GstMessage* message);
    bool remember(GstDevice* device, AudioDevice& listed);
    bool forget(GstDevice* device, AudioDevice& listed);

    GstDeviceMonitor* m_monitor = nullptr;
    guint m_busWatch = 0;
    Listener* m_listener = nullptr;
    std::vector<AudioDevice> m_order;
    std::map<std::string, GstDevice*> m_devices;
};

} // namespace liveroom
