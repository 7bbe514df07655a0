/*
 * Owns the one process-wide context: create() builds it once, the static accessors read it, and
 * destroy() tears it down. The constructor makes the bridge and then the session manager. InitSDK
 * points the engine's callbacks at that bridge and starts the engine, and the destructor undoes
 * these steps in reverse. The other methods pass straight to the engine with this program's fixed
 * channel, device type and role, so callers supply only ids, names and levels.
 */
#include "AppContext.h"

#include "DeploySettings.h"
#include "QZegoAVSignal.h"
#include "TempRoot.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>

#include <algorithm>
#include <cmath>

using namespace ZEGO;

namespace {

// Null before create() and after destroy(); the static accessors dereference it without a check.
AppContext* g_context = nullptr;

// The length the engine is told to read from the app sign buffer.
const int kAppSignLength = 32;

// The engine writes its own logs beside ours, where the feedback upload collects them.
QByteArray engineLogDir()
{
    return QDir::toNativeSeparators(TempRoot::filePath(QStringLiteral("veskpublishlogs/ZegoLog"))).toUtf8();
}

} // namespace

void AppContext::create()
{
    // A second create() keeps the existing context.
    if (g_context == nullptr)
        g_context = new AppContext;
}

AppContext* AppContext::instance()
{
    return g_context;
}

VeskManager* AppContext::manager()
{
    // The optional is filled in the constructor and emptied only in the destructor, so this
    // dereference holds between create() and destroy().
    return &*g_context->sessionManager;
}

QZegoAVSignal* AppContext::avSignal()
{
    return g_context->bridge;
}

void AppContext::destroy()
{
    AppContext* context = g_context;
    // Cleared before the delete, so instance() already returns null while the destructor runs, and
    // a second destroy() deletes nothing.
    g_context = nullptr;
    delete context;
}

AppContext::AppContext() : bridge(new QZegoAVSignal)
{
    sessionManager.emplace();
}

AppContext::~AppContext()
{
    // The session goes first (its connection thread is joined), then the engine stops
    // calling the bridge, and only then may the bridge go.
    sessionManager.reset();
    UnInitSDK();
    delete bridge;
}

bool AppContext::InitSDK()
{
    // The engine is set up and started only on the first call; the audio defaults below are
    // applied again on every call.
    if (!sdkInitialized)
        initEngineOnce();
    applyAudioDefaults();
    // A failed start is reported later through sigInitSDK; this stays true either way.
    sdkInitialized = true;
    return true;
}

void AppContext::initEngineOnce()
{
    qDebug() << "SDK Init";
    // The temporary UTF-8 buffer lives until the end of this statement, which is as long as the
    // call needs the path.
    LIVEROOM::SetLogDir(engineLogDir().constData());
    LIVEROOM::SetVerbose(true);
    LIVEROOM::SetBusinessType(2);
    LIVEROOM::SetNetType(2);
    LIVEROOM::SetUseTestEnv(false);
    LIVEROOM::SetUser("", "");
    LIVEROOM::SetVideoCaptureFactory(nullptr, AV::PUBLISH_CHN_MAIN);
    LIVEROOM::SetVideoFilterFactory(nullptr, AV::PUBLISH_CHN_MAIN);
    // The bridge is registered before the engine starts, so the start result it reports later has
    // a receiver.
    LIVEROOM::SetLivePublisherCallback(bridge);
    LIVEROOM::SetRoomCallback(bridge);
    LIVEROOM::SetIMCallback(bridge);
    LIVEROOM::SetDeviceStateCallback(bridge);

    const DeploySettings& deploy = DeploySettings::instance();
    LIVEROOM::SetMediaServer(deploy.mediaServerHost().toUtf8().constData(), deploy.mediaServerPort());
    QByteArray sign = deploy.mediaAppSign();
    // Sized to exactly the length passed below, so the engine never reads past the buffer,
    // whatever length the deployment gives.
    sign.resize(kAppSignLength);
    const bool ret =
        LIVEROOM::InitSDK(deploy.mediaAppId(), reinterpret_cast<unsigned char*>(sign.data()), kAppSignLength);
    qDebug() << "InitZegoSDK ret " << ret;

    LIVEROOM::EnableCamera(false, AV::PUBLISH_CHN_MAIN);
    LIVEROOM::SetVideoDevice(nullptr, AV::PUBLISH_CHN_MAIN);
}

