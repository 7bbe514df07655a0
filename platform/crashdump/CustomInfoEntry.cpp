/*
 * Fills an entry's fixed name and value arrays through one cutting copy, so each field always ends
 * in a terminator and a null text becomes empty.
 */
#include "CustomInfoEntry.h"

#include <cstring>

namespace google_breakpad {

namespace {

// Copies at most capacity - 1 bytes and never ends inside a UTF-8 sequence.
void copyCut(char* target, std::size_t capacity, const char* source)
{
    if (!source)
        source = "";
    std::size_t length = std::strlen(source);
    if (length >= capacity) {
        length = capacity - 1;
        // With capacity 64, take a 70-byte text whose two-byte character fills bytes 62 and 63.
        // Byte 63 is a continuation byte, so length drops to 62 and the whole character is left
        // out.
        while (length > 0 && (static_cast<unsigned char>(source[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memcpy(target, source, length);
    target[length] = '\0';
}

} // namespace

CustomInfoEntry::CustomInfoEntry()
{
    name[0] = '\0';
    value[0] = '\0';
}

CustomInfoEntry::CustomInfoEntry(const char* entryName, const char* entryValue)
{
    set(entryName, entryValue);
}

void CustomInfoEntry::set(const char* entryName, const char* entryValue)
{
    setName(entryName);
    setValue(entryValue);
}

void CustomInfoEntry::setName(const char* entryName)
{
    copyCut(name, kNameMaxLength, entryName);
}

void CustomInfoEntry::setValue(const char* entryValue)
{
    copyCut(value, kValueMaxLength, entryValue);
}

} // namespace google_breakpad
