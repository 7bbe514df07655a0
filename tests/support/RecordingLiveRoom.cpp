/*
 * Fakes the engine's functions. Each one formats its arguments into a call string, appends it to a
 * process-wide singleton's list, runs any hook scripted for that name, then answers with a
 * scripted value. Tests script results, mic volume, sound level and devices through the singleton,
 * drive the code under test, then read calls(). Registering a callback interface stores its
 * pointer, so a test can fetch it and fire it, for example from runOnEngineThread. One mutex
 * guards all state; hooks run outside it, so they may call engine functions again.
 */
#include "RecordingLiveRoom.h"

#include <QByteArray>

#include <thread>

using Lock = std::lock_guard<std::mutex>;

RecordingLiveRoom& RecordingLiveRoom::instance()
{
    // A function-local static, built on first use and shared by every test in the program, so a
    // test starts clean only after reset().
    static RecordingLiveRoom fake;
    return fake;
}

void RecordingLiveRoom::reset()
{
    Lock lock(m_mutex);
    m_calls.clear();
    m_results.clear();
    m_afterCall.clear();
    // Back to the declared initial value, so unscripted bool functions answer true again.
    m_defaultResult = true;
    m_micVolume = 0;
    m_soundLevel = 0;
    m_devices.clear();
    m_room = nullptr;
    m_publisher = nullptr;
    m_player = nullptr;
    m_im = nullptr;
    m_device = nullptr;
}

QStringList RecordingLiveRoom::calls() const
{
    Lock lock(m_mutex);
    // Returns a copy taken under the lock, so a test can read it while another thread keeps
    // recording.
    return m_calls;
}

void RecordingLiveRoom::clearCalls()
{
    Lock lock(m_mutex);
    m_calls.clear();
}

void RecordingLiveRoom::record(const QString& call)
{
    Lock lock(m_mutex);
    m_calls.append(call);
}

void RecordingLiveRoom::setDefaultResult(bool value)
{
    Lock lock(m_mutex);
    m_defaultResult = value;
}

void RecordingLiveRoom::setResult(const QString& function, bool value)
{
    Lock lock(m_mutex);
    // Scripts by function name alone, not by arguments, so every call of that function gets this
    // value; a second script for the same name replaces the first.
    m_results.insert(function, value);
}

bool RecordingLiveRoom::result(const QString& function) const
{
    Lock lock(m_mutex);
    // Falls back to m_defaultResult for names never scripted. For example, after
    // setDefaultResult(false) and setResult("LoginRoom", true), LoginRoom answers true and
    // LogoutRoom answers false.
    return m_results.value(function, m_defaultResult);
}

void RecordingLiveRoom::setMicVolume(int volume)
{
    Lock lock(m_mutex);
    m_micVolume = volume;
}

int RecordingLiveRoom::micVolume() const
{
    Lock lock(m_mutex);
    return m_micVolume;
}

void RecordingLiveRoom::setAfterCall(const QString& function, std::function<void()> hook)
{
    Lock lock(m_mutex);
    // One hook per function name; a later hook for the same name replaces the earlier one.
    m_afterCall.insert(function, std::move(hook));
}

void RecordingLiveRoom::afterCall(const QString& function)
{
    std::function<void()> hook;
    {
        Lock lock(m_mutex);
        // value() copies the hook, or gives an empty one when none is set, so the lock can be
        // released before the hook runs.
        hook = m_afterCall.value(function);
    }
    // Outside the lock: the hook may call back into the engine.
    if (hook)
        hook();
}

void RecordingLiveRoom::setSoundLevel(float level)
{
    Lock lock(m_mutex);
    m_soundLevel = level;
}

float RecordingLiveRoom::soundLevel() const
{
    Lock lock(m_mutex);
    return m_soundLevel;
}

void RecordingLiveRoom::setDevices(const std::vector<ZEGO::AV::DeviceInfo>& devices)
{
    Lock lock(m_mutex);
    m_devices = devices;
}

// The pointer refers into m_devices, so a later setDevices or reset may invalidate it; the count
// and pointer are taken under the same lock.
ZEGO::AV::DeviceInfo* RecordingLiveRoom::devices(int& count)
{
    Lock lock(m_mutex);
    count = static_cast<int>(m_devices.size());
    return m_devices.data();
}

// Generates a locked setter and getter for one callback pointer, so the five callback interfaces
// share one pattern.
#define VESK_CALLBACK_ACCESSORS(Type, setter, getter, member)                                                \
    void RecordingLiveRoom::setter(Type* callback)                                                           \
    {                                                                                                        \
        Lock lock(m_mutex);                                                                                  \
        member = callback;                                                                                   \
    }                                                                                                        \
    Type* RecordingLiveRoom::getter() const                                                                  \
    {                                                                                                        \
        Lock lock(m_mutex);                                                                                  \
        return member;                                                                                       \
    }

