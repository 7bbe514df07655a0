#pragma once

#include <QtGlobal>

class LocalPort
{
public:
    // A loopback TCP port that is bound but never listened on: a connection there is
    // refused at once by the system and never leaves the machine. The port stays bound
    // until the test program ends, so no other program can start listening on it.
    static quint16 closed();
};
