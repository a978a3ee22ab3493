/*
 * Parses HOST:PORT texts and connects, sends and receives on stream sockets under deadlines.
 * limits_from_now fixes the end of the whole probe once, and next_deadline cuts each step's
 * deadline out of what is left of it. connect_within returns a non-blocking socket, which
 * send_within and receive_within depend on: they try the call first and sleep in wait_for only
 * when it cannot go on. A Deadline remembers which of the two limits it came from, so that
 * expiry_sentence names the right one.
 */
#include "endpoint.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace tls_profile {
namespace {

struct AddressListFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// The time left in whole milliseconds, as poll takes it. With 0.4 ms left the cast gives 0 and the
// result is 1; 3 ms past the deadline gives -2, clamped to 0. The upper bound of one day,
// 86400000, fits an int.
int remaining_milliseconds(const Deadline& deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - Clock::now());
    // Rounded up, so that a wait never ends just before its deadline and is retried at once.
    long long rounded = left.count() + 1;
    return static_cast<int>(std::clamp<long long>(rounded, 0, 24LL * 60 * 60 * 1000));
}

bool set_non_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// 0 when connected, else the errno of the failure; ETIMEDOUT when the deadline passed.
int connect_one(int fd, const addrinfo& address, const Deadline& deadline) {
    // Has to come before connect, which would otherwise block for as long as the kernel keeps
    // trying, whatever the deadline.
    if (!set_non_blocking(fd)) return errno;
    if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
    if (errno == ECONNRESET) return 0;
    if (errno != EINPROGRESS) return errno;
    Wait wait = wait_for(fd, POLLOUT, deadline);
    if (wait == Wait::expired) return ETIMEDOUT;
    // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    if (wait == Wait::failed || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno != 0 ? errno : EIO;
    // A reset is the peer closing a connection it accepted (a refusal is ECONNREFUSED): what
    // comes next is read as the answer of an endpoint that closes at once.
    return error == ECONNRESET ? 0 : error;
}

}  // namespace

// Splits at the last colon, so "[::1]:443" gives host "::1" and port "443". The host is kept
// without its brackets, as the resolver needs it; endpoint_text puts them back. The port stays
// text once its range is checked.
std::optional<Endpoint> parse_endpoint(const std::string& text) {
    std::string::size_type colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (host.front() == '[') {
        // "[]" has two characters and no address in it, so three are the least.
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return std::nullopt;  // an IPv6 address needs its brackets
    }
    // At most five characters, all digits, so stol can neither overflow nor throw, and signs and
    // spaces are refused.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    long number = std::stol(port);
    if (number < 1 || number > 65535) return std::nullopt;
    return Endpoint{host, port};
}

std::string endpoint_text(const Endpoint& endpoint) {
    bool v6 = endpoint.host.find(':') != std::string::npos;
    return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + endpoint.port;
}

Deadline next_deadline(const TimeLimits& limits) {
    auto step = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(limits.step_seconds));
    Clock::time_point now = Clock::now();
    // With 3 s of the probe left and a step of 5 s, the probe's end is the deadline; a tie counts
    // as the probe's too. Once the probe is over, the deadline lies in the past and the next wait
    // expires at once.
    if (limits.probe_end - now <= step) return {limits.probe_end, true};
    return {now + step, false};
}

// The probe's time runs from this call, so whatever is done before the first connection, such as a
// name lookup, uses it up.
TimeLimits limits_from_now(double step_seconds, double probe_seconds) {
    TimeLimits limits;
    limits.step_seconds = step_seconds;
    limits.probe_seconds = probe_seconds;
    limits.probe_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(probe_seconds));
    return limits;
}

std::string expiry_sentence(const TimeLimits& limits, const Deadline& deadline,
                            const Endpoint& endpoint, const std::string& what_did_not_happen) {
    if (deadline.probe_bound)
        return "the probe of " + endpoint_text(endpoint) + " did not finish within " +
               seconds_text(limits.probe_seconds);
    return what_did_not_happen + " within " + seconds_text(limits.step_seconds);
}

