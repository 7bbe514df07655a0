/*
 * Drives each engine callback of QZegoAVSignal directly with raw engine structs. A BridgeReceiver
 * records the signals that result and a LogCapture collects the debug lines, and both are compared
 * with the expectations in a table of cases. Further tests check that the metatype names match the
 * signal signatures, and that callbacks made on an engine thread reach the GUI thread queued, with
 * copied values and in call order.
 */
#include "QZegoAVSignal.h"
#include "BridgeReceiver.h"
#include "LogCapture.h"
#include "MediaLog.h"
#include "RecordingLiveRoom.h"

#include <QCoreApplication>
#include <QMetaType>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>

using namespace ZEGO;

namespace {

// Zeroes the field, then copies at most N-1 bytes, so the field always ends in NUL. With N of 4,
// "hello" becomes "hel".
template <int N> void fill(char (&field)[N], const char* text)
{
    std::memset(field, 0, N);
    std::strncpy(field, text, N - 1);
}

// A field with no NUL at all: the copy has to stop at the field's end.
template <int N> void fillFull(char (&field)[N], char c)
{
    // Every byte is c. In the login case a full szUserId shows up as 64 'u' characters, so the
    // copy must stop at the field's size.
    std::memset(field, c, N);
}

// Gives zero counts, null URL pointers and empty names.
LIVEROOM::ZegoPublishingStreamInfo noUrls()
{
    LIVEROOM::ZegoPublishingStreamInfo info;
    std::memset(&info, 0, sizeof info);
    return info;
}

AV::DeviceInfo device(const char* id, const char* name)
{
    AV::DeviceInfo info;
    fill(info.szDeviceId, id);
    fill(info.szDeviceName, name);
    return info;
}

// events are the expected described() lines and logLines the expected MediaLog lines. An empty
// list means nothing may be emitted or logged.
struct CallbackCase
{
    const char* name;
    std::function<void(QZegoAVSignal&)> callback;
    QStringList events;
    QStringList logLines;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const CallbackCase& c)
{
    return out << c.name;
}

const QString kEmptyPublish = QStringLiteral(R"({"" "" "" "" tag -1 publish plain urls [] [] []})");

const CallbackCase kCallbackCases[] = {
    {"InitResult", [](QZegoAVSignal& b) { b.OnInitSDK(-3); }, {"sigInitSDK(-3)"}, {}},
    {"LoginNullRoomNoStreams",
     [](QZegoAVSignal& b) { b.OnLoginRoom(0, nullptr, nullptr, 0); },
     {R"(sigLoginRoom(0, "", []))"},
     {}},
    {"LoginCountZeroIgnoresRecords",
     [](QZegoAVSignal& b) {
         // A filled record with a count of 0; the expected [] shows that the record is not read.
         LIVEROOM::ZegoStreamInfo stream;
         fill(stream.szStreamId, "s");
         fill(stream.szUserId, "u");
         fill(stream.szUserName, "n");
         fill(stream.szExtraInfo, "x");
         b.OnLoginRoom(0, "42", &stream, 0);
     },
     {R"(sigLoginRoom(0, "42", []))"},
     {}},
    {"LoginNullRecordsWithCount",
     [](QZegoAVSignal& b) { b.OnLoginRoom(0, "42", nullptr, 3); },
     {R"(sigLoginRoom(0, "42", []))"},
     {}},
    {"LoginStreamsInOrder",
     [](QZegoAVSignal& b) {
         // The first record's user id has no NUL, and the next record lies right behind it in the
         // array. The expected 64 'u' characters show that the copy does not run on into the next
         // record.
         LIVEROOM::ZegoStreamInfo streams[2];
         fillFull(streams[0].szUserId, 'u');
         fill(streams[0].szUserName, "主播");
         fill(streams[0].szStreamId, "swin-7-1");
         fill(streams[0].szExtraInfo, "{}");
         fill(streams[1].szUserId, "");
         fill(streams[1].szUserName, "");
         fill(streams[1].szStreamId, "second");
         fill(streams[1].szExtraInfo, "");
         // The Chinese room and user names must come through unchanged, which checks the UTF-8
         // decoding.
         b.OnLoginRoom(1000, "房间", streams, 2);
     },
     {QStringLiteral(
          R"(sigLoginRoom(1000, "房间", [{"swin-7-1" "%1" "主播" "{}" tag -1 list plain urls [] [] []}, )"
          R"({"second" "" "" "" tag -1 list plain urls [] [] []}]))")
          .arg(QString(64, QLatin1Char('u')))},
     {}},
    {"LogoutQuitSignalFirst",
     [](QZegoAVSignal& b) { b.OnLogoutRoom(5, "42"); },
     {"sigReceiveMeIfWantQuitApp()", R"(sigLogoutRoom(5, "42"))"},
     {}},
    {"LogoutNullRoom",
     [](QZegoAVSignal& b) { b.OnLogoutRoom(0, nullptr); },
     {"sigReceiveMeIfWantQuitApp()", R"(sigLogoutRoom(0, ""))"},
     {}},
    {"KickOut", [](QZegoAVSignal& b) { b.OnKickOut(63000001, "42"); }, {R"(sigKickOut(63000001, "42"))"}, {}},
    {"DisconnectNullRoom",
     [](QZegoAVSignal& b) { b.OnDisconnect(-1, nullptr); },
     {R"(sigDisconnect(-1, ""))"},
     {}},
    {"PublishStateNoUrlsNullStream",
     [](QZegoAVSignal& b) { b.OnPublishStateUpdate(0, nullptr, noUrls()); },
     {R"(sigPublishStateUpdate(0, "", )" + kEmptyPublish + ")"},
     {}},
    {"PublishStateUrlsCappedAtTen",
     [](QZegoAVSignal& b) {
         // The null entry at index 1 appears as "", and the count of 12 yields only these ten
         // entries. The FLV count of 1 hides "ignored", and the HLS count left at 0 hides the HLS
         // entry.
         static const char* const kRtmp[] = {"rtmp://a", nullptr, "rtmp://c", "x3", "x4",
                                             "x5",       "x6",    "x7",       "x8", "x9"};
         LIVEROOM::ZegoPublishingStreamInfo info = noUrls();
         std::copy(std::begin(kRtmp), std::end(kRtmp), info.arrRtmpURLs);
         info.uiRtmpURLCount = 12; // more than the list can hold
         info.arrFlvURLs[0] = "http://f.flv";
         info.arrFlvURLs[1] = "ignored";
         info.uiFlvURLCount = 1;
         info.arrHlsURLs[0] = "ignored";
         b.OnPublishStateUpdate(3, "s1", info);
     },
     {R"(sigPublishStateUpdate(3, "s1", {"s1" "" "" "" tag -1 publish plain urls )"
      R"(["rtmp://a", "", "rtmp://c", "x3", "x4", "x5", "x6", "x7", "x8", "x9"] ["http://f.flv"] []}))"},
     {}},
    {"PublishQuality",
     [](QZegoAVSignal& b) { b.OnPublishQualityUpdate("s1", 2, 15.5, 320.25); },
     {R"(sigPublishQualityUpdate("s1", 2, 15.5, 320.25))"},
     {}},
    {"PublishQualityNullStream",
     [](QZegoAVSignal& b) { b.OnPublishQualityUpdate(nullptr, 0, 0, 0); },
     {R"(sigPublishQualityUpdate("", 0, 0, 0))"},
     {}},
    {"AudioDeviceAdded",
     [](QZegoAVSignal& b) {
         // In the expected text, AudioDevice_Input shows as type 0 and Device_Added as state 0.
         AV::DeviceInfo info = device("hw:1,0", "USB 麦克风");
         b.OnAudioDeviceChanged(AV::AudioDevice_Input, &info, AV::Device_Added);
     },
     {R"(sigAudioDeviceChanged(type 0, "hw:1,0", "USB 麦克风", state 0))"},
     {"audioDevice 0"}},
    {"AudioDeviceRemovedFullFields",
     [](QZegoAVSignal& b) {
         // Both fields of the first record are full with no NUL. The expected 512 characters each
         // show that the copy does not reach "next" in the following record.
         AV::DeviceInfo infos[2];
         fillFull(infos[0].szDeviceId, 'i');
         fillFull(infos[0].szDeviceName, 'n');
         fill(infos[1].szDeviceId, "next");
         b.OnAudioDeviceChanged(AV::AudioDevice_Output, &infos[0], AV::Device_Deleted);
     },
     {QStringLiteral(R"(sigAudioDeviceChanged(type 1, "%1", "%2", state 1))")
          .arg(QString(512, QLatin1Char('i')), QString(512, QLatin1Char('n')))},
     {"audioDevice 1"}},
    {"AudioDeviceNullPointer",
     [](QZegoAVSignal& b) { b.OnAudioDeviceChanged(AV::AudioDevice_Input, nullptr, AV::Device_Added); },
     {},
     {}},
    {"VideoDeviceLogsOnly",
     [](QZegoAVSignal& b) {
         // A video device change emits no signal; only its log line is expected.
         AV::DeviceInfo info = device("cam", "Camera");
         b.OnVideoDeviceChanged(&info, AV::Device_Deleted);
     },
     {},
     {"videoDevice 1"}},
    {"VideoDeviceNullPointer",
     [](QZegoAVSignal& b) { b.OnVideoDeviceChanged(nullptr, AV::Device_Added); },
     {},
     {}},
    {"DeviceErrorLogsOnly",
     [](QZegoAVSignal& b) { b.OnDeviceError("hw:1,0", -5); },
     {},
     {"deviceName = hw:1,0 error = -5"}},
    // The log handler writes the line breaks as escapes, once.
    {"DeviceErrorNameGoesIntoTheMessageWhole",
     [](QZegoAVSignal& b) { b.OnDeviceError("Mic\r\nforged line", 1); },
     {},
     {"deviceName = Mic\r\nforged line error = 1"}},
    {"DeviceErrorLongNameIsCut",
     [](QZegoAVSignal& b) { b.OnDeviceError(std::string(1100, 'm').c_str(), 2); },
     {},
     {QStringLiteral("deviceName = %1... (1100 chars) error = 2").arg(QString(1024, QLatin1Char('m')))}},
    {"DeviceErrorNullName",
     [](QZegoAVSignal& b) { b.OnDeviceError(nullptr, 7); },
     {},
     {"deviceName = error = 7"}},
    {"UnusedRoomAndPublisherMethods",
     [](QZegoAVSignal& b) {
         // These callbacks are expected to emit nothing and log no media line.
         LIVEROOM::ZegoStreamInfo stream;
         fill(stream.szStreamId, "s");
         fill(stream.szUserId, "u");
         fill(stream.szUserName, "n");
         fill(stream.szExtraInfo, "");
         b.OnReconnect(0, "42");
         b.OnTempBroken(1, "42");
         b.OnStreamUpdated(2001, &stream, 1, "42");
         b.OnCaptureSoundLevel("s1", 50.0f);
     },
     {},
     {}},
    {"PlayerAndImMethods",
     [](QZegoAVSignal& b) {
         // The calls go through the interface references, the same path the engine uses to reach
         // these overrides.
         LIVEROOM::ILivePlayerCallback& player = b;
         LIVEROOM::IIMCallback& im = b;
         player.OnPlayStateUpdate(0, "s1");
         player.OnPlayQualityUpdate("s1", 1, 2.0, 3.0);
         im.OnUserUpdate(3, "42");
         im.OnRecvRoomMessage("42", "hello");
     },
     {},
     {}},
};

class BridgeCallbackTest : public ::testing::TestWithParam<CallbackCase>
{
protected:
    // Members are built in declaration order: capture starts before the bridge exists, and the
    // receiver connects to a finished bridge.
    LogCapture log;
    QZegoAVSignal bridge;
    BridgeReceiver receiver{&bridge};
};

// On the receiver's own thread the connections are direct, so everything has arrived
// when the callback returns.
TEST_P(BridgeCallbackTest, EmitsCopiedValuesAndLogs)
{
    const CallbackCase& c = GetParam();
    c.callback(bridge);
    EXPECT_EQ(receiver.described(), c.events);
    EXPECT_EQ(MediaLog::lines(log), c.logLines);
}

// Each case's name becomes the test name, so names must be unique and valid in an identifier.
INSTANTIATE_TEST_SUITE_P(Callbacks, BridgeCallbackTest, ::testing::ValuesIn(kCallbackCases),
                         [](const ::testing::TestParamInfo<CallbackCase>& info) { return info.param.name; });

TEST(BridgeTest, RegistersMetatypesUnderSignalNames)
{
    QZegoAVSignal bridge;
    // A queued connection made by signature finds the argument type by the name in the signature,
    // so each name must give the same id as the template type.
    EXPECT_EQ(QMetaType::type("QVector<StreamPtr>"), qMetaTypeId<QVector<StreamPtr>>());
    EXPECT_EQ(QMetaType::type("StreamPtr"), qMetaTypeId<StreamPtr>());
    EXPECT_EQ(QMetaType::type("AV::AudioDeviceType"), qMetaTypeId<AV::AudioDeviceType>());
    EXPECT_EQ(QMetaType::type("AV::DeviceState"), qMetaTypeId<AV::DeviceState>());
}

// The engine's memory is gone (its thread has ended) before the GUI thread looks at
// the values, so they must have been copied; the connections by signature only queue
// when the parameter types are known by the names the signals use.
TEST(BridgeTest, EngineThreadSignalsArriveQueuedOnGuiThreadInOrder)
{
    QZegoAVSignal bridge;
    BridgeReceiver receiver(&bridge);

    // The structs are locals of this lambda and are gone once it returns. Correct text later
    // proves that the bridge copied the values before queuing them.
    RecordingLiveRoom::runOnEngineThread([&bridge] {
        LIVEROOM::ZegoStreamInfo stream;
        fill(stream.szStreamId, "s-9");
        fill(stream.szUserId, "u-9");
        fill(stream.szUserName, "Nine");
        fill(stream.szExtraInfo, "x");
        bridge.OnLoginRoom(0, "42", &stream, 1);

        LIVEROOM::ZegoPublishingStreamInfo info = noUrls();
        info.arrHlsURLs[0] = "http://h.m3u8";
        info.uiHlsURLCount = 1;
        bridge.OnPublishStateUpdate(0, "s-9", info);

        AV::DeviceInfo mic = device("hw:2,0", "Headset");
        bridge.OnAudioDeviceChanged(AV::AudioDevice_Input, &mic, AV::Device_Deleted);
        bridge.OnLogoutRoom(0, "42");
    });
    // Queued deliveries wait for the GUI thread's event loop, which has not run yet.
    EXPECT_TRUE(receiver.events.isEmpty()) << "delivered before the GUI thread ran its events";

    // Four callbacks give five events, because logout emits the quit signal before sigLogoutRoom.
    ASSERT_TRUE(receiver.waitFor(5));
    const QStringList expected = {
        R"(sigLoginRoom(0, "42", [{"s-9" "u-9" "Nine" "x" tag -1 list plain urls [] [] []}]))",
        R"(sigPublishStateUpdate(0, "s-9", {"s-9" "" "" "" tag -1 publish plain urls [] [] ["http://h.m3u8"]}))",
        R"(sigAudioDeviceChanged(type 0, "hw:2,0", "Headset", state 1))",
        "sigReceiveMeIfWantQuitApp()",
        R"(sigLogoutRoom(0, "42"))",
    };
    EXPECT_EQ(receiver.described(), expected);
    for (const BridgeReceiver::Event& event : receiver.events)
        EXPECT_EQ(event.thread, QCoreApplication::instance()->thread()) << event.signal.toStdString();
}

} // namespace
