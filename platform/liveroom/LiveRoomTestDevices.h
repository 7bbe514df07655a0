#pragma once

// Test capture devices for machines without a sound card. When the environment variable
// LIVEROOM_DEVICE_PROVIDER is "test" at InitSDK, the engine lists these devices instead
// of the system's; each captures a sine tone. Adding or removing one while the engine
// runs is reported through IZegoDeviceStateCallback like a device plugged in or pulled.
// Devices may be added before InitSDK; they stay until removed.

namespace ZEGO {
namespace LIVEROOM {
namespace TESTDEVICES {

const char* const kProviderVariable = "LIVEROOM_DEVICE_PROVIDER";
const char* const kProviderTest = "test";

// False for a null or empty id, an id already present, or a frequency that is not
// positive. The amplitude is clamped to 0..1 (1 is full scale).
bool AddTestInputDevice(const char* pszDeviceID, const char* pszDeviceName, double frequencyHz,
                        double amplitude);
// False when no device has that id.
bool RemoveTestInputDevice(const char* pszDeviceID);
// The device's running capture fails with a read error, as a broken device would; the
// device stays listed. False when no device has that id.
bool FailTestInputDevice(const char* pszDeviceID);
// Removes every test device, each reported as removed.
void ClearTestInputDevices();

} // namespace TESTDEVICES
} // namespace LIVEROOM
} // namespace ZEGO
