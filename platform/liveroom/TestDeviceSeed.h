#pragma once

#include "TestDeviceRegistry.h"

#include <string>
#include <vector>

namespace liveroom {

// Test devices named in the environment, so that a program runs unchanged on a machine
// without a sound card. The text is a list of "id=name:frequency[:amplitude]" entries
// separated by ";": the id is 1 to 64 of A-Z a-z 0-9 . _ -; the name is 1 to 128 bytes
// without ":", ";" or control characters; the frequency is in Hz, above 0 and at most
// 20000; the amplitude is 0 to 1 (default 0.5). Numbers are plain decimals ("440",
// "261.63"). Empty entries are skipped; any other entry that breaks a rule is rejected
// whole, as is a repeated id and every entry past the sixteenth.
class TestDeviceSeed
{
public:
    struct Result
    {
        std::vector<TestDevice> devices;
        // "entry: reason", one per rejected entry.
        std::vector<std::string> rejected;
    };

    static Result parse(const std::string& text);
    // Adds the devices of the variable that the registry does not hold yet and logs the
    // rejected entries in the engine log. Nothing happens when the variable is not set.
    static void apply();
};

} // namespace liveroom
