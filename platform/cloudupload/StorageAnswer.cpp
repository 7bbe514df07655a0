#include "StorageAnswer.h"

#include <cpprest/json.h>

#include <system_error>

std::string StorageAnswer::key(const std::string& answer)
{
    std::error_code parseError;
    const web::json::value json = web::json::value::parse(answer, parseError);
    if (parseError || !json.is_object() || !json.has_string_field("key"))
        return std::string();
    const std::string key = json.at("key").as_string();
    if (key.find('\0') != std::string::npos)
        return std::string();
    return key;
}
