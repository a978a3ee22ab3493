#include "peer_reader.hpp"

namespace tls_profile {

bool PeerReader::receive(const std::string& awaited, const Deadline& deadline,
                         std::string& error) {
    Received received =
        receive_within(fd_, buffer_, MAX_DIALOGUE_PACKET_BYTES + 1 - buffer_.size(), deadline);
    if (received == Received::data) return true;
    if (received == Received::expired)
        error = expiry_sentence(limits_, deadline, endpoint_, "no " + awaited + " from " + shown());
    else
        error = shown() + " closed the connection instead of sending " + awaited;
    return false;
}

std::optional<std::string> PeerReader::line(const std::string& awaited, const Deadline& deadline,
                                            std::string& error) {
    for (;;) {
        std::string::size_type end = buffer_.find('\n');
        if (end != std::string::npos && end <= MAX_DIALOGUE_LINE_BYTES) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (buffer_.size() > MAX_DIALOGUE_LINE_BYTES) {
            error = shown() + " sent a line longer than " +
                    std::to_string(MAX_DIALOGUE_LINE_BYTES) + " bytes instead of " + awaited;
            return std::nullopt;
        }
        if (!receive(awaited, deadline, error)) return std::nullopt;
    }
}

std::optional<std::string> PeerReader::bytes(size_t count, const std::string& awaited,
                                             const Deadline& deadline, std::string& error) {
    if (count > MAX_DIALOGUE_PACKET_BYTES) {
        error = shown() + " announced " + std::to_string(count) + " bytes of " + awaited +
                ", more than " + std::to_string(MAX_DIALOGUE_PACKET_BYTES);
        return std::nullopt;
    }
    while (buffer_.size() < count)
        if (!receive(awaited, deadline, error)) return std::nullopt;
    std::string taken = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return taken;
}

bool PeerReader::more(const std::string& awaited, const Deadline& deadline, std::string& error) {
    if (buffer_.size() >= MAX_DIALOGUE_PACKET_BYTES) {
        error = shown() + " sent more than " + std::to_string(MAX_DIALOGUE_PACKET_BYTES) +
                " bytes without " + awaited;
        return false;
    }
    return receive(awaited, deadline, error);
}

bool PeerReader::send(const std::string& bytes, const std::string& what, std::string& error) {
    if (send_within(fd_, bytes, next_deadline(limits_))) return true;
    error = "cannot send " + what + " to " + shown();
    return false;
}

bool PeerReader::nothing_left(std::string& error) const {
    if (buffer_.empty()) return true;
    error = shown() + " sent " + quoted_answer(buffer_) +
            " after agreeing to TLS, before the handshake";
    return false;
}

}  // namespace tls_profile
