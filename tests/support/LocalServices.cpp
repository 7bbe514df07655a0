#include "LocalServices.h"

#include <QSettings>

LocalServices::LocalServices(const QString& stateDir) : m_chat(stateDir), m_web(stateDir) {}

LocalServices::~LocalServices() = default;

bool LocalServices::start()
{
    if (!m_chat.start()) {
        m_error = m_chat.errorString();
        return false;
    }
    // Started after the chat service: each merges its own keys into the same deploy.ini.
    if (!m_web.start()) {
        m_error = m_web.errorString();
        return false;
    }
    m_receiver = std::make_unique<RtpReceiver>();
    m_receiverPort = m_receiver->port();
    QSettings ini(deployIni(), QSettings::IniFormat);
    ini.setValue(QStringLiteral("media/server_host"), QStringLiteral("127.0.0.1"));
    ini.setValue(QStringLiteral("media/server_port"), m_receiverPort);
    ini.sync();
    if (ini.status() != QSettings::NoError) {
        m_error = QStringLiteral("cannot write the media address into ") + deployIni();
        return false;
    }
    return true;
}

void LocalServices::removeReceiver()
{
    m_receiver.reset();
}

void LocalServices::restoreReceiver()
{
    m_receiver = std::make_unique<RtpReceiver>(m_receiverPort);
}
