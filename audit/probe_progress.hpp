// How far probes have got, for a front that shows it while they run: counts only, no words. The
// engine calls an observer from the probes' threads, one call at a time.
#ifndef TLS_PROFILE_PROBE_PROGRESS_HPP
#define TLS_PROFILE_PROBE_PROGRESS_HPP

#include <cstddef>
#include <functional>

namespace tls_profile {

// The handshakes of one probe or of a whole queue of them. How many a probe makes is known only
// once each chain has been refused: until then expected is an estimate (what a server that keeps
// to its level would take), refined after every handshake, and never below made.
struct HandshakeCount {
    int made = 0;
    int expected = 0;
    bool exact = false;  // expected is what is made in all: every chain has ended
};

// One probe's progress, after each of its handshakes and once more when it ends.
using ProbeObserver = std::function<void(const HandshakeCount&)>;

// A queue's progress: the endpoint whose probe just made a handshake (or ended), as an index into
// the queue's list, and the counts over the whole list.
struct QueueProgress {
    std::size_t endpoint = 0;
    std::size_t endpoints_done = 0;  // probes that have ended, reached or not
    std::size_t endpoints = 0;
    HandshakeCount handshakes;
};

using QueueObserver = std::function<void(const QueueProgress&)>;

}  // namespace tls_profile

#endif
