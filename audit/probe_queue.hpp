// The endpoint probes of check, side by side: at most jobs handshakes under way in all and at most
// ENDPOINT_OVERLAP (never more than jobs) with any one endpoint, started in the order of the list
// and each given back at its place in it, within the check's deadline.
#ifndef TLS_PROFILE_PROBE_QUEUE_HPP
#define TLS_PROFILE_PROBE_QUEUE_HPP

#include <vector>

#include "endpoint_probe.hpp"
#include "probe_progress.hpp"

namespace tls_profile {

// How many handshakes check has under way at once unless told otherwise.
constexpr int DEFAULT_PROBE_JOBS = 64;

struct QueuedProbe {
    Endpoint endpoint;
    Starttls starttls = Starttls::none;
    const ServiceContext* level;  // read beforehand: the library is not called from the threads
};

struct ProbeQueueLimits {
    int jobs = DEFAULT_PROBE_JOBS;  // 1: one handshake after another, the list's order
    double step_seconds = 5;        // as TimeLimits
    double probe_seconds = 60;
    Clock::time_point deadline = Clock::time_point::max();  // no probe starts after it
    double deadline_seconds = 0;
};

struct QueuedFindings {
    ProbeFindings findings;
    bool reached = true;  // false: the deadline had passed before the probe's turn came
};

// The probes' findings in the order of probes. The caller ignores SIGPIPE. observer, when given,
// is told of every handshake and of every probe that ends, under the queue's lock.
std::vector<QueuedFindings> probe_queue(const std::vector<QueuedProbe>& probes,
                                        const ProbeQueueLimits& limits,
                                        const QueueObserver& observer = {});

}  // namespace tls_profile

#endif
