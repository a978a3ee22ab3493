/*
 * Takes a connected socket through the plain-text exchange before a TLS handshake, with the SMTP
 * and IMAP dialogues written out. start_tls calls the dialogue of the table entry it is given, and
 * the entries for SMTP and IMAP lead back to the functions here. Each of these two keeps one
 * LineReader for its whole exchange, since bytes received beyond a line wait in its buffer for the
 * next read. A dialogue stops at its first failed step, with the reason in failure.
 */
#include "starttls.hpp"

#include "starttls_dialogues.hpp"

namespace tls_profile {
namespace {

// A reply line of either protocol is far shorter; a server that sends more is not one of them.
constexpr size_t MAX_LINE_BYTES = 8192;
// Bounds a reply by lines as well, since many short ones can arrive within the deadline.
constexpr int MAX_REPLY_LINES = 100;

// Reads the server's lines. A reply, of one line or of many, has one deadline, so that a server
// that trickles its lines cannot extend it.
class LineReader {
public:
    LineReader(int fd, const Endpoint& endpoint, const TimeLimits& limits)
        : fd_(fd), endpoint_(endpoint), limits_(limits) {}

    // The next line without its CRLF; nullopt with the reason in failure.
    std::optional<std::string> line(const std::string& awaited, const Deadline& deadline,
                                    ProbeFailure& failure) {
        // A buffered line is returned before the socket is read again. With "250-a" and "250 b"
        // received together, the first call returns "250-a" and the second "250 b" without another
        // receive.
        for (;;) {
            std::string::size_type end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            // Reached only when no newline is buffered, so complete lines are handed out first,
            // however much has arrived.
            if (buffer_.size() > MAX_LINE_BYTES) {
                failure = probe_failure(FailureKind::line_too_long, endpoint_, awaited);
                failure.limit = MAX_LINE_BYTES;
                return std::nullopt;
            }
            Received received = receive_within(fd_, buffer_, MAX_LINE_BYTES, deadline);
            if (received == Received::data) continue;
            if (received == Received::expired)
                failure = expired(probe_failure(FailureKind::no_reply, endpoint_, awaited),
                                  limits_, deadline);
            else
                failure = probe_failure(FailureKind::peer_closed, endpoint_, awaited);
            return std::nullopt;
        }
    }

private:
    int fd_;
    // Held by reference, as are the limits: both must outlive the reader.
    const Endpoint& endpoint_;
    const TimeLimits& limits_;
    std::string buffer_;
};

// The character after the code is checked so that "2200" does not pass for 220, while "220", "220
// ready" and "220-ready" do. A line shorter than the code fails the comparison.
bool is_smtp_code(const std::string& line, const char* code) {
    return line.compare(0, 3, code) == 0 && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

// A reply of several lines continues with "250-" and ends with "250 " (or the bare code).
std::optional<std::string> smtp_reply(LineReader& reader, const Endpoint& endpoint,
                                      const std::string& awaited, const TimeLimits& limits,
                                      ProbeFailure& failure) {
    Deadline deadline = next_deadline(limits);
    for (int count = 0; count < MAX_REPLY_LINES; ++count) {
        std::optional<std::string> line = reader.line(awaited, deadline, failure);
        if (!line) return std::nullopt;
        // The last line stands for the reply: of "250-SIZE" and "250 HELP" the caller sees "250
        // HELP". A line under four characters ends the reply too.
        if (line->size() < 4 || (*line)[3] != '-') return line;
    }
    failure = probe_failure(FailureKind::too_many_lines, endpoint, awaited);
    failure.limit = MAX_REPLY_LINES;
    return std::nullopt;
}

bool send_line(int fd, const std::string& line, const char* command, const Endpoint& endpoint,
               const TimeLimits& limits, ProbeFailure& failure) {
    // Callers pass the command without its CRLF. Sending has a deadline of its own, apart from the
    // reply's.
    if (send_within(fd, line + "\r\n", next_deadline(limits))) return true;
    failure = probe_failure(FailureKind::cannot_send, endpoint, command);
    return false;
}

// refused: the command the reply answers, "" for the greeting.
bool expect_smtp(const std::optional<std::string>& reply, const char* code, const char* refused,
                 const Endpoint& endpoint, ProbeFailure& failure) {
    // The read that gave no reply has already set failure, so it is left as it is.
    if (!reply) return false;
    if (is_smtp_code(*reply, code)) return true;
    if (*refused == '\0') {
        failure = peer_failure(FailureKind::not_ready, endpoint, *reply);
        failure.protocol = "smtp";
    } else {
        failure = peer_failure(FailureKind::command_refused, endpoint, *reply, refused);
    }
    return false;
}

}  // namespace

bool smtp_start_tls(int fd, const Endpoint& endpoint, const TimeLimits& limits,
                    ProbeFailure& failure) {
    LineReader reader(fd, endpoint, limits);
    // The && chain keeps the order: a command goes out only after the reply before it was read and
    // accepted. The extensions listed after EHLO are not examined; the answer to STARTTLS decides.
    return expect_smtp(smtp_reply(reader, endpoint, "SMTP greeting", limits, failure), "220",
                       "", endpoint, failure) &&
           send_line(fd, "EHLO tls-profile.invalid", "EHLO", endpoint, limits, failure) &&
           expect_smtp(smtp_reply(reader, endpoint, "answer to EHLO", limits, failure), "250",
                       "EHLO", endpoint, failure) &&
           send_line(fd, "STARTTLS", "STARTTLS", endpoint, limits, failure) &&
           expect_smtp(smtp_reply(reader, endpoint, "answer to STARTTLS", limits, failure), "220",
                       "STARTTLS", endpoint, failure);
}

// Untagged lines ("* ...") may come before the tagged answer to the command.
bool imap_start_tls(int fd, const Endpoint& endpoint, const TimeLimits& limits,
                    ProbeFailure& failure) {
    LineReader reader(fd, endpoint, limits);
    std::optional<std::string> greeting =
        reader.line("IMAP greeting", next_deadline(limits), failure);
    if (!greeting) return false;
    // rfind from position 0 tests the prefix alone, so a greeting of "* BYE" is not ready.
    if (greeting->rfind("* OK", 0) != 0) {
        failure = peer_failure(FailureKind::not_ready, endpoint, *greeting);
        failure.protocol = "imap";
        return false;
    }
    if (!send_line(fd, "a STARTTLS", "STARTTLS", endpoint, limits, failure)) return false;
    Deadline deadline = next_deadline(limits);
    for (int count = 0; count < MAX_REPLY_LINES; ++count) {
        std::optional<std::string> line = reader.line("answer to STARTTLS", deadline, failure);
        if (!line) return false;
        // The first line that is not untagged settles it: "a OK" accepts, while "a NO" or "a BAD"
        // is a refusal.
        if (line->rfind("* ", 0) == 0) continue;
        if (line->rfind("a OK", 0) == 0) return true;
        failure = peer_failure(FailureKind::command_refused, endpoint, *line, "STARTTLS");
        return false;
    }
    failure = probe_failure(FailureKind::too_many_lines, endpoint, "answer to STARTTLS");
    failure.limit = MAX_REPLY_LINES;
    return false;
}

const Starttls Starttls::none{};

std::optional<Starttls> parse_starttls(const std::string& word) {
    // The match is exact, so "SMTP" is not found. The result points into the table itself, whose
    // entries must stay in place.
    for (const StarttlsProtocol& protocol : starttls_protocols())
        if (word == protocol.name) return Starttls{&protocol};
    return std::nullopt;
}

std::string starttls_name(Starttls protocol) {
    return protocol.protocol != nullptr ? protocol.protocol->name : "";
}

bool start_tls(int fd, Starttls protocol, const Endpoint& endpoint, const TimeLimits& limits,
               const std::string& domain, ProbeFailure& failure) {
    if (protocol.protocol == nullptr) return true;
    const DialogueTarget target{endpoint, limits, domain.empty() ? endpoint.host : domain};
    return protocol.protocol->dialogue(fd, target, failure);
}

}  // namespace tls_profile
