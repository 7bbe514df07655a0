/*
 * Keeps the system's audio capture devices as seen by a GStreamer device monitor filtered to
 * raw-audio sources. start takes the devices already present through remember and stable-sorts
 * them by preference. After that, a bus watch passes added and removed messages to
 * handleDeviceMessage, which updates the same state through remember and forget and then tells the
 * listener. Three containers share that state by device id: m_devices holds one reference per
 * GstDevice, m_order the listing and m_preferences the sort key. createSource builds elements from
 * the held devices, and stop releases every reference and empties all three.
 */
#include "SystemDeviceProvider.h"

#include "EngineLog.h"

#include <algorithm>

namespace liveroom {

namespace {

// Empty when the structure is null or has no string under the key, so callers need not check
// either case.
std::string structureString(const GstStructure* properties, const char* key)
{
    const gchar* value = properties ? gst_structure_get_string(properties, key) : nullptr;
    return value ? value : std::string();
}

bool isMonitorSource(GstDevice* device)
{
    GstStructure* properties = gst_device_get_properties(device);
    const std::string deviceClass = structureString(properties, "device.class");
    const std::string nodeName = structureString(properties, "node.name");
    if (properties)
        gst_structure_free(properties);
    const std::string suffix = ".monitor";
    // The name must end in ".monitor" with at least one byte before it: "speakers.monitor"
    // matches, while ".monitor" alone does not.
    const bool monitorName = nodeName.size() > suffix.size() &&
                             nodeName.compare(nodeName.size() - suffix.size(), suffix.size(), suffix) == 0;
    return deviceClass == "monitor" || monitorName;
}

std::string lowered(const std::string& text)
{
    gchar* lower = g_ascii_strdown(text.c_str(), -1);
    std::string result = lower;
    g_free(lower);
    return result;
}

bool namesLoopback(const std::string& text)
{
    const std::string lower = lowered(text);
    return lower.find("loopback") != std::string::npos || lower.find("aloop") != std::string::npos;
}

// Any text property naming a loopback card or driver (snd-aloop, a "Loopback" card).
gboolean findLoopbackField(GQuark, const GValue* value, gpointer found)
{
    // Only ever sets the flag and returns TRUE, so every field is visited and a flag already set
    // from the display name stays set.
    if (G_VALUE_HOLDS_STRING(value) && g_value_get_string(value) && namesLoopback(g_value_get_string(value)))
        *static_cast<bool*>(found) = true;
    return TRUE;
}

// A stable id: the backend's own name of the source where it exposes one.
std::string deviceId(GstDevice* device)
{
    std::string id;
    // Checked first so that devices whose class has no such property are never asked for it.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) {
        gchar* internal = nullptr;
        g_object_get(device, "internal-name", &internal, nullptr);
        id = internal ? internal : "";
        g_free(internal);
    }
    GstStructure* properties = gst_device_get_properties(device);
    // Fallbacks are tried in this order, and once one gives a non-empty id the later keys are
    // skipped.
    for (const char* key : {"node.name", "object.path", "device.name"}) {
        if (id.empty())
            id = structureString(properties, key);
    }
    if (properties)
        gst_structure_free(properties);
    // The display name is the last resort; if it is missing too, the id stays empty and remember
    // rejects the device.
    if (id.empty()) {
        gchar* name = gst_device_get_display_name(device);
        id = name ? name : "";
        g_free(name);
    }
    return id;
}

std::string displayName(GstDevice* device)
{
    gchar* name = gst_device_get_display_name(device);
    std::string result = name ? name : "";
    g_free(name);
    return result;
}

} // namespace

SystemDeviceProvider::Preference SystemDeviceProvider::preference(const GstStructure* properties,
                                                                  const std::string& displayName)
{
    // Loopback wins over default: a default device whose name or any string property names a
    // loopback still sorts last.
    bool loopback = namesLoopback(displayName);
    if (properties)
        gst_structure_foreach(properties, findLoopbackField, &loopback);
    if (loopback)
        return Loopback;
    gboolean isDefault = FALSE;
    if (properties && gst_structure_get_boolean(properties, "is-default", &isDefault) && isDefault)
        return SystemDefault;
    return OtherInput;
}

SystemDeviceProvider::~SystemDeviceProvider()
{
    stop();
}

