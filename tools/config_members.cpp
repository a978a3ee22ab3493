/*
 * Compares the member names of a registration config, and of each service in it, with fixed lists
 * and reports those not listed. unknown_members walks the config and makes the prefix that says
 * where a member stands; add_unknown does the comparing and adds to one shared list of problems.
 */
#include "config_members.hpp"

#include "closest_word.hpp"
#include "escaped_text.hpp"

namespace tls_profile {
namespace {

// What the library reads of a config and of each of its services (src/validator.cpp).
const std::vector<std::string> CONFIG_MEMBERS = {"services", "system-service"};
const std::vector<std::string> SERVICE_MEMBERS = {"service", "display-name", "display-name-i18n",
                                                  "mustache-path", "reloader-path"};

bool known(const std::string& name, const std::vector<std::string>& members) {
    for (const std::string& member : members)
        if (member == name) return true;
    return false;
}

// index goes into each problem as given: -1 for the config itself, otherwise the service's place
// in the array. The raw name is stored beside the message, where it is made printable.
void add_unknown(const Json::Value& object, const std::vector<std::string>& members, int index,
                 const std::string& where, std::vector<qelmtls::ConfigProblem>& problems) {
    for (const std::string& name : object.getMemberNames()) {
        if (known(name, members)) continue;
        const std::string meant = closest_word(name, members);
        std::string message = where + "unknown member \"" + printable(name) + "\"";
        if (!meant.empty()) message += " (did you mean \"" + meant + "\"?)";
        problems.push_back({index, name, message});
    }
}

}  // namespace

std::vector<qelmtls::ConfigProblem> unknown_members(const Json::Value& config) {
    std::vector<qelmtls::ConfigProblem> problems;
    // A config that is no object has no member names to ask for, so this test comes first.
    if (!config.isObject()) return problems;
    add_unknown(config, CONFIG_MEMBERS, -1, "", problems);
    const Json::Value* services = config.find("services", "services" + 8);
    if (services == nullptr || !services->isArray()) return problems;
    for (Json::ArrayIndex index = 0; index < services->size(); ++index) {
        const Json::Value& service = (*services)[index];
        // An entry that is no object is skipped, but still counts: the indexes stay those of the
        // array.
        if (!service.isObject()) continue;
        const Json::Value* name = service.find("service", "service" + 7);
        std::string where = "services[" + std::to_string(index) + "]";
        // The name is added only when it is a string; without one the index alone tells the user
        // which service is meant.
        if (name != nullptr && name->isString()) where += " (" + printable(name->asString()) + ")";
        add_unknown(service, SERVICE_MEMBERS, static_cast<int>(index), where + ": ", problems);
    }
    return problems;
}

}  // namespace tls_profile
