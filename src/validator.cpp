#include "validator.hpp"

#include "json_access.hpp"
#include "log.hpp"

namespace qelmtls {
namespace {

bool valid_service_entry(const Json::Value& entry) {
    const Json::Value* display_name = json::find_member(entry, "display-name");
    if (display_name == nullptr || !display_name->isString()) {
        QELMTLS_LOG("Invalid format: no display-name.");
        return false;
    }
    const Json::Value* i18n = json::find_member(entry, "display-name-i18n");
    if (i18n != nullptr && !json::is_nonempty_string(i18n)) {
        QELMTLS_LOG("Invalid format: incorrect type of display-name-i18n.");
        return false;
    }
    const Json::Value* level = json::find_member(entry, "current-level");
    if (level != nullptr && !level->isInt()) {
        QELMTLS_LOG("Invalid format: no current-level.");
        return false;
    }
    return true;
}

// A member the object may leave out, but that must be a non-empty string when it is there.
bool optional_nonempty_string(const Json::Value& object, const char* key) {
    const Json::Value* member = json::find_member(object, key);
    return member == nullptr || json::is_nonempty_string(member);
}

bool valid_service_object(const Json::Value& service) {
    const Json::Value* name = json::find_member(service, "service");
    if (!json::is_nonempty_string(name) || !is_file_name_component(name->asString())) return false;
    const Json::Value* display_name = json::find_member(service, "display-name");
    if (display_name == nullptr || !display_name->isString()) return false;
    return optional_nonempty_string(service, "display-name-i18n") &&
           optional_nonempty_string(service, "mustache-path") &&
           optional_nonempty_string(service, "reloader-path");
}

// JsonCpp's boolean conversion throws on strings, arrays and objects.
bool valid_system_service_flag(const Json::Value& config) {
    const Json::Value* flag = json::find_member(config, "system-service");
    return flag == nullptr || flag->isNull() || flag->isBool() || flag->isNumeric();
}

}  // namespace

bool is_file_name_component(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool validate_datastore_format(const Json::Value& document) {
    if (!json::has_member(document, "default-level")) {
        QELMTLS_LOG("Invalid format: no default-level");
        return false;
    }
    const Json::Value* services = json::find_member(document, "services");
    if (services == nullptr || !services->isObject()) {
        QELMTLS_LOG("Invalid format: no services field.");
        return false;
    }
    for (Json::Value::const_iterator it = services->begin(); it != services->end(); ++it)
        if (!valid_service_entry(*it)) return false;
    return true;
}

bool validate_registration_config(const Json::Value& config) {
    const Json::Value* services = json::find_member(config, "services");
    if (services == nullptr || !services->isArray()) return false;
    for (Json::Value::ArrayIndex i = 0; i < services->size(); ++i)
        if (!valid_service_object((*services)[i])) return false;
    return valid_system_service_flag(config);
}

}  // namespace qelmtls
