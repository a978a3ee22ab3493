#include "store_commands.hpp"

#include <iostream>

#include <qelmtls/qelmtls.hpp>

#include "console.hpp"
#include "json_text.hpp"
#include "level_names.hpp"

namespace tls_profile {
namespace {

constexpr int STORE_UNLOADABLE = -2;

const char STORE_UNLOADABLE_SENTENCE[] = "the data store cannot be loaded";

int int_member(const Json::Value& object, const char* key) {
    const Json::Value& value = member(object, key);
    return value.isInt() ? value.asInt() : 0;
}

Json::Value path_member(const Json::Value& descriptor, const char* key) {
    const Json::Value& value = member(descriptor, key);
    if (value.isString() && !value.asString().empty()) return value;
    return Json::Value();
}

// The descriptor the service joined with; the store does not keep its paths.
Json::Value read_descriptor(const std::string& service) {
    std::string path = std::string(qelmtls::SERVICES_DIR) + service + qelmtls::SERVICE_FILE_SUFFIX;
    Json::Value descriptor;
    std::string error;
    if (!read_json_document(path, descriptor, error)) {
        std::cerr << "tls-profile: service " << service << ": " << error << '\n';
        return Json::Value();
    }
    return descriptor;
}

Json::Value service_status(const std::string& service, const Json::Value& entry) {
    const Json::Value& display_name = member(entry, "display-name");
    int effective = qelmtls::DataStoreProvider().get_service_level(service);
    Json::Value descriptor = read_descriptor(service);
    Json::Value status(Json::objectValue);
    status["service"] = service;
    status["display-name"] = display_name.isString() ? display_name.asString() : std::string();
    status["current-level"] = int_member(entry, "current-level");
    status["effective-level"] = effective;
    status["effective-level-name"] = level_name(effective);
    status["mustache-path"] = path_member(descriptor, "mustache-path");
    status["reloader-path"] = path_member(descriptor, "reloader-path");
    return status;
}

std::string text_or_none(const Json::Value& value) {
    return value.isString() ? value.asString() : std::string("none");
}

std::string describe_own_level(int level) {
    return level == 0 ? std::string("default (0)") : describe_level(level);
}

void print_status_text(const Json::Value& status) {
    std::cout << "default level: " << describe_level(status["default-level"].asInt()) << '\n';
    const Json::Value& services = status["services"];
    if (services.empty()) std::cout << "services: none\n";
    for (const Json::Value& service : services) {
        std::cout << '\n' << service["service"].asString() << " (" << service["display-name"].asString()
                  << ")\n"
                  << "  own level:       " << describe_own_level(service["current-level"].asInt())
                  << '\n'
                  << "  effective level: " << describe_level(service["effective-level"].asInt())
                  << '\n'
                  << "  template:        " << text_or_none(service["mustache-path"]) << '\n'
                  << "  reloader:        " << text_or_none(service["reloader-path"]) << '\n';
    }
}

// Whether the service is joined, asked before a change so that the answer is a clear sentence
// rather than the library's -1, which also means a failed write.
bool is_joined(const std::string& service, const Json::Value& services) {
    return services.isObject() && services.isMember(service);
}

}  // namespace

Json::Value status_document() {
    qelmtls::DataStoreProvider store;
    int default_level = store.get_default_level();
    if (default_level == STORE_UNLOADABLE) return Json::Value();
    Json::Value services = store.list_services();
    if (!services.isObject()) return Json::Value();
    Json::Value status(Json::objectValue);
    status["default-level"] = default_level;
    status["default-level-name"] = level_name(default_level);
    status["services"] = Json::Value(Json::arrayValue);
    for (const std::string& name : services.getMemberNames())
        status["services"].append(service_status(name, member(services, name)));
    return status;
}

int run_status(bool as_json) {
    Json::Value status = status_document();
    if (status.isNull()) return fail(std::string(STORE_UNLOADABLE_SENTENCE) + ".");
    if (as_json)
        print_json(status);
    else
        print_status_text(status);
    return EXIT_OK;
}

int run_get_default() {
    int level = qelmtls::DataStoreProvider().get_default_level();
    if (level == STORE_UNLOADABLE) return fail(std::string(STORE_UNLOADABLE_SENTENCE) + ".");
    std::cout << describe_level(level) << '\n';
    return EXIT_OK;
}

int run_set_default(int level) {
    int result = qelmtls::DataStoreProvider().set_default_level(
        static_cast<qelmtls::TlsProfileLevel>(level));
    if (result == STORE_UNLOADABLE) return fail(std::string(STORE_UNLOADABLE_SENTENCE) + ".");
    if (result != 0) return fail("the data store could not be written.");
    std::cout << "default level set to " << describe_level(level) << '\n';
    return EXIT_OK;
}

int run_get_service(const std::string& service) {
    int level = qelmtls::DataStoreProvider().get_service_level(service);
    if (level == STORE_UNLOADABLE) return fail(std::string(STORE_UNLOADABLE_SENTENCE) + ".");
    if (level == -1) return fail("service " + service + " has not joined the framework.");
    std::cout << describe_level(level) << '\n';
    return EXIT_OK;
}

int run_set_service(const std::string& service, int level) {
    qelmtls::DataStoreProvider store;
    Json::Value services = store.list_services();
    if (!services.isObject()) return fail(std::string(STORE_UNLOADABLE_SENTENCE) + ".");
    if (!is_joined(service, services))
        return fail("service " + service + " has not joined the framework.");
    int result = store.set_service_level(service, static_cast<qelmtls::TlsProfileLevel>(level));
    if (result == STORE_UNLOADABLE) return fail(std::string(STORE_UNLOADABLE_SENTENCE) + ".");
    if (result != 0) return fail("the data store could not be written.");
    if (level == 0)
        std::cout << service << " follows the default level\n";
    else
        std::cout << service << " set to " << describe_level(level) << '\n';
    return EXIT_OK;
}

}  // namespace tls_profile
