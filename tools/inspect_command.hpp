// inspect: the server context a service would get, read from a real one.
#ifndef TLS_PROFILE_INSPECT_COMMAND_HPP
#define TLS_PROFILE_INSPECT_COMMAND_HPP

#include <string>

#include <json/value.h>

#include "service_context.hpp"

namespace tls_profile {

// {"service" (null for a level shown without one), "effective-level", "effective-level-name", "protocols", "min-protocol",
// "max-protocol" (null: open at that end), "security-level", "options", "option-names", "ciphers": {"TLS 1.0": [...], ...},
// "groups", "dh-bits" (null: no DHE)}.
Json::Value inspect_document(const ServiceContext& context);

// level: the level to show without a service (service is then ""); negative: service's.
int run_inspect(const std::string& service, bool as_json, int level = -1);

}  // namespace tls_profile

#endif
