#pragma once

#include "ConnCore.h"

#include <QObject>

// Carries ConnCore's signals onto the test's thread, where QSignalSpy can wait for them.
class ConnRelay : public QObject
{
    Q_OBJECT
public:
    explicit ConnRelay(ConnCore& conn)
    {
        connect(&conn, &ConnCore::sigOnConnected, this, &ConnRelay::connected);
        connect(&conn, &ConnCore::sigOnDisconnected, this, &ConnRelay::disconnected);
        connect(&conn, &ConnCore::sigOnReceive, this, &ConnRelay::received);
    }

signals:
    void connected();
    void disconnected();
    void received(int cmd, int seq, QByteArray data);
};
