#include "LocalServices.h"

#include <QSettings>

#include <stdexcept>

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
    try {
        m_receiver = std::make_unique<RtpReceiver>();
    } catch (const std::runtime_error& error) {
        m_error = QString::fromLocal8Bit(error.what());
        return false;
    }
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
    // The port is free again only once the receiver holding it has gone.
    m_receiver.reset();
    m_receiver = std::make_unique<RtpReceiver>(m_receiverPort);
}
