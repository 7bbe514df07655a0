#pragma once

#include <QtGlobal>

class LocalPort
{
public:
    // A loopback port that nobody listens on: a connection there is refused at once
    // and never leaves the machine.
    static quint16 closed();
};
