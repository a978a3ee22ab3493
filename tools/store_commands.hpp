// Commands that read and change levels: status, get-default, set-default, get, set.
#ifndef TLS_PROFILE_STORE_COMMANDS_HPP
#define TLS_PROFILE_STORE_COMMANDS_HPP

#include <string>

#include <json/value.h>

namespace tls_profile {

// {"default-level", "default-level-name", "services": [{"service", "display-name",
// "current-level", "effective-level", "effective-level-name", "mustache-path",
// "reloader-path"}]}, services in name order, a path null when the descriptor names none; or a
// null value when the data store cannot be loaded.
Json::Value status_document();

// With as_json each prints one document: get-default {"default-level", "default-level-name"};
// set-default {"changed", "default-level", "default-level-name"}; get {"service",
// "effective-level", "effective-level-name"}; set {"service", "changed", "current-level",
// "follows-default"}; status the document above. A failure adds "error" (or, for status, is
// {"error"} alone).
int run_status(bool as_json);
int run_get_default(bool as_json);
int run_set_default(int level, bool as_json);
int run_get_service(const std::string& service, bool as_json);
int run_set_service(const std::string& service, int level, bool as_json);

// What a set or set-default does after a change: with apply, what apply does, its "render" and
// "reload" in the same document. A level that is already the one asked changes nothing
// ("changed": false) and writes nothing.
struct LevelChangeOptions {
    bool apply = false;
    int timeout_seconds = 120;  // each reloader's, with apply
};
int run_set_default(int level, const LevelChangeOptions& options, bool as_json);
int run_set_service(const std::string& service, int level, const LevelChangeOptions& options,
                    bool as_json);

}  // namespace tls_profile

#endif
