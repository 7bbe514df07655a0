#pragma once

#include "DeviceProvider.h"

#include <map>
#include <string>

namespace liveroom {

// The system's capture devices through a GStreamer device monitor. Monitor sources of
// playback devices are left out, and loopback inputs are listed last, so the first
// device (the one taken by default) is always a real input, the system's default first.
class SystemDeviceProvider : public DeviceProvider
{
public:
    // Where a device goes in the first listing: lower comes first.
    enum Preference
    {
        SystemDefault = 0,
        OtherInput = 1,
        Loopback = 2,
    };

    SystemDeviceProvider() = default;
    ~SystemDeviceProvider() override;

    // From the device's properties and display name; either may be missing.
    static Preference preference(const GstStructure* properties, const std::string& displayName);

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
    std::map<std::string, Preference> m_preferences;
    std::map<std::string, GstDevice*> m_devices;
};

} // namespace liveroom