std::string seconds_text(double seconds) {
    std::ostringstream text;
    text << seconds << " s";
    return text.str();
}

// Quotes and backslashes are escaped too, so the closing quote cannot be mistaken: a"b becomes
// "a\x22b". The dots mark only a first line cut short; later lines are dropped without a mark.
std::string quoted_answer(const std::string& bytes) {
    const size_t LIMIT = 60;
    std::string line = bytes.substr(0, bytes.find_first_of("\r\n"));
    std::string text;
    size_t i = 0;
    for (; i < line.size() && text.size() < LIMIT; ++i) {
        unsigned char byte = static_cast<unsigned char>(line[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            // A backslash, an x, two hex digits and the terminating null.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    if (i < line.size()) text += "...";
    return "\"" + text + "\"";
}

Wait wait_for(int fd, short events, const Deadline& deadline) {
    for (;;) {
        int left = remaining_milliseconds(deadline);
        // The clock is read again because the rounding still gives 1 during the first millisecond
        // after the deadline.
        if (left == 0 || Clock::now() >= deadline.at) return Wait::expired;
        // poll also returns for an error or a hang-up, so ready means that the next call will not
        // block, not that it will succeed.
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, left);
        if (ready > 0) return Wait::ready;
        if (ready < 0 && errno != EINTR) return Wait::failed;
    }
}

// Tries the resolved addresses in the resolver's order until one connects. The caller owns the
// returned socket and must close it; on -1 nothing stays open and error holds the sentence.
int connect_within(const Endpoint& endpoint, const TimeLimits& limits, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int lookup = getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found);
    std::unique_ptr<addrinfo, AddressListFree> addresses(found);
    if (lookup != 0) {
        error = "cannot resolve " + endpoint.host + ": " + gai_strerror(lookup);
        return -1;
    }
    // One deadline is shared by all the addresses, so a host with many of them gets no more time
    // than a host with one.
    Deadline deadline = next_deadline(limits);
    int last_errno = 0;
    for (addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
        int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                        address->ai_protocol);
        last_errno = fd < 0 ? errno : connect_one(fd, *address, deadline);
        if (last_errno == 0) return fd;
        if (fd >= 0) close(fd);
        // The shared deadline leaves no time for the addresses that follow; other errors let the
        // next one be tried.
        if (last_errno == ETIMEDOUT) break;
    }
    if (last_errno == ETIMEDOUT)
        error = expiry_sentence(limits, deadline, endpoint,
                                "cannot connect to " + endpoint_text(endpoint) + ": no answer");
    else
        error = "cannot connect to " + endpoint_text(endpoint) + ": " + std::strerror(last_errno);
    return -1;
}

bool send_within(int fd, const std::string& text, const Deadline& deadline) {
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a connection the peer has closed into an error here instead of a
        // SIGPIPE that would end the process. A call may take only part of the text, hence the
        // offset.
        ssize_t written = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (written > 0) {
            sent += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (wait_for(fd, POLLOUT, deadline) != Wait::ready) return false;
    }
    return true;
}

// Appends one chunk to buffer and returns, so the caller decides after each one whether it has
// enough. max_bytes must be at least 1: a recv of no bytes returns 0, which reads as closed.
Received receive_within(int fd, std::string& buffer, size_t max_bytes, const Deadline& deadline) {
    char chunk[4096];
    for (;;) {
        // Reading comes before waiting, so bytes that have already arrived are delivered even when
        // the deadline has passed.
        ssize_t got = recv(fd, chunk, std::min(sizeof chunk, max_bytes), 0);
        if (got > 0) {
            buffer.append(chunk, static_cast<size_t>(got));
            return Received::data;
        }
        if (got == 0) return Received::closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Received::failed;
        Wait wait = wait_for(fd, POLLIN, deadline);
        if (wait == Wait::expired) return Received::expired;
        if (wait == Wait::failed) return Received::failed;
    }
}

}  // namespace tls_profile
