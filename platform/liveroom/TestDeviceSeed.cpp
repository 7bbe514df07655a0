/*
 * Turns the test-device environment variable into registry entries. parse splits the text on ";"
 * and passes each entry to parseEntry, which checks the id, name, frequency and amplitude in that
 * order and reports the first rule broken. parse then rejects repeated ids and entries past the
 * cap. apply reads the variable, logs every rejected entry and adds the rest to the registry.
 */
#include "TestDeviceSeed.h"

#include "EngineLog.h"
#include "LiveRoomTestDevices.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

namespace liveroom {

namespace {

constexpr size_t kMaxDevices = 16;
constexpr size_t kMaxIdBytes = 64;
constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMaxLoggedEntryBytes = 80;
constexpr double kMaxFrequency = 20000.0; // what audiotestsrc accepts
constexpr double kDefaultAmplitude = 0.5;

bool validId(const std::string& id)
{
    if (id.empty() || id.size() > kMaxIdBytes)
        return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool validName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameBytes)
        return false;
    for (const char c : name) {
        // Bytes from 0x80 up pass, so UTF-8 names are accepted.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

// A whole plain decimal, independent of the process locale; no sign, hex or exponent.
std::optional<double> plainNumber(const std::string& text)
{
    // Only digits and dots may appear, which rules out signs, exponents and spaces before any
    // parsing.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    // The parse must reach the end: "1.2.3" reads as 1.2 and stops at the second dot, so it is
    // rejected.
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        // Empty parts are kept: "a;;b" gives "a", "", "b", a trailing separator gives a final "",
        // and empty text gives one "".
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// The device of one entry, or the reason it is rejected.
std::optional<TestDevice> parseEntry(const std::string& entry, std::string& reason)
{
    // The id runs up to the first "=", so the name may itself contain "=". For example, "tone=Test
    // Tone:440:0.25" gives id "tone", name "Test Tone", 440 Hz and amplitude 0.25.
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) {
        reason = "expected id=name:frequency[:amplitude]";
        return std::nullopt;
    }
    TestDevice device;
    device.id = entry.substr(0, equals);
    if (!validId(device.id)) {
        reason = "bad id";
        return std::nullopt;
    }
    const std::vector<std::string> fields = split(entry.substr(equals + 1), ':');
    if (fields.size() < 2 || fields.size() > 3) {
        reason = "expected name:frequency[:amplitude] after the id";
        return std::nullopt;
    }
    device.name = fields[0];
    if (!validName(device.name)) {
        reason = "bad name";
        return std::nullopt;
    }
    const auto frequency = plainNumber(fields[1]);
    // Written as a negated "above 0" test, so 0 fails along with anything above 20000.
    if (!frequency || !(*frequency > 0.0) || *frequency > kMaxFrequency) {
        reason = "frequency must be above 0 and at most 20000";
        return std::nullopt;
    }
    device.frequency = *frequency;
    device.amplitude = kDefaultAmplitude;
    if (fields.size() == 3) {
        const auto amplitude = plainNumber(fields[2]);
        // No lower bound is needed here: plainNumber admits no minus sign, so the value is already
        // 0 or more.
        if (!amplitude || *amplitude > 1.0) {
            reason = "amplitude must be 0 to 1";
            return std::nullopt;
        }
        device.amplitude = *amplitude;
    }
    return device;
}

std::string shortened(const std::string& entry)
{
    if (entry.size() <= kMaxLoggedEntryBytes)
        return entry;
    return entry.substr(0, kMaxLoggedEntryBytes) + "...";
}

} // namespace

TestDeviceSeed::Result TestDeviceSeed::parse(const std::string& text)
{
    Result result;
    std::set<std::string> ids;
    for (const std::string& entry : split(text, ';')) {
        if (entry.empty())
            continue;
        std::string reason;
        std::optional<TestDevice> device = parseEntry(entry, reason);
        // The repeated-id check comes before the cap, so a repeat reports "repeated id"; rejected
        // entries add no id and do not count toward the sixteen.
        if (device && ids.count(device->id)) {
            device.reset();
            reason = "repeated id";
        }
        // Once sixteen devices are kept, the seventeenth valid entry and every later one are
        // rejected.
        if (device && result.devices.size() == kMaxDevices) {
            device.reset();
            reason = "more than 16 devices";
        }
        if (!device) {
            result.rejected.push_back(shortened(entry) + ": " + reason);
            continue;
        }
        ids.insert(device->id);
        result.devices.push_back(*device);
    }
    return result;
}

void TestDeviceSeed::apply()
{
    const char* variable = ZEGO::LIVEROOM::TESTDEVICES::kDevicesVariable;
    const char* text = std::getenv(variable);
    if (!text)
        return;
    const Result result = parse(text);
    for (const std::string& rejected : result.rejected)
        logWarning(std::string(variable) + ": ignoring \"" + rejected + "\"");
    for (const TestDevice& device : result.devices) {
        // add fails for an id the registry already holds, such as one added before this call; that
        // case is logged at debug level, not as a warning.
        if (TestDeviceRegistry::instance().add(device)) {
            // std::to_string prints six decimals, so 440 Hz is logged as "440.000000".
            logInfo(std::string(variable) + ": test device \"" + device.name + "\" id " + device.id + ", " +
                    std::to_string(device.frequency) + " Hz, amplitude " + std::to_string(device.amplitude));
        } else {
            logDebug(std::string(variable) + ": test device id " + device.id + " is already present");
        }
    }
}

} // namespace liveroom
