/*
 * Reads a peer's plaintext dialogue from a descriptor through one shared buffer, bounded by size
 * limits and the caller's deadline. Reads may bring in more than was asked for, so line and bytes
 * take only their part from the front and leave the rest for the next call. A false or empty
 * optional result means failure has been filled in.
 */
#include "peer_reader.hpp"

namespace tls_profile {

// Callers must check the buffer's size first: the room left is an unsigned subtraction, which
// would wrap if the buffer ever held more than the packet limit plus one.
bool PeerReader::receive(const std::string& awaited, const Deadline& deadline,
                         ProbeFailure& failure) {
    Received received =
        receive_within(fd_, buffer_, MAX_DIALOGUE_PACKET_BYTES + 1 - buffer_.size(), deadline);
    if (received == Received::data) return true;
    if (received == Received::expired)
        failure = expired(failed(FailureKind::no_reply, awaited), limits_, deadline);
    else
        failure = failed(FailureKind::peer_closed, awaited);
    return false;
}

std::optional<std::string> PeerReader::line(const std::string& awaited, const Deadline& deadline,
                                            ProbeFailure& failure) {
    for (;;) {
        std::string::size_type end = buffer_.find('\n');
        // A newline past the limit falls through to the size check below, which then must fail. A
        // carriage return counts towards the limit.
        if (end != std::string::npos && end <= MAX_DIALOGUE_LINE_BYTES) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (buffer_.size() > MAX_DIALOGUE_LINE_BYTES) {
            failure = failed(FailureKind::line_too_long, awaited);
            failure.limit = MAX_DIALOGUE_LINE_BYTES;
            return std::nullopt;
        }
        if (!receive(awaited, deadline, failure)) return std::nullopt;
    }
}

std::optional<std::string> PeerReader::bytes(size_t count, const std::string& awaited,
                                             const Deadline& deadline, ProbeFailure& failure) {
    if (count > MAX_DIALOGUE_PACKET_BYTES) {
        failure = failed(FailureKind::packet_too_large, awaited);
        failure.count = count;
        failure.limit = MAX_DIALOGUE_PACKET_BYTES;
        return std::nullopt;
    }
    // A count of 0 returns an empty string without reading.
    while (buffer_.size() < count)
        if (!receive(awaited, deadline, failure)) return std::nullopt;
    std::string taken = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return taken;
}

// Adds whatever arrives next to the buffer and consumes nothing.
bool PeerReader::more(const std::string& awaited, const Deadline& deadline,
                      ProbeFailure& failure) {
    if (buffer_.size() >= MAX_DIALOGUE_PACKET_BYTES) {
        failure = failed(FailureKind::no_end_in_sight, awaited);
        failure.limit = MAX_DIALOGUE_PACKET_BYTES;
        return false;
    }
    return receive(awaited, deadline, failure);
}

bool PeerReader::send(const std::string& bytes, const std::string& what, ProbeFailure& failure) {
    // Each send gets a fresh deadline, unlike reads, which can share one.
    if (send_within(fd_, bytes, next_deadline(limits_))) return true;
    failure = failed(FailureKind::cannot_send, what);
    return false;
}

bool PeerReader::nothing_left(ProbeFailure& failure) const {
    // Bytes buffered here have already left the socket, so a later reader of the descriptor would
    // miss them.
    if (buffer_.empty()) return true;
    failure = failed_with(FailureKind::bytes_before_handshake, buffer_);
    return false;
}

}  // namespace tls_profile
