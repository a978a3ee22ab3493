/*
 * Builds failures in layers: kind, endpoint and step first, then optionally the first
 * MAX_PEER_WORDS bytes of the peer's, and last, on a copy, which deadline passed.
 */
#include "probe_failure.hpp"

namespace tls_profile {

ProbeFailure probe_failure(FailureKind kind, const Endpoint& endpoint, const std::string& awaited) {
    ProbeFailure failure;
    failure.kind = kind;
    failure.endpoint = endpoint;
    failure.awaited = awaited;
    return failure;
}

ProbeFailure peer_failure(FailureKind kind, const Endpoint& endpoint, const std::string& bytes,
                          const std::string& awaited) {
    ProbeFailure failure = probe_failure(kind, endpoint, awaited);
    failure.peer_words = bytes.substr(0, MAX_PEER_WORDS);
    return failure;
}

ProbeFailure expired(ProbeFailure failure, const TimeLimits& limits, const Deadline& deadline) {
    // The outer limit matters only when probe_bound is set: with outer_seconds 30 the failure says
    // outer and 30, with 0 it says probe and probe_seconds.
    if (deadline.probe_bound && limits.outer_seconds > 0) {
        failure.expiry = Expiry::outer;
        failure.seconds = limits.outer_seconds;
    } else if (deadline.probe_bound) {
        failure.expiry = Expiry::probe;
        failure.seconds = limits.probe_seconds;
    } else {
        failure.expiry = Expiry::step;
        failure.seconds = limits.step_seconds;
    }
    return failure;
}

}  // namespace tls_profile
