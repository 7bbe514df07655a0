/*
 * Records every signal of a QZegoAVSignal bridge as an Event holding the signal's name, its
 * arguments as QVariants and the thread the slot ran on. One slot per signal passes its arguments
 * to add, which appends the Event and emits received. waitFor and waitForSignal watch received
 * with a QSignalSpy, which runs the event loop so that queued deliveries can arrive. described and
 * describe turn the recorded events into text, so a test can compare a whole sequence with one
 * list of strings.
 */
#include "BridgeReceiver.h"

#include <QSignalSpy>

#include <algorithm>

namespace {

// Each wait below can time out after this long. A new event starts the window again, so a wait
// that keeps receiving events can run longer than 30 s in total.
const int kWaitMs = 30000;

// Adds no escaping, so a quote inside the text appears as it is.
QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Chooses the form by exact user type. Enums wrapped with QVariant::fromValue print as "type N" or
// "state N" rather than as a bare number.
QString describeValue(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<StreamPtr>())
        return BridgeReceiver::describe(value.value<StreamPtr>());
    if (value.userType() == qMetaTypeId<QVector<StreamPtr>>()) {
        QStringList items;
        for (const StreamPtr& stream : value.value<QVector<StreamPtr>>())
            items.append(BridgeReceiver::describe(stream));
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    if (value.userType() == qMetaTypeId<AV::AudioDeviceType>())
        return QStringLiteral("type ") + QString::number(value.value<AV::AudioDeviceType>());
    if (value.userType() == qMetaTypeId<AV::DeviceState>())
        return QStringLiteral("state ") + QString::number(value.value<AV::DeviceState>());
    // Only strings get quotes, so an error code 5 prints as 5 and a room "42" prints as "42" in
    // quotes.
    if (value.userType() == QMetaType::QString)
        return quoted(value.toString());
    // Ints and doubles fall through to here, for example -3 gives -3 and 320.25 gives 320.25. A
    // type QVariant cannot convert gives empty text.
    return value.toString();
}

// An empty list prints as [], which is what a publish info with no URLs shows three times.
QString describeList(const QVector<QString>& list)
{
    QStringList items;
    for (const QString& item : list)
        items.append(quoted(item));
    return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace

// A null pointer gives the word null. Otherwise the fields are joined with single spaces in a
// fixed order, for example {"s1" "" "" "" tag -1 publish plain urls [] [] []}. The code reads
// indexes 0 to 2 of urlLists, so the stream must carry at least three lists.
QString BridgeReceiver::describe(const StreamPtr& stream)
{
    if (stream.isNull())
        return QStringLiteral("null");
    const QStringList fields = {quoted(stream->streamId),
                                quoted(stream->userId),
                                quoted(stream->userName),
                                quoted(stream->extraInfo),
                                QStringLiteral("tag ") + QString::number(stream->tag),
                                stream->fromPublishState ? QStringLiteral("publish") : QStringLiteral("list"),
                                stream->extraFlag ? QStringLiteral("extra") : QStringLiteral("plain"),
                                QStringLiteral("urls"),
                                describeList(stream->urlLists[0]),
                                describeList(stream->urlLists[1]),
                                describeList(stream->urlLists[2])};
    return QLatin1Char('{') + fields.join(QLatin1Char(' ')) + QLatin1Char('}');
}

// Gives one line per event in arrival order, shaped like name(arg, arg). A signal with no
// arguments gives name().
QStringList BridgeReceiver::described() const
{
    QStringList lines;
    for (const Event& event : events) {
        QStringList args;
        for (const QVariant& arg : event.args)
            args.append(describeValue(arg));
        lines.append(event.signal + QLatin1Char('(') + args.join(QStringLiteral(", ")) + QLatin1Char(')'));
    }
    return lines;
}

// The connections are made by signature string with the default automatic type. A signal emitted
// on this object's thread calls its slot at once; one emitted on another thread is queued, which
// needs the argument types registered under exactly these names. If a signature does not match,
// connect returns false and that signal is never recorded.
BridgeReceiver::BridgeReceiver(QZegoAVSignal* bridge)
{
    connect(bridge, SIGNAL(sigInitSDK(int)), SLOT(onInitSDK(int)));
    connect(bridge, SIGNAL(sigLoginRoom(int, QString, QVector<StreamPtr>)),
            SLOT(onLoginRoom(int, QString, QVector<StreamPtr>)));
    connect(bridge, SIGNAL(sigLogoutRoom(int, QString)), SLOT(onLogoutRoom(int, QString)));
    connect(bridge, SIGNAL(sigDisconnect(int, QString)), SLOT(onDisconnect(int, QString)));
    connect(bridge, SIGNAL(sigKickOut(int, QString)), SLOT(onKickOut(int, QString)));
    connect(bridge, SIGNAL(sigPublishStateUpdate(int, QString, StreamPtr)),
            SLOT(onPublishStateUpdate(int, QString, StreamPtr)));
    connect(bridge, SIGNAL(sigPublishQualityUpdate(QString, int, double, double)),
            SLOT(onPublishQualityUpdate(QString, int, double, double)));
    connect(bridge, SIGNAL(sigAudioDeviceChanged(AV::AudioDeviceType, QString, QString, AV::DeviceState)),
            SLOT(onAudioDeviceChanged(AV::AudioDeviceType, QString, QString, AV::DeviceState)));
    connect(bridge, SIGNAL(sigReceiveMeIfWantQuitApp()), SLOT(onReceiveMeIfWantQuitApp()));
}

// Events already recorded count at once, so a count at or below events.size(), including 0,
// returns true without waiting. The result is false only when a whole window passes with no new
// event.
bool BridgeReceiver::waitFor(int count)
{
    // The spy is created before the check. Events arrive only while this thread handles events, so
    // none can slip in between the check and spy.wait.
    QSignalSpy spy(this, &BridgeReceiver::received);
    while (events.size() < count) {
        if (!spy.wait(kWaitMs))
            return false;
    }
    return true;
}

// Gives the first index at or after from whose name matches exactly.
int BridgeReceiver::waitForSignal(const QString& signal, int from)
{
    QSignalSpy spy(this, &BridgeReceiver::received);
    for (;;) {
        for (int i = from; i < events.size(); ++i) {
            if (events[i].signal == signal)
                return i;
        }
        // Moving from past the events already scanned means only new arrivals are looked at after
        // each wait. For example, with from 3 and 5 events and no match, from becomes 5. std::max
        // keeps a from beyond the end, so an index below the caller's from is never returned.
        from = std::max(from, events.size());
        if (!spy.wait(kWaitMs))
            return -1;
    }
}

// The thread is recorded where the slot runs, which lets a test tell a queued delivery from a
// direct call.
void BridgeReceiver::add(const char* signal, const QVariantList& args)
{
    events.append({QString::fromLatin1(signal), args, QThread::currentThread()});
    // Emitted only after the append, so a waiter woken by received already sees the new event.
    emit received();
}

void BridgeReceiver::onInitSDK(int nError)
{
    add("sigInitSDK", {nError});
}

void BridgeReceiver::onLoginRoom(int errorCode, QString roomId, QVector<StreamPtr> vStreamList)
{
    // The vector is wrapped with fromValue so that describeValue can match its metatype and print
    // each stream.
    add("sigLoginRoom", {errorCode, roomId, QVariant::fromValue(vStreamList)});
}

void BridgeReceiver::onLogoutRoom(int errorCode, QString roomId)
{
    add("sigLogoutRoom", {errorCode, roomId});
}

void BridgeReceiver::onDisconnect(int errorCode, QString roomId)
{
    add("sigDisconnect", {errorCode, roomId});
}

void BridgeReceiver::onKickOut(int reason, QString roomId)
{
    add("sigKickOut", {reason, roomId});
}

void BridgeReceiver::onPublishStateUpdate(int stateCode, QString streamId, StreamPtr streamInfo)
{
    add("sigPublishStateUpdate", {stateCode, streamId, QVariant::fromValue(streamInfo)});
}

void BridgeReceiver::onPublishQualityUpdate(QString streamId, int quality, double videoFPS, double videoKBS)
{
    // The plain QString, int and double values go in as they are and print through the quoted or
    // toString paths.
    add("sigPublishQualityUpdate", {streamId, quality, videoFPS, videoKBS});
}

void BridgeReceiver::onAudioDeviceChanged(AV::AudioDeviceType deviceType, QString strDeviceId,
                                          QString strDeviceName, AV::DeviceState state)
{
    // The enums are wrapped with fromValue to keep their metatypes; otherwise they would not print
    // as "type N" and "state N".
    add("sigAudioDeviceChanged",
        {QVariant::fromValue(deviceType), strDeviceId, strDeviceName, QVariant::fromValue(state)});
}

void BridgeReceiver::onReceiveMeIfWantQuitApp()
{
    // The empty argument list prints as sigReceiveMeIfWantQuitApp().
    add("sigReceiveMeIfWantQuitApp", {});
}
