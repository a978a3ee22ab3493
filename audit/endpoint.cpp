/*
 * Parses endpoints, resolves their names, connects and moves bytes, with waits bounded by
 * steady-clock deadlines. resolve_within and connect_within each take a fresh deadline from
 * next_deadline, while send_within and receive_within work against their caller's. Sockets are
 * made non-blocking before connecting, so a wait on the peer happens in wait_for's poll. Addresses
 * must be resolved before connecting and can serve many connections. Only Lookup shares state
 * between threads, under its mutex.
 */
#include "endpoint.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "escaped_text.hpp"
#include "probe_failure.hpp"

namespace tls_profile {
namespace {

// unique_ptr does not call its deleter for a null pointer, so a lookup that found nothing never
// reaches freeaddrinfo.
struct AddressListFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

int remaining_milliseconds(const Deadline& deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - Clock::now());
    // Rounded up, so that a wait never ends just before its deadline and is retried at once.
    long long rounded = left.count() + 1;
    // Clamped before the cast, since a far deadline would not fit an int. With 2.4 ms left the
    // result is 3; at 5 ms past the deadline it is 0. Less than 1 ms past it is still 1, which is
    // why wait_for also looks at the clock.
    return static_cast<int>(std::clamp<long long>(rounded, 0, 24LL * 60 * 60 * 1000));
}

// Adds to the flags already set instead of replacing them. On failure errno is left for the
// caller.
bool set_non_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// 0 when connected, else the errno of the failure; ETIMEDOUT when the deadline passed.
int connect_one(int fd, const ResolvedAddress& address, const Deadline& deadline) {
    if (!set_non_blocking(fd)) return errno;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0)
        return 0;
    // The reset can be reported by connect itself; it counts as connected for the reason given at
    // the end of this function.
    if (errno == ECONNRESET) return 0;
    if (errno != EINPROGRESS) return errno;
    // A non-blocking connect finishes in the background. The socket turns writable on success and
    // on failure alike, so SO_ERROR has to tell which it was.
    Wait wait = wait_for(fd, POLLOUT, deadline);
    if (wait == Wait::expired) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    // 0 means connected to the caller, so EIO stands in where errno holds nothing.
    if (wait == Wait::failed || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno != 0 ? errno : EIO;
    // A reset is the peer closing a connection it accepted (a refusal is ECONNREFUSED): what
    // comes next is read as the answer of an endpoint that closes at once.
    return error == ECONNRESET ? 0 : error;
}

// getaddrinfo's answer, copied out of its list.
Addresses copied(const addrinfo* list) {
    Addresses addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        // An address larger than sockaddr_storage would overrun the copy below.
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        ResolvedAddress address;
        address.family = entry->ai_family;
        address.socktype = entry->ai_socktype;
        address.protocol = entry->ai_protocol;
        std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    return addresses;
}

struct LookupResult {
    int status = 0;        // getaddrinfo's
    int system_error = 0;  // errno, for EAI_SYSTEM
    Addresses addresses;
};

// getaddrinfo itself, as long as it takes; nullopt when the answer cannot be copied.
std::optional<LookupResult> look_up(const Endpoint& endpoint, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    LookupResult result;
    result.status = getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found);
    // Read at once, before another call can change errno.
    result.system_error = result.status == EAI_SYSTEM ? errno : 0;
    // Takes the list over before copying, so it is freed even when the copy throws.
    std::unique_ptr<addrinfo, AddressListFree> addresses(found);
    try {
        if (result.status == 0) result.addresses = copied(addresses.get());
    } catch (const std::bad_alloc&) {
        // This may run on a detached thread, where an exception that got out would end the
        // process.
        return std::nullopt;
    }
    return result;
}

// One name lookup on a thread of its own. The thread and the prober share the lookup: whichever
// lets go last frees it, so a prober that gave up at its deadline leaves nothing dangling.
class Lookup {
public:
    using Result = LookupResult;

    static std::shared_ptr<Lookup> start(const Endpoint& endpoint) {
        auto lookup = std::make_shared<Lookup>(endpoint);
        try {
            // The thread's copy of the shared pointer keeps the object alive after the prober has
            // let go.
            std::thread([lookup] { lookup->run(); }).detach();
        } catch (const std::system_error& failure) {
            // Without a thread nobody else would answer, so the failure is stored as the result
            // and result_by returns at once.
            lookup->finish({EAI_SYSTEM, failure.code().value(), {}});
        }
        return lookup;
    }

    explicit Lookup(const Endpoint& endpoint) : endpoint_(endpoint) {}

    // The answer, or nullopt when there was none by the deadline.
    std::optional<Result> result_by(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers spurious wake-ups and an answer that came before the wait began. It
        // is checked once more at the deadline, so an answer that is there by then is still used.
        if (!answered_.wait_until(lock, deadline, [this] { return result_.has_value(); }))
            return std::nullopt;
        return result_;
    }

private:
    // Running out of memory becomes an ordinary status, so a waiting prober gets an answer.
    void run() { finish(look_up(endpoint_, 0).value_or(Result{EAI_MEMORY, 0, {}})); }

    void finish(Result result) {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = std::move(result);
        answered_.notify_all();
    }

    // A copy of its own, as the caller's endpoint may be gone before the thread ends. It is const
    // and therefore read without the mutex.
    const Endpoint endpoint_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<Result> result_;
};

}  // namespace

