// The measuring half of a probe: the handshakes with an endpoint and the checks of what they
// measured against the level the library gives a service, without a word printed.
#ifndef TLS_PROFILE_ENDPOINT_PROBE_HPP
#define TLS_PROFILE_ENDPOINT_PROBE_HPP

#include <string>
#include <vector>

#include "handshake.hpp"
#include "key_exchange.hpp"
#include "service_context.hpp"

namespace tls_profile {

// The whole probe ends within this many timeouts.
constexpr double PROBE_TIMEOUTS = 12;

// The suites an endpoint accepts at one version, beside those the level would use with the
// endpoint's certificate.
struct CipherAudit {
    int version = 0;
    std::vector<std::string> accepted;  // in the order the server chose them
    std::vector<std::string> expected;
    std::vector<std::string> missing;
    std::vector<std::string> extra;
};

// What the endpoint did; the checks compare it with what the level's context does.
struct Measurement {
    std::vector<CipherAudit> ciphers;  // one per protocol version
    std::vector<std::string> certificate_types;
    KeyExchange key_exchange;
};

// One row of a probe's table: what the level expects, what the endpoint did.
struct ProbeCheck {
    std::string name;
    std::string expected;
    std::string measured;
    bool ok;
};

// What probing one endpoint found: the checks and what they were made from, or why the probe could
// not finish them.
struct ProbeFindings {
    std::vector<ProbeCheck> checks;
    Measurement measurement;
    int handshakes = 0;
    std::string error;  // a sentence without its full stop; "" when the probe ran
    int differences() const;
};

// The probe's handshakes and checks over TCP, against a level read with read_service_context. The
// caller ignores SIGPIPE.
ProbeFindings probe_endpoint(const ProbeTarget& target, const ServiceContext& level);

// The same through any handshaker, a server context in memory included (memory_handshaker): when
// the handshaker gives up, handshaker_error says why. endpoint names the peer in sentences.
ProbeFindings probe_through(const Handshaker& handshaker, const Endpoint& endpoint,
                            const std::string& handshaker_error, const ServiceContext& level);

}  // namespace tls_profile

#endif
