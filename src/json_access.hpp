// Reading JSON that came from outside. JsonCpp throws when an accessor meets another type, and
// even isMember throws on arrays; these helpers test the type first.
#ifndef QELMTLS_JSON_ACCESS_HPP
#define QELMTLS_JSON_ACCESS_HPP

#include <string>

#include <json/value.h>

namespace qelmtls::json {

// The member, or nullptr when value is not an object or has no such member.
inline const Json::Value* find_member(const Json::Value& value, const char* key) {
    if (!value.isObject()) return nullptr;
    return value.find(key, key + std::char_traits<char>::length(key));
}

inline const Json::Value* find_member(const Json::Value& value, const std::string& key) {
    if (!value.isObject()) return nullptr;
    return value.find(key.data(), key.data() + key.size());
}

inline bool has_member(const Json::Value& value, const char* key) {
    return find_member(value, key) != nullptr;
}

inline std::string string_or_empty(const Json::Value* value) {
    return value != nullptr && value->isString() ? value->asString() : std::string();
}

inline int int_or_zero(const Json::Value* value) {
    return value != nullptr && value->isInt() ? value->asInt() : 0;
}

inline bool is_nonempty_string(const Json::Value* value) {
    return value != nullptr && value->isString() && !value->asString().empty();
}

}  // namespace qelmtls::json

#endif
