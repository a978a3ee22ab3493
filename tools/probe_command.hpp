// probe: audits a running endpoint against the level the library gives a service.
#ifndef TLS_PROFILE_PROBE_COMMAND_HPP
#define TLS_PROFILE_PROBE_COMMAND_HPP

#include <string>

#include "handshake.hpp"

namespace tls_profile {

// Exit status 1 also when the endpoint differs from the level in any check.
int run_probe(const Endpoint& endpoint, const std::string& service, bool as_json);

}  // namespace tls_profile

#endif
