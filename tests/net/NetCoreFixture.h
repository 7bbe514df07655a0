#pragma once

#include "DelaySettings.h"
#include "NetCore.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <string>

// A NetCore with a spy on each of its signals, for the fixtures that drive it.
class NetCoreFixture : public ::testing::Test
{
protected:
    ~NetCoreFixture() override
    {
        qunsetenv(DelaySettings::kEnvironment);
        DelaySettings::reload();
    }

    // Shortens the waits a case proves (request time-out, reconnect) to the given
    // "name=ms,..." (VESK_DELAYS), so that it takes a fraction of a second.
    static void useDelays(const QByteArray& delays)
    {
        qputenv(DelaySettings::kEnvironment, delays);
        DelaySettings::reload();
    }

    void createNetCore()
    {
        net = std::make_unique<NetCore>();
        timeouts = std::make_unique<QSignalSpy>(net.get(), &NetCore::sigOnTimeout);
        responses = std::make_unique<QSignalSpy>(net.get(), &NetCore::sigOnResponse);
        pushes = std::make_unique<QSignalSpy>(net.get(), &NetCore::sigOnPush);
        kickouts = std::make_unique<QSignalSpy>(net.get(), &NetCore::sigOnKickout);
        connectedSpy = std::make_unique<QSignalSpy>(net.get(), &NetCore::sigOnConnected);
        disconnectedSpy = std::make_unique<QSignalSpy>(net.get(), &NetCore::sigOnDisconnected);
    }

    static QByteArray fromStd(const std::string& s) { return QByteArray(s.data(), int(s.size())); }

    std::unique_ptr<NetCore> net;
    std::unique_ptr<QSignalSpy> timeouts;
    std::unique_ptr<QSignalSpy> responses;
    std::unique_ptr<QSignalSpy> pushes;
    std::unique_ptr<QSignalSpy> kickouts;
    std::unique_ptr<QSignalSpy> connectedSpy;
    std::unique_ptr<QSignalSpy> disconnectedSpy;
};
