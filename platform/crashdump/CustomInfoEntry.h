#pragma once

#include <cstddef>

namespace google_breakpad {

// One name/value pair written into every dump. Each text holds at most 63 bytes of
// UTF-8 plus the terminator; longer text is cut at a character boundary.
struct CustomInfoEntry
{
    static constexpr std::size_t kNameMaxLength = 64;
    static constexpr std::size_t kValueMaxLength = 64;

    CustomInfoEntry();
    CustomInfoEntry(const char* name, const char* value);

    void set(const char* name, const char* value);
    void setName(const char* name);
    void setValue(const char* value);

    char name[kNameMaxLength];
    char value[kValueMaxLength];
};

// The entries handed to the exception handler: the first entry and their count.
struct CustomClientInfo
{
    const CustomInfoEntry* entries;
    std::size_t count;
};

} // namespace google_breakpad
