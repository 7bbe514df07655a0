#pragma once

// Test capture devices for machines without a sound card. When the environment variable
// LIVEROOM_DEVICE_PROVIDER is "test" at InitSDK, the engine lists these devices instead
// of the system's; each captures a sine tone. Adding or removing one while the engine
// runs is reported through IZegoDeviceStateCallback like a device plugged in or pulled.
// Devices may be added before InitSDK; they stay until removed.
//
// Without code: when LIVEROOM_TEST_DEVICES is set as well, InitSDK adds the devices it
// names, "id=name:frequency[:amplitude]" entries separated by ";", for example
// "tone-a=Tone A:440;tone-b=Tone B:660:0.2". The id is 1 to 64 of A-Z a-z 0-9 . _ -, the
// name has no ":" or ";", the frequency is in Hz (above 0, at most 20000), the amplitude
// 0 to 1 (default 0.5). A malformed entry is ignored and logged in the engine log; an id
// that is already present keeps its device.

namespace ZEGO {
namespace LIVEROOM {
namespace TESTDEVICES {

const char* const kProviderVariable = "LIVEROOM_DEVICE_PROVIDER";
const char* const kProviderTest = "test";
const char* const kDevicesVariable = "LIVEROOM_TEST_DEVICES";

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
