/*
 * Each engine callback copies its C strings, fixed fields and arrays into Qt values and then emits
 * one signal, so nothing a receiver gets points into engine memory. Strings pass through
 * fromEngine or fromField, room stream lists through copyStreamList, and a published stream's
 * address lists through copyPublishingStream. Null input is handled here: a null stream array
 * yields an empty vector, and a null device record emits nothing.
 */
#include "QZegoAVSignal.h"

#include "LogText.h"

#include <QDebug>
#include <QMetaType>

#include <algorithm>

using ZEGO::LIVEROOM::ZegoPublishingStreamInfo;
using ZEGO::LIVEROOM::ZegoStreamInfo;

namespace {

// A C string from the engine; null reads as empty.
QString fromEngine(const char* text)
{
    return QString::fromUtf8(text);
}

// A fixed-size character field: up to its first NUL, never past its end.
template <int N> QString fromField(const char (&field)[N])
{
    // qstrnlen stops at N when there is no NUL, so an unterminated field yields all N bytes and
    // nothing past them.
    return QString::fromUtf8(field, static_cast<int>(qstrnlen(field, N)));
}

QVector<StreamPtr> copyStreamList(const ZegoStreamInfo* streams, unsigned int count)
{
    QVector<StreamPtr> list;
    // A null array gives an empty list, whatever count says.
    if (streams == nullptr)
        return list;
    list.reserve(static_cast<int>(count));
    for (unsigned int i = 0; i < count; ++i) {
        const ZegoStreamInfo& s = streams[i];
        // Room streams carry no addresses and are marked as not coming from a publish state.
        list.append(StreamPtr::create(fromField(s.szStreamId), fromField(s.szUserId), fromField(s.szUserName),
                                      fromField(s.szExtraInfo), false, false));
    }
    return list;
}

// The engine's lists hold at most ZEGO_MAX_URL_COUNT entries whatever their count says.
QVector<QString> copyUrls(const char* const* urls, unsigned int count)
{
    // Entries past the cap are ignored, and a null entry becomes an empty string.
    const unsigned int n = std::min<unsigned int>(count, ZEGO::LIVEROOM::ZEGO_MAX_URL_COUNT);
    QVector<QString> list;
    list.reserve(static_cast<int>(n));
    for (unsigned int i = 0; i < n; ++i)
        list.append(fromEngine(urls[i]));
    return list;
}

StreamPtr copyPublishingStream(const QString& streamId, const ZegoPublishingStreamInfo& info)
{
    auto stream = StreamPtr::create(streamId, QString(), QString(), QString(), true, false);
    // Indexes 0, 1 and 2 hold RTMP, FLV and HLS, the order StreamInfo gives for urlLists.
    stream->urlLists[0] = copyUrls(info.arrRtmpURLs, info.uiRtmpURLCount);
    stream->urlLists[1] = copyUrls(info.arrFlvURLs, info.uiFlvURLCount);
    stream->urlLists[2] = copyUrls(info.arrHlsURLs, info.uiHlsURLCount);
    return stream;
}

} // namespace

QZegoAVSignal::QZegoAVSignal()
{
    // Queued connections copy arguments by these names, as the signals spell them.
    qRegisterMetaType<QVector<StreamPtr>>("QVector<StreamPtr>");
    qRegisterMetaType<StreamPtr>("StreamPtr");
    qRegisterMetaType<AV::AudioDeviceType>("AV::AudioDeviceType");
    qRegisterMetaType<AV::DeviceState>("AV::DeviceState");
}

QZegoAVSignal::~QZegoAVSignal() = default;

void QZegoAVSignal::OnInitSDK(int nError)
{
    emit sigInitSDK(nError);
}

void QZegoAVSignal::OnLoginRoom(int errorCode, const char* pszRoomID, const ZegoStreamInfo* pStreamInfo,
                                unsigned int streamCount)
{
    emit sigLoginRoom(errorCode, fromEngine(pszRoomID), copyStreamList(pStreamInfo, streamCount));
}

void QZegoAVSignal::OnLogoutRoom(int errorCode, const char* pszRoomID)
{
    // The closing window waits for the first; the main window's slot takes the second.
    emit sigReceiveMeIfWantQuitApp();
    emit sigLogoutRoom(errorCode, fromEngine(pszRoomID));
}

void QZegoAVSignal::OnKickOut(int reason, const char* pszRoomID)
{
    emit sigKickOut(reason, fromEngine(pszRoomID));
}

void QZegoAVSignal::OnDisconnect(int errorCode, const char* pszRoomID)
{
    emit sigDisconnect(errorCode, fromEngine(pszRoomID));
}

void QZegoAVSignal::OnPublishStateUpdate(int stateCode, const char* pszStreamID,
                                         const ZegoPublishingStreamInfo& oStreamInfo)
{
    const QString streamId = fromEngine(pszStreamID);
    // The id is converted once and used both as the signal argument and inside the copied stream.
    emit sigPublishStateUpdate(stateCode, streamId, copyPublishingStream(streamId, oStreamInfo));
}

void QZegoAVSignal::OnPublishQualityUpdate(const char* pszStreamID, int quality, double videoFPS,
                                           double videoKBS)
{
    emit sigPublishQualityUpdate(fromEngine(pszStreamID), quality, videoFPS, videoKBS);
}

void QZegoAVSignal::OnAudioDeviceChanged(AV::AudioDeviceType deviceType, AV::DeviceInfo* deviceInfo,
                                         AV::DeviceState state)
{
    // A device change without a record emits nothing.
    if (deviceInfo == nullptr)
        return;
    qDebug() << "audioDevice " << static_cast<int>(state);
    emit sigAudioDeviceChanged(deviceType, fromField(deviceInfo->szDeviceId),
                               fromField(deviceInfo->szDeviceName), state);
}

void QZegoAVSignal::OnVideoDeviceChanged(AV::DeviceInfo* deviceInfo, AV::DeviceState state)
{
    // Video device changes are only logged; no signal carries them.
    if (deviceInfo != nullptr)
        qDebug() << "videoDevice " << static_cast<int>(state);
}

void QZegoAVSignal::OnDeviceError(const char* deviceName, int errorCode)
{
    qDebug().noquote() << "deviceName = " << LogText::peerText(fromEngine(deviceName))
                       << " error = " << errorCode;
}
