#include "LocalPort.h"

#include <QHostAddress>
#include <QTcpServer>

quint16 LocalPort::closed()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}
