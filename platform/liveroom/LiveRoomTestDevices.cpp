/*
 * Turns the public test-device calls into calls on the shared TestDeviceRegistry instance,
 * rejecting null ids before they reach it. Adding, removing, failing and clearing all go through
 * that one instance.
 */
#include "LiveRoomTestDevices.h"

#include "TestDeviceRegistry.h"

#include <algorithm>

namespace ZEGO {
namespace LIVEROOM {
namespace TESTDEVICES {

bool AddTestInputDevice(const char* pszDeviceID, const char* pszDeviceName, double frequencyHz,
                        double amplitude)
{
    // Written as !(frequencyHz > 0.0) so that a NaN frequency, which compares false, is rejected
    // too.
    if (!pszDeviceID || !*pszDeviceID || !(frequencyHz > 0.0))
        return false;
    liveroom::TestDevice device;
    device.id = pszDeviceID;
    // A null name falls back to the id, which is known to be non-empty here.
    device.name = pszDeviceName ? pszDeviceName : pszDeviceID;
    device.frequency = frequencyHz;
    device.amplitude = std::clamp(amplitude, 0.0, 1.0);
    return liveroom::TestDeviceRegistry::instance().add(device);
}

bool RemoveTestInputDevice(const char* pszDeviceID)
{
    return pszDeviceID && liveroom::TestDeviceRegistry::instance().remove(pszDeviceID);
}

bool FailTestInputDevice(const char* pszDeviceID)
{
    return pszDeviceID && liveroom::TestDeviceRegistry::instance().fail(pszDeviceID);
}

void ClearTestInputDevices()
{
    liveroom::TestDeviceRegistry::instance().clear();
}

} // namespace TESTDEVICES
} // namespace LIVEROOM
} // namespace ZEGO