VESK_CALLBACK_ACCESSORS(ZEGO::LIVEROOM::IRoomCallback, setRoomCallback, roomCallback, m_room)
VESK_CALLBACK_ACCESSORS(ZEGO::LIVEROOM::ILivePublisherCallback, setPublisherCallback, publisherCallback,
                        m_publisher)
VESK_CALLBACK_ACCESSORS(ZEGO::LIVEROOM::ILivePlayerCallback, setPlayerCallback, playerCallback, m_player)
VESK_CALLBACK_ACCESSORS(ZEGO::LIVEROOM::IIMCallback, setIMCallback, imCallback, m_im)
VESK_CALLBACK_ACCESSORS(ZEGO::AV::IZegoDeviceStateCallback, setDeviceCallback, deviceCallback, m_device)

#undef VESK_CALLBACK_ACCESSORS

void RecordingLiveRoom::runOnEngineThread(const std::function<void()>& work)
{
    // A fresh thread each time, joined before returning: the work runs off the test's thread, as
    // engine callbacks do, yet is finished before the test goes on.
    std::thread engine(work);
    engine.join();
}

QString RecordingLiveRoom::ptr(const void* pointer)
{
    if (pointer == nullptr)
        return QStringLiteral("null");
    // Lower-case hex digits without padding; for example, a pointer with the value 255 reads
    // "0xff".
    return QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(pointer), 16);
}

QString RecordingLiveRoom::str(const char* text)
{
    if (text == nullptr)
        return QStringLiteral("null");
    // Text is read as UTF-8 and wrapped in double quotes, while null gives the bare word null, so
    // the two stay distinguishable in the call list.
    return QLatin1Char('"') + QString::fromUtf8(text) + QLatin1Char('"');
}

