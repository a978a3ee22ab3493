// The measuring half of a probe: the handshakes with an endpoint and the checks of what they
// measured against the level the library gives a service, without a word printed.
#ifndef TLS_PROFILE_ENDPOINT_PROBE_HPP
#define TLS_PROFILE_ENDPOINT_PROBE_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handshake.hpp"
#include "key_exchange.hpp"
#include "probe_progress.hpp"
#include "service_context.hpp"

namespace tls_profile {

// The whole probe ends within this many timeouts.
constexpr double PROBE_TIMEOUTS = 12;

// The most handshakes with one endpoint under way at once: enough to wait on several round trips
// together, few enough that no server sees a flood from one audit.
constexpr int ENDPOINT_OVERLAP = 4;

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
    ProbeFailure error;  // empty when the probe ran
    int differences() const;
};

// One endpoint's probe as chains of handshakes that do not depend on one another: each protocol
// version's suites, the groups, DHE. Each chain runs once, on any thread, with a handshaker of its
// own; the first chain opens the probe with a handshake that offers every version before any other
// goes, so the first chain must be started first (the others wait for it). After the first
// handshake that ends the probe (no connection, no answer in time, an answer that is not TLS)
// every further handshake of every chain is skipped; but once the opening was answered, a
// handshake that gets no answer at all within its step is a refused offer.
// finish(), once they have all run, compares what they measured with the level.
class ProbeRun {
public:
    ProbeRun(const Endpoint& endpoint, const ServiceContext& level);
    ProbeRun(const ProbeRun&) = delete;
    ProbeRun& operator=(const ProbeRun&) = delete;

    std::size_t chains() const { return chains_.size(); }
    // Called after each handshake and when a chain ends; set before any chain runs.
    void observe(ProbeObserver observer) { observer_ = std::move(observer); }
    HandshakeCount count() const;
    // handshaker_error: where the handshaker says why it could not go on.
    void run_chain(std::size_t chain, const Handshaker& handshaker,
                   const ProbeFailure& handshaker_error);
    ProbeFindings finish();

private:
    struct Chain {
        int handshakes = 0;
        bool lost = false;
        bool tls_answer = false;
        ProbeFailure error;
        std::vector<std::string> certificate_types;  // in the order first seen
        CipherAudit ciphers;                         // of a version's chain
        KeyExchange key_exchange;                    // of the groups' or DHE's chain
    };

    // What the observer is told: per chain, guarded by counting_.
    struct ChainCount {
        int made = 0;
        int guess = 0;  // what the chain takes with a server that keeps to the level
        bool ended = false;
    };

    std::optional<Handshake> shake(Chain& chain, const Handshaker& handshaker,
                                   const ProbeFailure& handshaker_error, const ClientOffer& offer);
    std::optional<Handshake> attempt(Chain& chain, std::size_t counted_in,
                                     const Handshaker& handshaker,
                                     const ProbeFailure& handshaker_error, const ClientOffer& offer,
                                     bool opening);
    void open_probe(Chain& chain, const Handshaker& handshaker,
                    const ProbeFailure& handshaker_error);
    void wait_until_opened();
    void open();
    void tally(std::size_t chain, bool ended);
    HandshakeCount count_locked() const;

    Endpoint endpoint_;
    const ServiceContext& level_;
    std::vector<Chain> chains_;
    std::atomic<bool> lost_{false};
    std::atomic<std::size_t> versions_done_{0};
    std::atomic<bool> version_answered_{false};
    std::mutex gate_;
    std::condition_variable opened_;
    bool open_ = false;  // the opening handshake is done
    ProbeObserver observer_;
    mutable std::mutex counting_;
    std::vector<ChainCount> counts_;
};

// The handshakes a probe against the level takes when the server keeps to it: the estimate of a
// probe not yet started.
int expected_handshakes(const ServiceContext& level);

// The probe's handshakes and checks over TCP, against a level read with read_service_context, with
// up to overlap handshakes under way at once (1: one after another). The caller ignores SIGPIPE.
// observer, when given, follows the handshakes.
ProbeFindings probe_endpoint(const ProbeTarget& target, const ServiceContext& level,
                             int overlap = ENDPOINT_OVERLAP, const ProbeObserver& observer = {});

// The same through any handshaker, one handshake after another, a server context in memory
// included (memory_handshaker): when the handshaker gives up, handshaker_error says why. endpoint
// names the peer in failures.
ProbeFindings probe_through(const Handshaker& handshaker, const Endpoint& endpoint,
                            const ProbeFailure& handshaker_error, const ServiceContext& level,
                            const ProbeObserver& observer = {});

}  // namespace tls_profile

#endif
