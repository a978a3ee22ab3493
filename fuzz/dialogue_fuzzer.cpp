// A hostile server on the far end of every STARTTLS dialogue of probe and check. The input is
//
//   byte 0   the protocol: ('0' + its place in starttls_protocols()), any byte taken modulo
//            the table's size, so "0" is smtp, "4" ldap, "7" xmpp
//   byte 1   how the server ends: odd ('1') holds the connection open, so that the client's read
//            runs into its step deadline; even ('0') closes the server's side after its bytes
//   rest     everything the server sends, written before the client says a word
//
// The server is one end of a socket pair: no network, and a client that reads past the server's
// bytes meets the end of the stream (or, held open, the step deadline of a few milliseconds)
// instead of waiting. Whatever the bytes, a dialogue returns within the probe's bound, fails with
// a failure the tool words into one sentence of printable text of a short length, and succeeds
// without one.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "failure_text.hpp"
#include "peer_reader.hpp"
#include "starttls.hpp"
#include "starttls_dialogues.hpp"
#include "support/fuzz_root.hpp"

namespace {

using fuzzroot::check;
using tls_profile::Clock;

// Short, so that a server that holds the connection costs the fuzzer little; the probe's bound
// is what a dialogue must never outlast.
constexpr double STEP_SECONDS = 0.002;
constexpr double PROBE_SECONDS = 2;
// More than any bound of the peer reader, so that reads past each of them are tried, and less
// than a socket pair's buffer, so that the server's bytes are written whole before the dialogue.
constexpr size_t MAX_SERVER_BYTES = 3 * tls_profile::MAX_DIALOGUE_PACKET_BYTES;
// A sentence quotes at most a short piece of what the server said, escaped.
constexpr size_t MAX_SENTENCE_BYTES = 600;

class SocketPair {
public:
    SocketPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~SocketPair() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    bool valid() const { return fds_[0] >= 0; }
    int client() const { return fds_[0]; }
    int server() const { return fds_[1]; }

private:
    int fds_[2];
};

bool send_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool printable_line(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const auto& protocols = tls_profile::starttls_protocols();
    const size_t choice = (static_cast<size_t>(data[0]) + 256 - '0') % protocols.size();
    const bool held_open = (data[1] & 1) != 0;
    const size_t server_bytes = std::min(size - 2, MAX_SERVER_BYTES);

    SocketPair pair;
    check(pair.valid(), "the target has a socket pair");
    // The probe's sockets are non-blocking; the dialogues wait with poll.
    check(fcntl(pair.client(), F_SETFL, O_NONBLOCK) == 0, "the client's end is non-blocking");
    const int buffer = static_cast<int>(2 * MAX_SERVER_BYTES);
    setsockopt(pair.server(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    check(send_all(pair.server(), data + 2, server_bytes), "the server's bytes fit the pair");
    if (!held_open) shutdown(pair.server(), SHUT_WR);

    const tls_profile::Endpoint endpoint{"127.0.0.1", protocols[choice].port};
    const tls_profile::TimeLimits limits = tls_profile::limits_from_now(STEP_SECONDS, PROBE_SECONDS);
    const tls_profile::Starttls protocol{&protocols[choice]};
    tls_profile::ProbeFailure failure;
    const Clock::time_point start = Clock::now();
    const bool upgraded =
        tls_profile::start_tls(pair.client(), protocol, endpoint, limits, "fuzz.example", failure);
    const std::string error = tls_profile::failure_text(failure);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    check(seconds < PROBE_SECONDS, "a dialogue ends within the probe's bound");
    check(upgraded == failure.empty(), "a dialogue fails with a failure and succeeds without one");
    check(failure.empty() == error.empty(), "a failure is worded, and only a failure");
    check(failure.peer_words.size() <= tls_profile::MAX_PEER_WORDS, "a failure keeps little");
    check(error.size() <= MAX_SENTENCE_BYTES, "the sentence of a failed dialogue is short");
    check(printable_line(error), "the sentence of a failed dialogue is printable text on one line");
    return 0;
}
