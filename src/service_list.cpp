#include "service_list.hpp"

#include "json_access.hpp"

namespace qelmtls {
namespace {

// The validation admits only null, booleans and numbers here, on which asBool does not throw.
bool system_flag_of(const Json::Value& config) {
    const Json::Value* flag = json::find_member(config, "system-service");
    return flag != nullptr && (flag->isBool() || flag->isNumeric()) && flag->asBool();
}

}  // namespace

std::vector<ServiceDesc> service_list_of(const Json::Value& registration_config) {
    std::vector<ServiceDesc> services;
    const Json::Value* array = json::find_member(registration_config, "services");
    if (array == nullptr || !array->isArray()) return services;
    const bool system = system_flag_of(registration_config);
    for (Json::Value::ArrayIndex i = 0; i < array->size(); ++i) {
        ServiceDesc service;
        service.from_json((*array)[i]);
        if (system) service.set_system_service();
        services.push_back(service);
    }
    return services;
}

}  // namespace qelmtls
