/*
 * Checks the shape of two kinds of JSON document. The datastore check logs the first fault it
 * meets and stops there. The registration check goes through the whole config and logs nothing:
 * its helpers add each problem through a ProblemList to the caller's vector, and the config passes
 * when that vector has not grown. validate_registration_config runs the same check and throws the
 * list away.
 */
#include "validator.hpp"

#include "json_access.hpp"
#include "log.hpp"

namespace qelmtls {
namespace {

bool valid_service_entry(const Json::Value& entry) {
    const Json::Value* display_name = json::find_member(entry, "display-name");
    // Only the type is tested, so an empty display name passes, while display-name-i18n may be
    // left out but not be empty.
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
    // JsonCpp's isInt goes by value, so 2.0 passes while 2.5, or a number outside the range of
    // int, does not.
    if (level != nullptr && !level->isInt()) {
        QELMTLS_LOG("Invalid format: no current-level.");
        return false;
    }
    return true;
}

// Holds a reference to the caller's vector, so it must not outlive that vector.
class ProblemList {
public:
    explicit ProblemList(std::vector<ConfigProblem>& problems) : problems_(problems) {}

    // A negative index marks a problem of the config itself. Index 2 with member service gives:
    // services[2]: "service" is required. With -1 the text starts at the quoted member name.
    void add(int index, const char* member, const std::string& rule) {
        std::string where = index < 0 ? std::string() : "services[" + std::to_string(index) + "]";
        std::string text = std::string("\"") + member + "\" " + rule;
        problems_.push_back(ConfigProblem{index, member, where.empty() ? text : where + ": " + text});
    }

private:
    std::vector<ConfigProblem>& problems_;
};

// A string member: required or not, and whether it may be empty.
void check_string(const Json::Value& object, int index, const char* key, bool required,
                  bool may_be_empty, ProblemList& problems) {
    // The branches exclude one another, so a member yields at most one problem. The type is tested
    // before asString, which throws on arrays and objects.
    const Json::Value* member = json::find_member(object, key);
    if (member == nullptr) {
        if (required) problems.add(index, key, "is required");
    } else if (!member->isString()) {
        problems.add(index, key, "must be a string");
    } else if (!may_be_empty && member->asString().empty()) {
        problems.add(index, key, "must not be empty");
    }
}

void check_service_object(const Json::Value& service, int index, ProblemList& problems) {
    if (!service.isObject()) {
        problems.add(index, "service", "is required (the element is not a JSON object)");
        // Stops here so that an element that is no object gives one problem, not one for each
        // required member.
        return;
    }
    check_string(service, index, "service", true, false, problems);
    const std::string name = json::string_or_empty(json::find_member(service, "service"));
    // find covers the whole string, past any NUL. A name holding both characters is reported for
    // the slash only.
    if (name.find('/') != std::string::npos)
        problems.add(index, "service", "must not contain \"/\"");
    else if (name.find('\0') != std::string::npos)
        problems.add(index, "service", "must not contain a NUL character");
    check_string(service, index, "display-name", true, true, problems);
    for (const char* key : {"display-name-i18n", "mustache-path", "reloader-path"})
        check_string(service, index, key, false, false, problems);
}

// JsonCpp's boolean conversion throws on strings, arrays and objects.
bool valid_system_service_flag(const Json::Value& config) {
    const Json::Value* flag = json::find_member(config, "system-service");
    // Null counts as not set. Numbers are let through because system_flag_of converts them: 0
    // gives false and 1 gives true.
    return flag == nullptr || flag->isNull() || flag->isBool() || flag->isNumeric();
}

}  // namespace

bool validate_datastore_format(const Json::Value& document) {
    // Only the presence of default-level is checked, not its type.
    if (!json::has_member(document, "default-level")) {
        QELMTLS_LOG("Invalid format: no default-level");
        return false;
    }
    const Json::Value* services = json::find_member(document, "services");
    // Here services is an object, whereas a registration config has an array. An empty object
    // passes.
    if (services == nullptr || !services->isObject()) {
        QELMTLS_LOG("Invalid format: no services field.");
        return false;
    }
    for (Json::Value::const_iterator it = services->begin(); it != services->end(); ++it)
        if (!valid_service_entry(*it)) return false;
    return true;
}

bool check_registration_config(const Json::Value& config, std::vector<ConfigProblem>& problems) {
    // The vector may already hold problems from an earlier check, so the verdict compares sizes:
    // two before and two after is a pass.
    const std::size_t before = problems.size();
    ProblemList list(problems);
    const Json::Value* services = json::find_member(config, "services");
    if (services == nullptr)
        list.add(-1, "services", config.isObject() ? "is required"
                                                   : "is required (the config is not a JSON object)");
    else if (!services->isArray())
        list.add(-1, "services", "must be an array");
    else
        for (Json::Value::ArrayIndex i = 0; i < services->size(); ++i)
            check_service_object((*services)[i], static_cast<int>(i), list);
    // Checked whatever became of services, so one call reports faults in both.
    if (!valid_system_service_flag(config)) list.add(-1, "system-service", "must be true or false");
    return problems.size() == before;
}

bool validate_registration_config(const Json::Value& config) {
    std::vector<ConfigProblem> problems;
    return check_registration_config(config, problems);
}

}  // namespace qelmtls