// The engine's functions, each recording itself.
namespace {

RecordingLiveRoom& fake()
{
    return RecordingLiveRoom::instance();
}

QString b(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString n(long long value)
{
    return QString::number(value);
}

QString s(const char* text)
{
    return RecordingLiveRoom::str(text);
}

QString p(const void* pointer)
{
    return RecordingLiveRoom::ptr(pointer);
}

// Joins the arguments with a comma and a space; for example, SetPlayVolume(80, "s1") records
// SetPlayVolume(80, "s1"). The hook runs after recording, so anything it triggers is listed after
// this call.
void call(const QString& name, const QStringList& args = {})
{
    fake().record(name + QLatin1Char('(') + args.join(QStringLiteral(", ")) + QLatin1Char(')'));
    fake().afterCall(name);
}

// The result is read after the hook has run, so a hook can call setResult to change the answer for
// this very call.
bool callBool(const QString& name, const QStringList& args = {})
{
    call(name, args);
    return fake().result(name);
}

} // namespace

namespace ZEGO {
namespace LIVEROOM {

bool SetLogDir(const char* pszLogDir)
{
    return callBool("SetLogDir", {s(pszLogDir)});
}

void SetVerbose(bool bVerbose)
{
    call("SetVerbose", {b(bVerbose)});
}

void SetBusinessType(int nType)
{
    call("SetBusinessType", {n(nType)});
}

void SetNetType(int nType)
{
    call("SetNetType", {n(nType)});
}

void SetUseTestEnv(bool bTestEnv)
{
    call("SetUseTestEnv", {b(bTestEnv)});
}

bool SetUser(const char* pszUserID, const char* pszUserName)
{
    return callBool("SetUser", {s(pszUserID), s(pszUserName)});
}

bool SetVideoCaptureFactory(AV::VideoCaptureFactory* factory, AV::PublishChannelIndex idx)
{
    return callBool("SetVideoCaptureFactory", {p(factory), n(idx)});
}

bool SetVideoFilterFactory(AV::VideoFilterFactory* factory, AV::PublishChannelIndex idx)
{
    return callBool("SetVideoFilterFactory", {p(factory), n(idx)});
}

bool SetMediaServer(const char* pszHost, int port)
{
    return callBool("SetMediaServer", {s(pszHost), n(port)});
}

bool SetLivePublisherCallback(ILivePublisherCallback* pCB)
{
    // The pointer is stored before the call is recorded and its hook runs, so a hook on this name
    // can already fetch and fire the callback.
    fake().setPublisherCallback(pCB);
    return callBool("SetLivePublisherCallback", {p(pCB)});
}

bool SetLivePlayerCallback(ILivePlayerCallback* pCB)
{
    fake().setPlayerCallback(pCB);
    return callBool("SetLivePlayerCallback", {p(pCB)});
}

bool SetRoomCallback(IRoomCallback* pCB)
{
    fake().setRoomCallback(pCB);
    return callBool("SetRoomCallback", {p(pCB)});
}

bool SetIMCallback(IIMCallback* pCB)
{
    fake().setIMCallback(pCB);
    return callBool("SetIMCallback", {p(pCB)});
}

bool SetDeviceStateCallback(AV::IZegoDeviceStateCallback* pCB)
{
    fake().setDeviceCallback(pCB);
    return callBool("SetDeviceStateCallback", {p(pCB)});
}

bool InitSDK(unsigned int uiAppID, unsigned char* pBufAppSignature, int nSignatureSize)
{
    // The signature is recorded as hex digits; for example, app ID 7 with the two bytes 0x0a and
    // 0x0b records InitSDK(7, 0a0b, 2).
    const QByteArray sign(reinterpret_cast<const char*>(pBufAppSignature), nSignatureSize);
    return callBool("InitSDK", {n(uiAppID), QString::fromLatin1(sign.toHex()), n(nSignatureSize)});
}

bool UnInitSDK()
{
    return callBool("UnInitSDK");
}

bool EnableCamera(bool bEnable, AV::PublishChannelIndex idx)
{
    return callBool("EnableCamera", {b(bEnable), n(idx)});
}

bool SetVideoDevice(const char* pszDeviceID, AV::PublishChannelIndex idx)
{
    return callBool("SetVideoDevice", {s(pszDeviceID), n(idx)});
}

bool EnableDTX(bool bEnable)
{
    return callBool("EnableDTX", {b(bEnable)});
}

bool EnableAux(bool bEnable)
{
    return callBool("EnableAux", {b(bEnable)});
}

bool EnableNoiseSuppress(bool bEnable)
{
    return callBool("EnableNoiseSuppress", {b(bEnable)});
}

bool SetAudioChannelCount(int count)
{
    return callBool("SetAudioChannelCount", {n(count)});
}

void SetLatencyMode(AV::ZegoAVAPILatencyMode mode)
{
    call("SetLatencyMode", {n(mode)});
}

void SetPlayVolume(int volume, const char* pszStreamID)
{
    call("SetPlayVolume", {n(volume), s(pszStreamID)});
}

bool SetRoomConfig(bool audienceCreateRoom, bool userStateUpdate)
{
    return callBool("SetRoomConfig", {b(audienceCreateRoom), b(userStateUpdate)});
}

bool LoginRoom(const char* pszRoomID, int role, const char* pszRoomName)
{
    return callBool("LoginRoom", {s(pszRoomID), n(role), s(pszRoomName)});
}

bool LogoutRoom()
{
    return callBool("LogoutRoom");
}

bool StartPublishing(const char* pszTitle, const char* pszStreamID, int flag, const char* pszParams)
{
    return callBool("StartPublishing", {s(pszTitle), s(pszStreamID), n(flag), s(pszParams)});
}

bool StopPublishing(int flag, const char* pszMsg, AV::PublishChannelIndex idx)
{
    return callBool("StopPublishing", {n(flag), s(pszMsg), n(idx)});
}

AV::DeviceInfo* GetAudioDeviceList(AV::AudioDeviceType deviceType, int& device_count)
{
    call("GetAudioDeviceList", {n(deviceType)});
    // Records the call, then hands out the scripted list. FreeDeviceList only records the pointer,
    // so the memory stays owned by the fake.
    return fake().devices(device_count);
}

void FreeDeviceList(AV::DeviceInfo* parrDeviceList)
{
    call("FreeDeviceList", {p(parrDeviceList)});
}

bool SetAudioDevice(AV::AudioDeviceType deviceType, const char* pszDeviceID)
{
    return callBool("SetAudioDevice", {n(deviceType), s(pszDeviceID)});
}

int GetMicDeviceVolume(const char* pszDeviceID)
{
    call("GetMicDeviceVolume", {s(pszDeviceID)});
    // Answers whatever setMicVolume scripted, 0 after reset.
    return fake().micVolume();
}

void SetMicDeviceVolume(const char* pszDeviceID, int volume)
{
    call("SetMicDeviceVolume", {s(pszDeviceID), n(volume)});
}

float GetCaptureSoundLevel()
{
    call("GetCaptureSoundLevel");
    // Answers whatever setSoundLevel scripted, 0 after reset.
    return fake().soundLevel();
}

bool EnableMic(bool bEnable)
{
    return callBool("EnableMic", {b(bEnable)});
}

bool EnableAEC(bool bEnable)
{
    return callBool("EnableAEC", {b(bEnable)});
}

bool EnableAGC(bool bEnable)
{
    return callBool("EnableAGC", {b(bEnable)});
}

bool SetAudioBitrate(int bitrate)
{
    return callBool("SetAudioBitrate", {n(bitrate)});
}

} // namespace LIVEROOM

namespace AUDIODEVICE {

void EnableCaptureStereo(bool bEnable)
{
    call("EnableCaptureStereo", {b(bEnable)});
}

} // namespace AUDIODEVICE

namespace AUDIOPROCESSING {

bool EnableVirtualStereo(bool bEnable, int angle)
{
    return callBool("EnableVirtualStereo", {b(bEnable), n(angle)});
}

} // namespace AUDIOPROCESSING
} // namespace ZEGO
