// probe: audits a running endpoint against the level the library gives a service.
#ifndef TLS_PROFILE_PROBE_COMMAND_HPP
#define TLS_PROFILE_PROBE_COMMAND_HPP

#include <string>
#include <vector>

#include <json/value.h>

#include "handshake.hpp"
#include "service_context.hpp"

namespace tls_profile {

struct ProbeOptions {
    std::string starttls;         // "" or a protocol of starttls_protocols()
    std::string xmpp_domain;      // "" for the endpoint's host
    double timeout_seconds = 5;   // connecting, each STARTTLS reply, each handshake
};

// The whole probe ends within this many timeouts.
constexpr double PROBE_TIMEOUTS = 12;

// One row of a probe's table: what the level expects, what the endpoint did.
struct ProbeCheck {
    std::string name;
    std::string expected;
    std::string measured;
    bool ok;
};

// What probing one endpoint found: the checks, or why the probe could not finish them.
struct ProbeFindings {
    std::vector<ProbeCheck> checks;
    int handshakes = 0;
    std::string error;  // a sentence without its full stop; "" when the probe ran
    int differences() const;
};

// The probe's handshakes and checks against a level read with read_service_context, without a
// word printed. The caller ignores SIGPIPE.
ProbeFindings probe_endpoint(const ProbeTarget& target, const ServiceContext& level);

// The checks as rows of a JSON document: check, expected, measured, result ("ok" or "differs").
Json::Value checks_document(const std::vector<ProbeCheck>& checks);

// Exit status 1 also when the endpoint differs from the level in any check.
int run_probe(const Endpoint& endpoint, const std::string& service, const ProbeOptions& options,
              bool as_json);

}  // namespace tls_profile

#endif
