#pragma once

#include <string>

// The answer of the storage service to a stored upload: a small JSON object whose
// "key" names the stored file.
class StorageAnswer
{
public:
    // The storage key of an answer; empty when the answer is no JSON object, has no
    // string "key", or that key holds a NUL (it travels as a NUL-terminated text).
    static std::string key(const std::string& answer);
};
