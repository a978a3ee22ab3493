#include "starttls.hpp"

#include "starttls_dialogues.hpp"

namespace tls_profile {
namespace {

// A reply line of either protocol is far shorter; a server that sends more is not one of them.
constexpr size_t MAX_LINE_BYTES = 8192;
constexpr int MAX_REPLY_LINES = 100;

// Reads the server's lines. A reply, of one line or of many, has one deadline, so that a server
// that trickles its lines cannot extend it.
class LineReader {
public:
    LineReader(int fd, const Endpoint& endpoint, const TimeLimits& limits)
        : fd_(fd), endpoint_(endpoint), limits_(limits) {}

    // The next line without its CRLF; nullopt with the reason in error.
    std::optional<std::string> line(const std::string& awaited, const Deadline& deadline,
                                    std::string& error) {
        for (;;) {
            std::string::size_type end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (buffer_.size() > MAX_LINE_BYTES) {
                error = shown_endpoint(endpoint_) + " sent a line longer than " +
                        std::to_string(MAX_LINE_BYTES) + " bytes instead of " + awaited;
                return std::nullopt;
            }
            Received received = receive_within(fd_, buffer_, MAX_LINE_BYTES, deadline);
            if (received == Received::data) continue;
            if (received == Received::expired)
                error = expiry_sentence(limits_, deadline, endpoint_,
                                        "no " + awaited + " from " + shown_endpoint(endpoint_));
            else
                error = shown_endpoint(endpoint_) + " closed the connection instead of sending " +
                        awaited;
            return std::nullopt;
        }
    }

private:
    int fd_;
    const Endpoint& endpoint_;
    const TimeLimits& limits_;
    std::string buffer_;
};

bool is_smtp_code(const std::string& line, const char* code) {
    return line.compare(0, 3, code) == 0 && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

// A reply of several lines continues with "250-" and ends with "250 " (or the bare code).
std::optional<std::string> smtp_reply(LineReader& reader, const Endpoint& endpoint,
                                      const std::string& awaited, const TimeLimits& limits,
                                      std::string& error) {
    Deadline deadline = next_deadline(limits);
    for (int count = 0; count < MAX_REPLY_LINES; ++count) {
        std::optional<std::string> line = reader.line(awaited, deadline, error);
        if (!line) return std::nullopt;
        if (line->size() < 4 || (*line)[3] != '-') return line;
    }
    error = "the " + awaited + " from " + shown_endpoint(endpoint) + " has more than " +
            std::to_string(MAX_REPLY_LINES) + " lines";
    return std::nullopt;
}

bool send_line(int fd, const std::string& line, const char* command, const Endpoint& endpoint,
               const TimeLimits& limits, std::string& error) {
    if (send_within(fd, line + "\r\n", next_deadline(limits))) return true;
    error = std::string("cannot send ") + command + " to " + shown_endpoint(endpoint);
    return false;
}

bool expect_smtp(const std::optional<std::string>& reply, const char* code, const std::string& what,
                 const Endpoint& endpoint, std::string& error) {
    if (!reply) return false;
    if (is_smtp_code(*reply, code)) return true;
    error = shown_endpoint(endpoint) + " " + what + ": it answered " + quoted_answer(*reply);
    return false;
}

}  // namespace

bool smtp_start_tls(int fd, const Endpoint& endpoint, const TimeLimits& limits,
                    std::string& error) {
    LineReader reader(fd, endpoint, limits);
    return expect_smtp(smtp_reply(reader, endpoint, "SMTP greeting", limits, error), "220",
                       "is not an SMTP server ready for mail", endpoint, error) &&
           send_line(fd, "EHLO tls-profile.invalid", "EHLO", endpoint, limits, error) &&
           expect_smtp(smtp_reply(reader, endpoint, "answer to EHLO", limits, error), "250",
                       "refused EHLO", endpoint, error) &&
           send_line(fd, "STARTTLS", "STARTTLS", endpoint, limits, error) &&
           expect_smtp(smtp_reply(reader, endpoint, "answer to STARTTLS", limits, error), "220",
                       "refused STARTTLS", endpoint, error);
}

// Untagged lines ("* ...") may come before the tagged answer to the command.
bool imap_start_tls(int fd, const Endpoint& endpoint, const TimeLimits& limits,
                    std::string& error) {
    LineReader reader(fd, endpoint, limits);
    std::optional<std::string> greeting =
        reader.line("IMAP greeting", next_deadline(limits), error);
    if (!greeting) return false;
    if (greeting->rfind("* OK", 0) != 0) {
        error = shown_endpoint(endpoint) + " is not an IMAP server ready for login: it answered " +
                quoted_answer(*greeting);
        return false;
    }
    if (!send_line(fd, "a STARTTLS", "STARTTLS", endpoint, limits, error)) return false;
    Deadline deadline = next_deadline(limits);
    for (int count = 0; count < MAX_REPLY_LINES; ++count) {
        std::optional<std::string> line = reader.line("answer to STARTTLS", deadline, error);
        if (!line) return false;
        if (line->rfind("* ", 0) == 0) continue;
        if (line->rfind("a OK", 0) == 0) return true;
        error = shown_endpoint(endpoint) + " refused STARTTLS: it answered " + quoted_answer(*line);
        return false;
    }
    error = "the answer to STARTTLS from " + shown_endpoint(endpoint) + " has more than " +
            std::to_string(MAX_REPLY_LINES) + " lines";
    return false;
}

const Starttls Starttls::none{};

std::optional<Starttls> parse_starttls(const std::string& word) {
    for (const StarttlsProtocol& protocol : starttls_protocols())
        if (word == protocol.name) return Starttls{&protocol};
    return std::nullopt;
}

std::string starttls_name(Starttls protocol) {
    return protocol.protocol != nullptr ? protocol.protocol->name : "";
}

bool start_tls(int fd, Starttls protocol, const Endpoint& endpoint, const TimeLimits& limits,
               const std::string& domain, std::string& error) {
    if (protocol.protocol == nullptr) return true;
    const DialogueTarget target{endpoint, limits, domain.empty() ? endpoint.host : domain};
    return protocol.protocol->dialogue(fd, target, error);
}

}  // namespace tls_profile
