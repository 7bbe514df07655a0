/*
 * Checks how the engine delivers callbacks, seen through the fixture's recorder: on threads other
 * than the test's, never nested inside another callback, with null setters waiting for a running
 * callback and stopping further delivery, and with UnInitSDK refused from inside a callback. Each
 * test sets a recorder hook that calls back into the engine when a chosen event arrives.
 */
#include "EngineFixture.h"

#include "LiveRoom.h"
#include "LiveRoomTestDevices.h"

#include <atomic>
#include <thread>

using namespace ZEGO;
using Kind = CallbackRecorder::Kind;

class CallbackDeliveryTest : public EngineFixture
{
};

TEST_F(CallbackDeliveryTest, CallbacksComeOnEngineThreadsAndNeverNested)
{
    // A call made from inside a callback gets its own answer later, not inside this one.
    recorder.setHook([](const CallbackRecorder::Event& event) {
        // Logging out from inside the Login callback: had the Logout answer come inside it, its
        // event would carry depth 2.
        if (event.kind == Kind::Login)
            LIVEROOM::LogoutRoom();
    });
    initEngine();
    ASSERT_TRUE(LIVEROOM::SetUser("user-win", "User"));
    ASSERT_TRUE(LIVEROOM::LoginRoom(kRoom, LIVEROOM::Anchor, ""));
    ASSERT_TRUE(recorder.waitFor(Kind::Logout));
    recorder.setHook({});
    ASSERT_TRUE(LIVEROOM::TESTDEVICES::AddTestInputDevice("late", "Late", 500.0, 0.2));
    ASSERT_TRUE(recorder.waitFor(Kind::DeviceChanged));

    const auto events = recorder.events();
    ASSERT_GE(events.size(), 4u);
    for (const auto& event : events) {
        EXPECT_NE(event.thread, std::this_thread::get_id());
        // Depth 1 means no other recorder callback was still running on that thread when this one
        // arrived.
        EXPECT_EQ(event.depth, 1);
    }
}

TEST_F(CallbackDeliveryTest, NullSetterWaitsForARunningCallbackAndStopsDelivery)
{
    std::atomic<bool> inside{false};
    std::atomic<bool> entered{false};
    recorder.setHook([&](const CallbackRecorder::Event& event) {
        if (event.kind != Kind::DeviceChanged)
            return;
        inside = true;
        entered = true;
        // The half-second sleep keeps the callback running long enough for the test to call the
        // null setter while it is inside.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        inside = false;
    });
    initEngine();
    ASSERT_TRUE(LIVEROOM::TESTDEVICES::AddTestInputDevice("one", "One", 500.0, 0.2));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!entered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(entered);
    LIVEROOM::SetDeviceStateCallback(nullptr);
    // If the setter had returned while the callback still slept, inside would still be true here.
    EXPECT_FALSE(inside) << "the setter returned while the callback still ran";

    LIVEROOM::SetRoomCallback(nullptr);
    ASSERT_TRUE(LIVEROOM::TESTDEVICES::AddTestInputDevice("two", "Two", 500.0, 0.2));
    ASSERT_TRUE(LIVEROOM::LogoutRoom());
    // Gives late deliveries two seconds; after the null setters neither the second device nor the
    // logout may reach the recorder, so the counts stay at 1 and 0.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(recorder.count(Kind::DeviceChanged), 1u);
    EXPECT_EQ(recorder.count(Kind::Logout), 0u);
}

TEST_F(CallbackDeliveryTest, ACallbackMayClearItsOwnInterface)
{
    recorder.setHook([](const CallbackRecorder::Event& event) {
        // Clearing the device-state interface from within its own callback must not hang, and the
        // second device then goes unreported.
        if (event.kind == Kind::DeviceChanged)
            LIVEROOM::SetDeviceStateCallback(nullptr);
    });
    initEngine();
    ASSERT_TRUE(LIVEROOM::TESTDEVICES::AddTestInputDevice("one", "One", 500.0, 0.2));
    ASSERT_TRUE(recorder.waitFor(Kind::DeviceChanged));
    ASSERT_TRUE(LIVEROOM::TESTDEVICES::AddTestInputDevice("two", "Two", 500.0, 0.2));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(recorder.count(Kind::DeviceChanged), 1u);
}

TEST_F(CallbackDeliveryTest, UnInitFromInsideACallbackIsRefused)
{
    std::atomic<int> result{-1};
    recorder.setHook([&](const CallbackRecorder::Event& event) {
        if (event.kind == Kind::Login)
            result = LIVEROOM::UnInitSDK() ? 1 : 0;
    });
    initEngine();
    loginRoom();
    // 0 means UnInitSDK returned false inside the Login callback; -1 would mean the hook never
    // ran.
    EXPECT_EQ(result, 0);
}
