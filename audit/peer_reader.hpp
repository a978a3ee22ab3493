// What a server says before TLS starts, read as lines or as packets of a known length: every read
// has a deadline and a size bound, so that a server that talks forever or announces a huge packet
// ends the dialogue with one failure instead of holding it.
#ifndef TLS_PROFILE_PEER_READER_HPP
#define TLS_PROFILE_PEER_READER_HPP

#include <optional>
#include <string>

#include "endpoint.hpp"
#include "probe_failure.hpp"

namespace tls_profile {

// No reply before a TLS upgrade, of any protocol here, comes near these.
constexpr size_t MAX_DIALOGUE_LINE_BYTES = 8192;
constexpr size_t MAX_DIALOGUE_PACKET_BYTES = 16384;
constexpr int MAX_DIALOGUE_REPLY_LINES = 100;

class PeerReader {
public:
    PeerReader(int fd, const Endpoint& endpoint, const TimeLimits& limits)
        : fd_(fd), endpoint_(endpoint), limits_(limits) {}

    // The next line without its CRLF; nullopt with the reason in failure. awaited names what the
    // line is ("POP3 greeting").
    std::optional<std::string> line(const std::string& awaited, const Deadline& deadline,
                                    ProbeFailure& failure);

    // Exactly count bytes (at most MAX_DIALOGUE_PACKET_BYTES).
    std::optional<std::string> bytes(size_t count, const std::string& awaited,
                                     const Deadline& deadline, ProbeFailure& failure);

    // At least one more byte into buffer(), which may hold at most MAX_DIALOGUE_PACKET_BYTES.
    bool more(const std::string& awaited, const Deadline& deadline, ProbeFailure& failure);
    std::string& buffer() { return buffer_; }

    bool send(const std::string& bytes, const std::string& what, ProbeFailure& failure);

    // What the server sent beyond the answer that agreed to TLS. The handshake must start from
    // the server's first TLS byte; anything before it would be taken as the server's by no one.
    bool nothing_left(ProbeFailure& failure) const;

    const Endpoint& endpoint() const { return endpoint_; }
    const TimeLimits& limits() const { return limits_; }
    // A failure at this reader's endpoint.
    ProbeFailure failed(FailureKind kind, const std::string& awaited = "") const {
        return probe_failure(kind, endpoint_, awaited);
    }
    ProbeFailure failed_with(FailureKind kind, const std::string& bytes) const {
        return peer_failure(kind, endpoint_, bytes);
    }

private:
    bool receive(const std::string& awaited, const Deadline& deadline, ProbeFailure& failure);

    int fd_;
    const Endpoint& endpoint_;
    const TimeLimits& limits_;
    std::string buffer_;
};

}  // namespace tls_profile

#endif
