#pragma once

#include "AudioDevice.h"

#include <gst/gst.h>

#include <string>
#include <vector>

namespace liveroom {

// Where capture devices come from: the system, or test tones. Every method and every
// listener call runs on the engine thread.
class DeviceProvider
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void onDeviceAdded(const AudioDevice& device) = 0;
        virtual void onDeviceRemoved(const AudioDevice& device) = 0;
    };

    virtual ~DeviceProvider() = default;
    virtual bool start(Listener* listener) = 0;
    virtual void stop() = 0;
    virtual std::vector<AudioDevice> devices() const = 0;
    // A new, floating source element for the device, or null when it is gone.
    virtual GstElement* createSource(const std::string& id) = 0;
};

} // namespace liveroom