bool SystemDeviceProvider::start(Listener* listener)
{
    m_listener = listener;
    m_monitor = gst_device_monitor_new();
    GstCaps* caps = gst_caps_new_empty_simple("audio/x-raw");
    gst_device_monitor_add_filter(m_monitor, "Audio/Source", caps);
    gst_caps_unref(caps);
    GstBus* bus = gst_device_monitor_get_bus(m_monitor);
    m_busWatch = gst_bus_add_watch(bus, onBusMessage, this);
    gst_object_unref(bus);
    if (!gst_device_monitor_start(m_monitor)) {
        logWarning("device monitor did not start; no system capture devices");
        return false;
    }
    // The listed devices carry their own references, which g_list_free_full releases; remember
    // takes a separate reference for each device it keeps.
    GList* found = gst_device_monitor_get_devices(m_monitor);
    for (GList* item = found; item; item = item->next) {
        AudioDevice listed;
        remember(GST_DEVICE(item->data), listed);
    }
    g_list_free_full(found, gst_object_unref);
    // The sort is stable, so devices of equal preference keep the monitor's order: loopback A,
    // default mic B and other mic C list as B, C, A. Only this first listing is sorted; devices
    // added later are appended at the end.
    std::stable_sort(m_order.begin(), m_order.end(), [this](const AudioDevice& a, const AudioDevice& b) {
        return m_preferences[a.id] < m_preferences[b.id];
    });
    return true;
}

void SystemDeviceProvider::stop()
{
    // Each release is guarded and each field reset, so a second call, such as the destructor's
    // after an explicit stop, finds nothing left to release.
    if (m_busWatch) {
        // The watch lives on the engine's context, not the default one.
        GstBus* bus = gst_device_monitor_get_bus(m_monitor);
        gst_bus_remove_watch(bus);
        gst_object_unref(bus);
        m_busWatch = 0;
    }
    if (m_monitor) {
        gst_device_monitor_stop(m_monitor);
        gst_object_unref(m_monitor);
        m_monitor = nullptr;
    }
    for (auto& entry : m_devices)
        gst_object_unref(entry.second);
    m_devices.clear();
    m_order.clear();
    m_preferences.clear();
    m_listener = nullptr;
}

std::vector<AudioDevice> SystemDeviceProvider::devices() const
{
    return m_order;
}

GstElement* SystemDeviceProvider::createSource(const std::string& id)
{
    const auto it = m_devices.find(id);
    return it == m_devices.end() ? nullptr : gst_device_create_element(it->second, nullptr);
}

gboolean SystemDeviceProvider::onBusMessage(GstBus*, GstMessage* message, gpointer self)
{
    static_cast<SystemDeviceProvider*>(self)->handleDeviceMessage(message);
    return G_SOURCE_CONTINUE;
}

void SystemDeviceProvider::handleDeviceMessage(GstMessage* message)
{
    GstDevice* device = nullptr;
    AudioDevice listed;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_ADDED) {
        // The parsed device comes with its own reference, which is released at the end for both
        // message types.
        gst_message_parse_device_added(message, &device);
        if (remember(device, listed) && m_listener)
            m_listener->onDeviceAdded(listed);
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_REMOVED) {
        gst_message_parse_device_removed(message, &device);
        // A removal is matched by recomputing the id from the departing device, so the listener
        // hears only of devices that remember had kept.
        if (forget(device, listed) && m_listener)
            m_listener->onDeviceRemoved(listed);
    }
    if (device)
        gst_object_unref(device);
}

bool SystemDeviceProvider::remember(GstDevice* device, AudioDevice& listed)
{
    // Returns false without storing anything for monitor sources, devices without an id and ids
    // already held.
    if (isMonitorSource(device))
        return false;
    listed = {deviceId(device), displayName(device)};
    if (listed.id.empty() || m_devices.count(listed.id))
        return false;
    // This reference keeps the device alive for createSource until forget or stop releases it.
    m_devices[listed.id] = GST_DEVICE(gst_object_ref(device));
    m_order.push_back(listed);
    GstStructure* properties = gst_device_get_properties(device);
    m_preferences[listed.id] = preference(properties, listed.name);
    if (properties)
        gst_structure_free(properties);
    return true;
}

bool SystemDeviceProvider::forget(GstDevice* device, AudioDevice& listed)
{
    const std::string id = deviceId(device);
    const auto it = m_devices.find(id);
    if (it == m_devices.end())
        return false;
    gst_object_unref(it->second);
    m_devices.erase(it);
    m_preferences.erase(id);
    const auto known =
        std::find_if(m_order.begin(), m_order.end(), [&](const AudioDevice& d) { return d.id == id; });
    if (known != m_order.end()) {
        listed = *known;
        m_order.erase(known);
    }
    return true;
}

} // namespace liveroom