std::optional<Endpoint> parse_endpoint(const std::string& text) {
    // The last colon splits the text: "[::1]:443" gives host "::1" and port "443". "::1:443" is
    // refused, because its host "::1" has a colon but no brackets.
    std::string::size_type colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
        // Brackets hold an IPv6 address and nothing else: "[[x]]" would be shown as a name that
        // reads back as another.
        if (host.find(':') == std::string::npos ||
            host.find_first_of("[]") != std::string::npos)
            return std::nullopt;
    } else if (host.find(':') != std::string::npos) {
        return std::nullopt;  // an IPv6 address needs its brackets
    }
    // At most five digits, and at least one by the check on colon above, so stol cannot throw.
    // 99999 gets through here and is refused by the range check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    long number = std::stol(port);
    if (number < 1 || number > 65535) return std::nullopt;
    // The port stays as written, leading zeros included.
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
    // With 3 s of the probe left and a step of 5 s, the deadline is the probe's end and is marked
    // so; with 20 s left it is 5 s from now. Once the probe's end has passed, the deadline lies in
    // the past and the next wait expires at once.
    if (limits.probe_end - now <= step) return {limits.probe_end, true};
    return {now + step, false};
}

TimeLimits limits_from_now(double step_seconds, double probe_seconds) {
    TimeLimits limits;
    limits.step_seconds = step_seconds;
    limits.probe_seconds = probe_seconds;
    limits.probe_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(probe_seconds));
    return limits;
}

TimeLimits limits_from_now(double step_seconds, double probe_seconds, Clock::time_point outer_end,
                           double outer_seconds) {
    TimeLimits limits = limits_from_now(step_seconds, probe_seconds);
    // outer_seconds stays 0 unless the outer end comes strictly first, which is how a later reader
    // tells the two bounds apart.
    if (outer_end < limits.probe_end) {
        limits.probe_end = outer_end;
        limits.outer_seconds = outer_seconds;
    }
    return limits;
}

std::string seconds_text(double seconds) {
    std::ostringstream text;
    // Stream formatting drops trailing zeros, so 5.0 is shown as "5", where std::to_string would
    // give "5.000000".
    text << seconds << " s";
    return text.str();
}

Wait wait_for(int fd, short events, const Deadline& deadline) {
    for (;;) {
        // Worked out anew on each turn, so signals that interrupt poll do not lengthen the wait.
        int left = remaining_milliseconds(deadline);
        if (left == 0 || Clock::now() >= deadline.at) return Wait::expired;
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, left);
        // poll also reports errors and hang-ups that were not asked for. Ready therefore means
        // that the next call on the socket will not block, not that it will succeed.
        if (ready > 0) return Wait::ready;
        if (ready < 0 && errno != EINTR) return Wait::failed;
    }
}

std::string shown_endpoint(const Endpoint& endpoint) { return printable(endpoint_text(endpoint)); }

std::optional<Addresses> resolve_within(const Endpoint& endpoint, const TimeLimits& limits,
                                        ProbeFailure& failure) {
    const Deadline deadline = next_deadline(limits);
    // A numeric address needs no resolver, and no thread.
    std::optional<LookupResult> found = look_up(endpoint, AI_NUMERICHOST);
    // With AI_NUMERICHOST, EAI_NONAME says the host is not a numeric address, so it is looked up
    // as a name. Other statuses are kept as the answer.
    if (!found || found->status == EAI_NONAME) found = Lookup::start(endpoint)->result_by(deadline.at);
    const ProbeFailure unresolved = probe_failure(FailureKind::cannot_resolve, endpoint);
    if (!found) {
        failure = expired(unresolved, limits, deadline);
        return std::nullopt;
    }
    if (found->status != 0 || found->addresses.empty()) {
        failure = unresolved;
        // An empty list with status 0 is reported as an unknown name, so the failure carries a
        // resolver error.
        failure.resolver_status = found->status != 0 ? found->status : EAI_NONAME;
        failure.error_number = found->system_error;
        return std::nullopt;
    }
    return found->addresses;
}

int connect_within(const Addresses& addresses, const Endpoint& endpoint, const TimeLimits& limits,
                   ProbeFailure& failure) {
    // One deadline for all the addresses together. When it passes, the loop stops, as the
    // remaining addresses would have no time left. The list should not be empty: the result would
    // then be -1 with error number 0.
    Deadline deadline = next_deadline(limits);
    int last_errno = 0;
    for (const ResolvedAddress& address : addresses) {
        int fd = socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
        last_errno = fd < 0 ? errno : connect_one(fd, address, deadline);
        // The caller owns this socket and has to close it; the ones that failed are closed here.
        if (last_errno == 0) return fd;
        if (fd >= 0) close(fd);
        if (last_errno == ETIMEDOUT) break;
    }
    failure = probe_failure(FailureKind::cannot_connect, endpoint);
    if (last_errno == ETIMEDOUT)
        failure = expired(failure, limits, deadline);
    else
        failure.error_number = last_errno;
    return -1;
}

bool send_within(int fd, const std::string& text, const Deadline& deadline) {
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could
        // end the process. The send may take only part of the text, so sent moves on by what was
        // accepted.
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

Received receive_within(int fd, std::string& buffer, size_t max_bytes, const Deadline& deadline) {
    char chunk[4096];
    for (;;) {
        // Tried before any wait, so bytes that have already arrived are returned even at the
        // deadline. max_bytes must be above 0: a receive of no bytes returns 0, which would be
        // read as a closed connection.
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
