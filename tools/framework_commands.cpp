#include "framework_commands.hpp"

#include <iostream>

#include <qelmtls/qelmtls.hpp>

#include "console.hpp"
#include "json_text.hpp"

namespace tls_profile {
namespace {

// The names a registration config lists, for the confirmation line; the library has validated
// the config by the time this runs.
std::string service_names(const Json::Value& config) {
    std::string names;
    const Json::Value& services = member(config, "services");
    if (!services.isArray()) return names;
    for (const Json::Value& service : services) {
        const Json::Value& name = member(service, "service");
        if (!name.isString()) continue;
        names += (names.empty() ? "" : ", ") + name.asString();
    }
    return names.empty() ? std::string("no services") : names;
}

using RegistrationOperation = int (qelmtls::APIProvider::*)(const Json::Value&) const;

int run_registration(const std::string& file, RegistrationOperation operation, const char* done,
                     const char* failed) {
    Json::Value config;
    std::string error;
    if (!read_json_document(file, config, error)) return fail(error + ".");
    if ((qelmtls::APIProvider().*operation)(config) != 0) return fail(failed);
    std::cout << done << ": " << service_names(config) << '\n';
    return EXIT_OK;
}

}  // namespace

int run_join(const std::string& file) {
    return run_registration(file, &qelmtls::APIProvider::join_framework, "joined",
                            "joining failed; nothing was joined.");
}

int run_leave(const std::string& file) {
    return run_registration(file, &qelmtls::APIProvider::leave_framework, "left",
                            "leaving failed; nothing was removed.");
}

int run_render() {
    // Rendering reports each service that could not be brought up to date in the log only.
    qelmtls::APIProvider().render_service_template();
    std::cout << "rendered the templates of the joined services\n";
    return EXIT_OK;
}

int run_reload() {
    // Reloaders write to the same standard output; what the tool printed comes first.
    std::cout.flush();
    if (qelmtls::APIProvider().execute_service_reloader() != 0)
        return fail("reloading failed: a reloader directory cannot be listed.");
    std::cout << "ran the reloaders\n";
    return EXIT_OK;
}

int run_apply() {
    run_render();
    return run_reload();
}

int run_regen() {
    if (qelmtls::APIProvider().regen_framework_config() != 0)
        return fail("rebuilding the service entries failed.");
    std::cout << "rebuilt the service entries from the descriptor files\n";
    return EXIT_OK;
}

}  // namespace tls_profile
