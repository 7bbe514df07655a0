#include "StorageAnswer.h"

#include <cpprest/json.h>

#include <exception>
#include <system_error>

std::string StorageAnswer::key(const std::string& answer)
{
    web::json::value json;
    try {
        std::error_code parseError;
        json = web::json::value::parse(answer, parseError);
        if (parseError)
            return std::string();
    } catch (const std::exception&) {
        // Escapes that are no valid UTF-16 (a lone or doubled surrogate) throw even here.
        return std::string();
    }
    if (!json.is_object() || !json.has_string_field("key"))
        return std::string();
    const std::string key = json.at("key").as_string();
    if (key.find('\0') != std::string::npos)
        return std::string();
    return key;
}
