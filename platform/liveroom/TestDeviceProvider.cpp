#include "TestDeviceProvider.h"

#include "EventLoop.h"
#include "TestDeviceRegistry.h"
#include "TestDeviceSeed.h"

namespace liveroom {

namespace {

// 10 ms of audio per buffer keeps the tone's latency like a real capture device's.
constexpr int kSamplesPerBuffer = 480;

} // namespace

TestDeviceProvider::TestDeviceProvider(EventLoop& loop) : m_loop(loop) {}

TestDeviceProvider::~TestDeviceProvider()
{
    stop();
}

bool TestDeviceProvider::start(Listener* listener)
{
    m_listener = listener;
    // Before the listener: the engine lists these with the rest, not as devices plugged in.
    TestDeviceSeed::apply();
    // Registry changes come from any thread; they are handled on the engine thread.
    TestDeviceRegistry::instance().setListener(
        [this](const TestDevice& device, TestDeviceRegistry::Change change) {
            const AudioDevice changed{device.id, device.name};
            m_loop.post([this, changed, change] {
                if (!m_listener)
                    return;
                if (change == TestDeviceRegistry::Change::Added)
                    m_listener->onDeviceAdded(changed);
                else if (change == TestDeviceRegistry::Change::Removed)
                    m_listener->onDeviceRemoved(changed);
                else
                    failSources(changed.id);
            });
        });
    return true;
}

void TestDeviceProvider::stop()
{
    TestDeviceRegistry::instance().setListener(nullptr);
    m_listener = nullptr;
    for (auto& entry : m_sources)
        g_object_weak_unref(G_OBJECT(entry.second), onSourceGone, this);
    m_sources.clear();
}

std::vector<AudioDevice> TestDeviceProvider::devices() const
{
    std::vector<AudioDevice> result;
    for (const TestDevice& device : TestDeviceRegistry::instance().devices())
        result.push_back({device.id, device.name});
    return result;
}

GstElement* TestDeviceProvider::createSource(const std::string& id)
{
    TestDevice device;
    if (!TestDeviceRegistry::instance().find(id, device))
        return nullptr;
    GstElement* source = gst_element_factory_make("audiotestsrc", nullptr);
    if (!source)
        return nullptr;
    g_object_set(source, "is-live", TRUE, "freq", device.frequency, "volume", device.amplitude,
                 "samplesperbuffer", kSamplesPerBuffer, nullptr);
    m_sources.emplace(id, source);
    g_object_weak_ref(G_OBJECT(source), onSourceGone, this);
    return source;
}

// A failing device reports a read error, as a capture device that broke would.
void TestDeviceProvider::failSources(const std::string& id)
{
    const auto range = m_sources.equal_range(id);
    for (auto it = range.first; it != range.second; ++it)
        GST_ELEMENT_ERROR(it->second, RESOURCE, READ, ("test capture device failed"), (nullptr));
}

void TestDeviceProvider::onSourceGone(gpointer self, GObject* source)
{
    auto& sources = static_cast<TestDeviceProvider*>(self)->m_sources;
    for (auto it = sources.begin(); it != sources.end(); ++it) {
        if (G_OBJECT(it->second) == source) {
            sources.erase(it);
            return;
        }
    }
}

} // namespace liveroom
