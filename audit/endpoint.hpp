// A TCP endpoint under audit and the bounded waits of talking to it: every connection, read and
// handshake has a deadline, and a non-blocking socket with poll keeps a slow peer from moving it.
#ifndef TLS_PROFILE_ENDPOINT_HPP
#define TLS_PROFILE_ENDPOINT_HPP

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tls_profile {

struct Endpoint {
    std::string host;
    std::string port;
};

struct ProbeFailure;  // probe_failure.hpp

// "host:port" or "[v6 address]:port"; nullopt when it is neither.
std::optional<Endpoint> parse_endpoint(const std::string& text);
std::string endpoint_text(const Endpoint& endpoint);

using Clock = std::chrono::steady_clock;

// The time limits of one probe: each step (connecting, a STARTTLS reply, a handshake) has its own
// deadline, and no step outlasts the bound of the whole probe.
struct TimeLimits {
    double step_seconds = 5;
    double probe_seconds = 60;
    Clock::time_point probe_end = Clock::time_point::max();
    // probe_end is an outer deadline's (check --deadline), of this many seconds, that comes
    // before the probe's own bound; 0 when it is the probe's own.
    double outer_seconds = 0;
};

// Limits that start now.
TimeLimits limits_from_now(double step_seconds, double probe_seconds);
// The same, ending at outer_end (a deadline of outer_seconds) when that comes first.
TimeLimits limits_from_now(double step_seconds, double probe_seconds, Clock::time_point outer_end,
                           double outer_seconds);

struct Deadline {
    Clock::time_point at;
    bool probe_bound = false;  // the whole probe's bound comes first
};

Deadline next_deadline(const TimeLimits& limits);

// "5 s", "0.5 s".
std::string seconds_text(double seconds);

enum class Wait { ready, expired, failed };

// Waits until fd is ready for events (POLLIN, POLLOUT) or the deadline passes.
Wait wait_for(int fd, short events, const Deadline& deadline);

// endpoint_text for a sentence: control characters and the like escaped as console.hpp's
// printable does, as a host from a file or the command line may hold anything.
std::string shown_endpoint(const Endpoint& endpoint);

// One address a host name resolved to.
struct ResolvedAddress {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};
using Addresses = std::vector<ResolvedAddress>;

// The endpoint's addresses, looked up once for every connection of a probe, within the next
// step's deadline; nullopt with the reason in failure. getaddrinfo has no deadline of its own: a
// name that is not a numeric address is looked up on a thread of its own, which is left to finish
// alone when the deadline passes.
std::optional<Addresses> resolve_within(const Endpoint& endpoint, const TimeLimits& limits,
                                        ProbeFailure& failure);

// A connected non-blocking socket to one of the addresses, or -1 with the reason in failure.
int connect_within(const Addresses& addresses, const Endpoint& endpoint, const TimeLimits& limits,
                   ProbeFailure& failure);

// Sends all of text before the deadline; false when the peer is gone or the deadline passed.
bool send_within(int fd, const std::string& text, const Deadline& deadline);

enum class Received { data, closed, expired, failed };

// Appends what arrives to buffer, at most max_bytes in one call.
Received receive_within(int fd, std::string& buffer, size_t max_bytes, const Deadline& deadline);

}  // namespace tls_profile

#endif
