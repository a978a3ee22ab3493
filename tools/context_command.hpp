// The command that shows the server context a service (or a level) gets, read back from a real
// one.
#ifndef TLS_PROFILE_CONTEXT_COMMAND_HPP
#define TLS_PROFILE_CONTEXT_COMMAND_HPP

#include <string>

#include <json/value.h>

#include "service_context.hpp"

namespace tls_profile {

// {"service" (null for a level shown without one), "effective-level", "effective-level-name", "protocols", "min-protocol",
// "max-protocol" (null: open at that end), "security-level", "options", "option-names", "ciphers": {"TLS 1.0": [...], ...},
// "groups", "dh-bits" (null: no DHE)}.
Json::Value context_document(const ServiceContext& context);

// level: the level to show without a service (service is then ""); negative: service's.
int run_context_report(const std::string& service, bool as_json, int level = -1);

}  // namespace tls_profile

#endif
