#pragma once

#include "LiveRoom.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <vector>

// Stands in for the live-room engine: every engine function records its call as
// "Name(arg, ...)" in order and answers with a scripted result. Strings are quoted,
// a null pointer reads "null", other pointers as in ptr(). The registered callback
// interfaces can be fired from a thread of the stand-in's own, as the engine does.
class RecordingLiveRoom
{
public:
    static RecordingLiveRoom& instance();

    // Forgets calls, scripted results and registered callbacks.
    void reset();
    QStringList calls() const;
    void clearCalls();
    // Puts a marker of the test's own into the call list (e.g. an object's destruction).
    void record(const QString& call);

    // Bool functions answer the default (true at first) unless scripted by name.
    void setDefaultResult(bool value);
    void setResult(const QString& function, bool value);
    bool result(const QString& function) const;
    void setMicVolume(int volume);
    int micVolume() const;
    // Runs `hook` on the calling thread right after every recorded call of `function`,
    // e.g. to answer a call the way an engine answers at once.
    void setAfterCall(const QString& function, std::function<void()> hook);
    void afterCall(const QString& function);
    void setSoundLevel(float level);
    float soundLevel() const;
    void setDevices(const std::vector<ZEGO::AV::DeviceInfo>& devices);
    ZEGO::AV::DeviceInfo* devices(int& count);

    void setRoomCallback(ZEGO::LIVEROOM::IRoomCallback* callback);
    void setPublisherCallback(ZEGO::LIVEROOM::ILivePublisherCallback* callback);
    void setPlayerCallback(ZEGO::LIVEROOM::ILivePlayerCallback* callback);
    void setIMCallback(ZEGO::LIVEROOM::IIMCallback* callback);
    void setDeviceCallback(ZEGO::AV::IZegoDeviceStateCallback* callback);
    ZEGO::LIVEROOM::IRoomCallback* roomCallback() const;
    ZEGO::LIVEROOM::ILivePublisherCallback* publisherCallback() const;
    ZEGO::LIVEROOM::ILivePlayerCallback* playerCallback() const;
    ZEGO::LIVEROOM::IIMCallback* imCallback() const;
    ZEGO::AV::IZegoDeviceStateCallback* deviceCallback() const;

    // Runs work on a new thread and waits for it to end.
    static void runOnEngineThread(const std::function<void()>& work);

    static QString ptr(const void* pointer);
    static QString str(const char* text);

private:
    RecordingLiveRoom() = default;

    mutable std::mutex m_mutex;
    QStringList m_calls;
    QHash<QString, bool> m_results;
    QHash<QString, std::function<void()>> m_afterCall;
    bool m_defaultResult = true;
    int m_micVolume = 0;
    float m_soundLevel = 0;
    std::vector<ZEGO::AV::DeviceInfo> m_devices;
    ZEGO::LIVEROOM::IRoomCallback* m_room = nullptr;
    ZEGO::LIVEROOM::ILivePublisherCallback* m_publisher = nullptr;
    ZEGO::LIVEROOM::ILivePlayerCallback* m_player = nullptr;
    ZEGO::LIVEROOM::IIMCallback* m_im = nullptr;
    ZEGO::AV::IZegoDeviceStateCallback* m_device = nullptr;
};
