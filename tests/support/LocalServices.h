#pragma once

#include "DevServer.h"
#include "RtpReceiver.h"
#include "WebServer.h"

#include <QString>

#include <memory>

// What a whole run of the program talks to: the local chat service and web services in
// one state folder, sharing its deploy.ini, and an RTP receiver that deploy.ini names as
// the media server.
class LocalServices
{
public:
    explicit LocalServices(const QString& stateDir);
    ~LocalServices();
    LocalServices(const LocalServices&) = delete;
    LocalServices& operator=(const LocalServices&) = delete;

    // Starts all three; false with errorString() when one does not start.
    bool start();
    QString errorString() const { return m_error; }
    QString deployIni() const { return m_web.deployIni(); }

    DevServer& chat() { return m_chat; }
    WebServer& web() { return m_web; }
    // Null while taken away.
    RtpReceiver* receiver() { return m_receiver.get(); }
    const RtpReceiver* receiver() const { return m_receiver.get(); }
    // The media receiver goes away (its port closes) and comes back on the same port.
    void removeReceiver();
    void restoreReceiver();

private:
    DevServer m_chat;
    WebServer m_web;
    std::unique_ptr<RtpReceiver> m_receiver;
    int m_receiverPort = 0;
    QString m_error;
};
