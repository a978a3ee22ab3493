// probe: audits a running endpoint against the level the library gives a service.
#ifndef TLS_PROFILE_PROBE_COMMAND_HPP
#define TLS_PROFILE_PROBE_COMMAND_HPP

#include <string>

#include "handshake.hpp"

namespace tls_profile {

struct ProbeOptions {
    std::string starttls;         // "", "smtp" or "imap"
    double timeout_seconds = 5;   // connecting, each STARTTLS reply, each handshake
};

// The whole probe ends within this many timeouts.
constexpr double PROBE_TIMEOUTS = 12;

// Exit status 1 also when the endpoint differs from the level in any check.
int run_probe(const Endpoint& endpoint, const std::string& service, const ProbeOptions& options,
              bool as_json);

}  // namespace tls_profile

#endif