void AppContext::applyAudioDefaults()
{
    LIVEROOM::EnableDTX(true);
    LIVEROOM::EnableAux(false);
    LIVEROOM::EnableNoiseSuppress(false);
    AUDIODEVICE::EnableCaptureStereo(true);
    AUDIOPROCESSING::EnableVirtualStereo(false, 0);
    LIVEROOM::SetAudioChannelCount(2);
    LIVEROOM::SetLatencyMode(AV::ZEGO_LATENCY_MODE_NORMAL2);
    LIVEROOM::SetPlayVolume(100, nullptr);
    LIVEROOM::SetRoomConfig(true, true);
}

void AppContext::UnInitSDK()
{
    // Does nothing when the engine never started, so the destructor may call this after an
    // explicit UnInitSDK.
    if (!sdkInitialized)
        return;
    qDebug() << "SDK uninit";
    // The callbacks are detached before the engine shuts down; the destructor relies on this
    // before it deletes the bridge.
    LIVEROOM::SetLivePublisherCallback(nullptr);
    LIVEROOM::SetLivePlayerCallback(nullptr);
    LIVEROOM::SetRoomCallback(nullptr);
    LIVEROOM::SetIMCallback(nullptr);
    LIVEROOM::SetDeviceStateCallback(nullptr);
    LIVEROOM::UnInitSDK();
    sdkInitialized = false;
}

bool AppContext::LoginRoom(const char* roomId, const char* userId, const char* userName)
{
    // The engine takes the user from SetUser, so it is set just before each login; the room is
    // always joined as Anchor.
    LIVEROOM::SetUser(userId, userName);
    return LIVEROOM::LoginRoom(roomId, LIVEROOM::Anchor, "");
}

bool AppContext::LogoutRoom()
{
    return LIVEROOM::LogoutRoom();
}

bool AppContext::StartPublishing(const char* streamId)
{
    return LIVEROOM::StartPublishing("", streamId, 0, "");
}

bool AppContext::StopPublishing()
{
    return LIVEROOM::StopPublishing(0, nullptr, AV::PUBLISH_CHN_MAIN);
}

AV::DeviceInfo* AppContext::GetAudioDeviceList(int& count)
{
    return LIVEROOM::GetAudioDeviceList(AV::AudioDevice_Input, count);
}

void AppContext::FreeDeviceList(AV::DeviceInfo* list)
{
    LIVEROOM::FreeDeviceList(list);
}

bool AppContext::SetAudioDevice(const char* deviceId)
{
    return LIVEROOM::SetAudioDevice(AV::AudioDevice_Input, deviceId);
}

int AppContext::GetMicDeviceVolume(const char* deviceId)
{
    return LIVEROOM::GetMicDeviceVolume(deviceId);
}

void AppContext::SetMicDeviceVolume(const char* deviceId, int volume)
{
    LIVEROOM::SetMicDeviceVolume(deviceId, volume);
}

int AppContext::GetCaptureSoundLevel()
{
    // The conversion truncates toward zero (37.9 is 37, -0.5 is 0); a level it could
    // not represent would be undefined, so those are bounded first.
    const float level = LIVEROOM::GetCaptureSoundLevel();
    // NaN and infinities report as 0.
    if (!std::isfinite(level))
        return 0;
    return static_cast<int>(std::clamp(level, -1.0e9f, 1.0e9f));
}

void AppContext::EnableMic(bool on)
{
    const bool ret = LIVEROOM::EnableMic(on);
    qDebug() << "EnableMic " << on << " " << ret;
}

bool AppContext::EnableAEC(bool on)
{
    return LIVEROOM::EnableAEC(on);
}

bool AppContext::EnableAGC(bool on)
{
    return LIVEROOM::EnableAGC(on);
}

bool AppContext::SetAudioBitrate(int bitsPerSecond)
{
    return LIVEROOM::SetAudioBitrate(bitsPerSecond);
}

void AppContext::SetLatencyMode(int mode)
{
    LIVEROOM::SetLatencyMode(static_cast<AV::ZegoAVAPILatencyMode>(mode));
}
