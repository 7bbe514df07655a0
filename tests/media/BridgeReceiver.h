#pragma once

#include "QZegoAVSignal.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantList>
#include <QVector>

// Receives every signal of the bridge on the GUI thread through automatic connections
// made by signature, as the main window does, and keeps them in arrival order.
class BridgeReceiver : public QObject
{
    Q_OBJECT

public:
    struct Event
    {
        QString signal;
        QVariantList args;
        QThread* thread = nullptr;
    };

    explicit BridgeReceiver(QZegoAVSignal* bridge);

    QVector<Event> events;
    // The events as text, e.g. sigKickOut(3, "room"), for comparing whole sequences.
    QStringList described() const;
    static QString describe(const StreamPtr& stream);
    // Waits until at least count events have arrived; false after a generous time-out.
    bool waitFor(int count);
    // Waits for an event of the named signal at or after index `from`; its index, or -1
    // after a generous time-out. Other signals may arrive in between.
    int waitForSignal(const QString& signal, int from = 0);

signals:
    void received();

private slots:
    void onInitSDK(int nError);
    void onLoginRoom(int errorCode, QString roomId, QVector<StreamPtr> vStreamList);
    void onLogoutRoom(int errorCode, QString roomId);
    void onDisconnect(int errorCode, QString roomId);
    void onKickOut(int reason, QString roomId);
    void onPublishStateUpdate(int stateCode, QString streamId, StreamPtr streamInfo);
    void onPublishQualityUpdate(QString streamId, int quality, double videoFPS, double videoKBS);
    void onAudioDeviceChanged(AV::AudioDeviceType deviceType, QString strDeviceId, QString strDeviceName,
                              AV::DeviceState state);
    void onReceiveMeIfWantQuitApp();

private:
    void add(const char* signal, const QVariantList& args);
};
