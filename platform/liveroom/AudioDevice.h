#pragma once

#include <string>

namespace liveroom {

// A capture device as the engine lists it.
struct AudioDevice
{
    std::string id;
    std::string name;
};

} // namespace liveroom
