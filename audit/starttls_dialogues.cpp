/*
 * Speaks the opening of several protocols up to the point where TLS can begin, and holds the table
 * that ties each protocol to its ports and its dialogue. The dialogues written out here each make
 * one PeerReader on the socket, send and read through it, and return false at the first failure
 * with the reason in failure. Their success path ends in nothing_left, whose result becomes
 * theirs. SMTP and IMAP are passed on to their own functions. Scheme lookup and the help texts are
 * derived from the same table, so a new entry reaches them too.
 */
#include "starttls_dialogues.hpp"

#include <algorithm>
#include <cstdint>

#include "peer_reader.hpp"

namespace tls_profile {
namespace {

// ---------------------------------------------------------------------------------------------
// The failures every dialogue ends with when it does not reach TLS

// The answer is not the protocol's at all.
bool not_server(const PeerReader& reader, const char* protocol, const std::string& answer,
                ProbeFailure& failure) {
    // The assignment replaces all of failure, so protocol has to be set after it. The false
    // returned lets a dialogue fail in a single return statement.
    failure = reader.failed_with(FailureKind::not_server, answer);
    failure.protocol = protocol;
    return false;
}

// A server of the protocol that does not let the client in.
bool not_ready(const PeerReader& reader, const char* protocol, const std::string& answer,
               ProbeFailure& failure) {
    failure = reader.failed_with(FailureKind::not_ready, answer);
    failure.protocol = protocol;
    return false;
}

// Serves a refused request as well as a missing offer: "-ERR" to POP3's STLS and "534" to FTP's
// AUTH TLS both end here. Unlike the two above, it does not set protocol.
bool not_offered(const PeerReader& reader, const std::string& answer, ProbeFailure& failure) {
    failure = reader.failed_with(FailureKind::starttls_not_offered, answer);
    return false;
}

// The code must stand alone or be followed by a space or a dash, so "2201" is not taken for 220.
bool has_code(const std::string& line, const char* code) {
    return line.compare(0, 3, code) == 0 && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

// ---------------------------------------------------------------------------------------------
// POP3 (RFC 2595): STLS

bool pop3_dialogue(int fd, const DialogueTarget& target, ProbeFailure& failure) {
    PeerReader reader(fd, target.endpoint, target.limits);
    std::optional<std::string> greeting =
        reader.line("POP3 greeting", next_deadline(target.limits), failure);
    if (!greeting) return false;
    // Only the prefix counts: "+OK ready" passes, "-ERR busy" does not.
    if (greeting->rfind("+OK", 0) != 0)
        return not_ready(reader, "pop3", *greeting, failure);
    if (!reader.send("STLS\r\n", "STLS", failure)) return false;
    std::optional<std::string> answer =
        reader.line("answer to STLS", next_deadline(target.limits), failure);
    if (!answer) return false;
    if (answer->rfind("+OK", 0) != 0) return not_offered(reader, *answer, failure);
    // The "+OK" alone is not success; nothing_left has the last word and can still fail the
    // dialogue.
    return reader.nothing_left(failure);
}

// ---------------------------------------------------------------------------------------------
// FTP (RFC 4217): AUTH TLS

// A reply of several lines starts "220-" and ends with the line that starts "220 "; the lines
// between may say anything. One deadline for all of them. The first line stands for the reply.
std::optional<std::string> ftp_reply(PeerReader& reader, const std::string& awaited,
                                     ProbeFailure& failure) {
    const Deadline deadline = next_deadline(reader.limits());
    std::optional<std::string> first = reader.line(awaited, deadline, failure);
    // Without a line, first is null and the reader has set failure. A line without the dash, or
    // too short to have one, is the whole reply.
    if (!first || first->size() < 4 || (*first)[3] != '-') return first;
    // The code and a space mark the end: after "220-Welcome", the lines "220-Rules" and "230
    // users" are passed over, and "220 Ready" ends the reply.
    const std::string last = first->substr(0, 3) + " ";
    // Starts at 1 because the first line counts toward the bound.
    for (int count = 1; count < MAX_DIALOGUE_REPLY_LINES; ++count) {
        std::optional<std::string> line = reader.line(awaited, deadline, failure);
        if (!line) return std::nullopt;
        if (line->compare(0, last.size(), last) == 0) return first;
    }
    failure = reader.failed(FailureKind::too_many_lines, awaited);
    failure.limit = MAX_DIALOGUE_REPLY_LINES;
    return std::nullopt;
}

bool ftp_dialogue(int fd, const DialogueTarget& target, ProbeFailure& failure) {
    PeerReader reader(fd, target.endpoint, target.limits);
    std::optional<std::string> greeting = ftp_reply(reader, "FTP greeting", failure);
    if (!greeting) return false;
    if (!has_code(*greeting, "220"))
        return not_ready(reader, "ftp", *greeting, failure);
    if (!reader.send("AUTH TLS\r\n", "AUTH TLS", failure)) return false;
    std::optional<std::string> answer = ftp_reply(reader, "answer to AUTH TLS", failure);
    if (!answer) return false;
    if (!has_code(*answer, "234")) return not_offered(reader, *answer, failure);
    return reader.nothing_left(failure);
}

// ---------------------------------------------------------------------------------------------
// LDAP (RFC 4511, 4.14): the StartTLS extended operation, BER encoded

// LDAPMessage {messageID 1, [APPLICATION 23] ExtendedRequest {[0] "1.3.6.1.4.1.1466.20037"}}
const char LDAP_STARTTLS_OID[] = "1.3.6.1.4.1.1466.20037";
// The lengths in the leading bytes are tied to the 22 characters of the OID, so another OID needs
// other leading bytes.
const std::string LDAP_STARTTLS_REQUEST =
    std::string("\x30\x1d\x02\x01\x01\x77\x18\x80\x16", 9) + LDAP_STARTTLS_OID;

// Reads the elements of one BER encoded value, definite lengths only, as LDAP allows.
class BerReader {
public:
    explicit BerReader(std::string bytes) : bytes_(std::move(bytes)) {}

    // The value of the next element when its tag is tag.
    std::optional<std::string> take(unsigned char tag) {
        // at_ moves only when the whole element is there, so a failed take leaves the position
        // unchanged. It never passes the end, which keeps the subtraction from wrapping.
        if (bytes_.size() - at_ < 2 || static_cast<unsigned char>(bytes_[at_]) != tag)
            return std::nullopt;
        size_t start = at_ + 2;
        size_t length = static_cast<unsigned char>(bytes_[at_ + 1]);
        // In the long form the low seven bits count the length bytes that follow: 0x82 0x01 0x05
        // means two bytes and a length of 261. A count of 0 is BER's indefinite form, which is
        // turned down; more than 4 bytes would not fit the 32 bits allowed for here.
        if (length & 0x80) {
            const size_t count = length & 0x7f;
            if (count == 0 || count > 4 || bytes_.size() - start < count) return std::nullopt;
            length = 0;
            for (size_t i = 0; i < count; ++i)
                length = (length << 8) | static_cast<unsigned char>(bytes_[start + i]);
            start += count;
        }
        // Compared with what is left instead of forming start + length first, a sum that a huge
        // length could wrap where size_t is narrow.
        if (length > bytes_.size() - start) return std::nullopt;
        at_ = start + length;
        return bytes_.substr(start, length);
    }

private:
    std::string bytes_;
    size_t at_ = 0;
};

// The length of an LDAPMessage from its header, read from the socket byte by byte.
std::optional<size_t> ldap_message_length(PeerReader& reader, const Deadline& deadline,
                                          ProbeFailure& failure) {
    const std::string awaited = "answer to StartTLS";
    std::optional<std::string> head = reader.bytes(2, awaited, deadline, failure);
    if (!head) return std::nullopt;
    if ((*head)[0] != '\x30') {
        // Called for the failure it sets; its false has no use here, as this function returns an
        // optional. Bytes already buffered are added to the quoted answer.
        not_server(reader, "ldap", *head + reader.buffer(), failure);
        return std::nullopt;
    }
    size_t length = static_cast<unsigned char>((*head)[1]);
    // Below 0x80 the byte is the length itself, and no length bytes follow.
    if ((length & 0x80) == 0) return length;
    const size_t count = length & 0x7f;
    if (count == 0 || count > 4) {
        failure = reader.failed(FailureKind::ldap_bad_length);
        return std::nullopt;
    }
    std::optional<std::string> digits = reader.bytes(count, awaited, deadline, failure);
    if (!digits) return std::nullopt;
    // Restarts from zero, as the first byte held only the count: 0x84 0x00 0x00 0x00 0x10
    // announces four bytes and gives 16.
    length = 0;
    for (char digit : *digits) length = (length << 8) | static_cast<unsigned char>(digit);
    return length;
}

bool ldap_dialogue(int fd, const DialogueTarget& target, ProbeFailure& failure) {
    PeerReader reader(fd, target.endpoint, target.limits);
    if (!reader.send(LDAP_STARTTLS_REQUEST, "the StartTLS request", failure)) return false;
    // One deadline spans the header, the length bytes and the body, so that a server gains no time
    // by splitting its answer.
    const Deadline deadline = next_deadline(target.limits);
    std::optional<size_t> length = ldap_message_length(reader, deadline, failure);
    if (!length) return false;
    std::optional<std::string> message =
        reader.bytes(*length, "answer to StartTLS", deadline, failure);
    if (!message) return false;
    BerReader fields(*message);
    std::optional<std::string> response;
    // Elements must be taken in the order they are sent. A missing messageID leaves response
    // empty, and the check below then reports a bad response.
    if (fields.take(0x02)) response = fields.take(0x78);  // messageID, ExtendedResponse
    BerReader result(response.value_or(""));
    std::optional<std::string> code = response ? result.take(0x0a) : std::nullopt;
    std::optional<std::string> diagnostic;
    // matchedDN is taken only to reach the message behind it. An empty message still counts as
    // present, since the optional then holds an empty string.
    if (code && result.take(0x04)) diagnostic = result.take(0x04);  // matchedDN, message
    if (!code || code->empty() || code->size() > 4 || !diagnostic) {
        failure = reader.failed(FailureKind::ldap_bad_response);
        return false;
    }
    long number = 0;
    for (char digit : *code) number = (number << 8) | static_cast<unsigned char>(digit);
    // Result 0 is LDAP's success. Another code, such as 2 for a protocol error, is a refusal, and
    // the caller gets it in result_code with the server's message.
    if (number == 0) return reader.nothing_left(failure);
    failure = reader.failed_with(FailureKind::ldap_refused, *diagnostic);
    failure.result_code = number;
    return false;
}

// ---------------------------------------------------------------------------------------------
// PostgreSQL: SSLRequest, answered by one byte

// Length 8, then the request code 1234 5679.
const std::string POSTGRES_SSL_REQUEST("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);

// Meant for up to four bytes; of a longer string only the last four would remain in the value.
uint32_t big_endian(const std::string& bytes) {
    uint32_t value = 0;
    for (char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

// An ErrorResponse after its type byte: a length, then fields of a type byte and a C string.
bool postgres_error(PeerReader& reader, const Deadline& deadline, ProbeFailure& failure) {
    const std::string awaited = "answer to SSLRequest";
    std::optional<std::string> length = reader.bytes(4, awaited, deadline, failure);
    if (!length) return false;
    const uint32_t size = big_endian(*length);
    // The length counts its own four bytes, so a smaller one is not valid and would wrap in size -
    // 4 below. The "E" is put back in the quote because the caller has already taken it.
    if (size < 4) return not_server(reader, "postgres", "E" + *length, failure);
    std::optional<std::string> fields = reader.bytes(size - 4, awaited, deadline, failure);
    if (!fields) return false;
    std::string message;
    // Steps from field to field until a zero type byte: with an S field "ERROR" and then an M
    // field "no ssl", message becomes "no ssl".
    for (size_t at = 0; at < fields->size() && (*fields)[at] != '\0';) {
        // A last field without its zero byte makes find return npos; min turns that into the end
        // of the text, and at then lies past it and ends the loop.
        const size_t end = std::min(fields->find('\0', at + 1), fields->size());
        if ((*fields)[at] == 'M') message = fields->substr(at + 1, end - at - 1);
        at = end + 1;
    }
    // An error counts as TLS not offered, quoted by its message, or by "E" when it has none.
    return not_offered(reader, message.empty() ? "E" : message, failure);
}

bool postgres_dialogue(int fd, const DialogueTarget& target, ProbeFailure& failure) {
    PeerReader reader(fd, target.endpoint, target.limits);
    if (!reader.send(POSTGRES_SSL_REQUEST, "SSLRequest", failure)) return false;
    const Deadline deadline = next_deadline(target.limits);
    std::optional<std::string> answer = reader.bytes(1, "answer to SSLRequest", deadline, failure);
    if (!answer) return false;
    // Only one byte was taken, so anything that came with the "S" is still in the reader when
    // nothing_left is asked.
    if (*answer == "S") return reader.nothing_left(failure);
    if (*answer == "N") return not_offered(reader, *answer, failure);
    if (*answer == "E") return postgres_error(reader, deadline, failure);
    return not_server(reader, "postgres", *answer + reader.buffer(), failure);
}

// ---------------------------------------------------------------------------------------------
// MySQL and MariaDB: the server's handshake packet, then the client's SSL request packet

constexpr uint32_t CLIENT_LONG_PASSWORD = 0x1;
constexpr uint32_t CLIENT_PROTOCOL_41 = 0x200;
// The one flag a server must show for the dialogue to go on, and one the request carries in any
// case.
constexpr uint32_t CLIENT_SSL = 0x800;
constexpr uint32_t CLIENT_SECURE_CONNECTION = 0x8000;
constexpr uint32_t CLIENT_PLUGIN_AUTH = 0x80000;

// Writes the lowest byte first and drops what does not fit: 32 in three bytes is 0x20 0x00 0x00.
std::string little_endian(uint32_t value, size_t bytes) {
    std::string text;
    for (size_t i = 0; i < bytes; ++i) text += static_cast<char>((value >> (8 * i)) & 0xff);
    return text;
}

// Goes from the last byte down, as that one is the most significant: 0x4a 0x00 0x00 gives 74. The
// caller must make sure that at + count lies within bytes, and count is at most 4.
uint32_t read_little_endian(const std::string& bytes, size_t at, size_t count) {
    uint32_t value = 0;
    for (size_t i = count; i > 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
    return value;
}

// What the handshake packet (protocol 10) offers, as far as the SSL request needs it.
struct MysqlGreeting {
    std::string version;
    uint32_t capabilities = 0;
    char charset = 0x21;  // utf8_general_ci, when the packet names none
};

std::optional<MysqlGreeting> parse_mysql_greeting(const std::string& payload) {
    if (payload.empty() || payload[0] != '\x0a') return std::nullopt;
    // The search starts behind the protocol byte, and the version ends at the first zero byte.
    const size_t version_end = payload.find('\0', 1);
    // Connection id 4, first auth data 8, filler 1, then the lower capability flags.
    if (version_end == std::string::npos || payload.size() < version_end + 1 + 13 + 2)
        return std::nullopt;
    MysqlGreeting greeting;
    greeting.version = payload.substr(1, version_end - 1);
    // Skips the zero byte and the 4 + 8 + 1 bytes named above. A version of six characters has its
    // zero byte at 7, so the lower flags start at 21.
    size_t at = version_end + 1 + 13;
    greeting.capabilities = read_little_endian(payload, at, 2);
    at += 2;
    // A shorter packet is still accepted with the lower 16 flags alone. CLIENT_SSL is among those,
    // while CLIENT_PLUGIN_AUTH lies in the upper half and then counts as not offered.
    if (payload.size() >= at + 5) {  // charset 1, status 2, upper capability flags 2
        greeting.charset = payload[at];
        greeting.capabilities |= read_little_endian(payload, at + 3, 2) << 16;
    }
    return greeting;
}

// An error packet: 0xff, a code, "#" and a SQL state under protocol 4.1, the message.
std::string mysql_error_text(const std::string& payload) {
    // Too short to hold the marker and the code, so it is quoted as it is.
    if (payload.size() < 3) return payload;
    std::string message = payload.substr(3);
    // Removes the "#" and the five characters of the state. Code bytes 0x10 0x04 followed by
    // "#08004Too many connections" become "1040 Too many connections"; a message without "#" is
    // kept whole.
    if (!message.empty() && message[0] == '#' && message.size() >= 6) message.erase(0, 6);
    return std::to_string(read_little_endian(payload, 1, 2)) + " " + message;
}

bool mysql_dialogue(int fd, const DialogueTarget& target, ProbeFailure& failure) {
    PeerReader reader(fd, target.endpoint, target.limits);
    const Deadline deadline = next_deadline(target.limits);
    const std::string awaited = "MySQL handshake";
    // The server speaks first. Its header is three bytes of payload length and one sequence
    // number, which the request below continues.
    std::optional<std::string> header = reader.bytes(4, awaited, deadline, failure);
    if (!header) return false;
    std::optional<std::string> payload =
        reader.bytes(read_little_endian(*header, 0, 3), awaited, deadline, failure);
    if (!payload) return false;
    // Must come before the parse, which would reject an error packet and have it reported as not
    // MySQL at all.
    if (!payload->empty() && (*payload)[0] == '\xff')
        return not_ready(reader, "mysql", mysql_error_text(*payload), failure);
    std::optional<MysqlGreeting> greeting = parse_mysql_greeting(*payload);
    if (!greeting)
        return not_server(reader, "mysql", *header + *payload, failure);
    if ((greeting->capabilities & CLIENT_SSL) == 0) {
        failure = reader.failed_with(FailureKind::no_ssl_capability, greeting->version);
        return false;
    }
    // These are claimed only where the server offers them too, since the request masks them with
    // its capabilities.
    const uint32_t wanted =
        CLIENT_LONG_PASSWORD | CLIENT_PROTOCOL_41 | CLIENT_SECURE_CONNECTION | CLIENT_PLUGIN_AUTH;
    // 4 + 4 + 1 + 23 bytes make a request of 32, the length written into its header. The charset
    // is the one from the greeting.
    const std::string request = little_endian((wanted & greeting->capabilities) | CLIENT_SSL, 4) +
                                little_endian(0x1000000, 4) + greeting->charset +
                                std::string(23, '\0');
    // The request takes the number after the server's: 0 is followed by 1, and 255 wraps to 0 in
    // the single byte.
    const char sequence = static_cast<char>((*header)[3] + 1);
    if (!reader.send(little_endian(static_cast<uint32_t>(request.size()), 3) + sequence + request,
                     "the SSL request", failure))
        return false;
    // No reply is awaited, because in this protocol the client's TLS handshake follows the request
    // directly.
    return reader.nothing_left(failure);
}

// ---------------------------------------------------------------------------------------------
// XMPP (RFC 6120, 5.4): a client stream to the domain, <starttls/>, <proceed/>

const char XMPP_TLS_NAMESPACE[] = "urn:ietf:params:xml:ns:xmpp-tls";

// The domain goes between single quotes in the stream header, where a bare quote would end the
// attribute. The escapes are written to a second string, so the ampersand that starts one is not
// escaped again.
std::string xml_attribute(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '&') escaped += "&amp;";
        else if (c == '<') escaped += "&lt;";
        else if (c == '>') escaped += "&gt;";
        else if (c == '\'') escaped += "&apos;";
        else if (c == '"') escaped += "&quot;";
        else escaped += c;
    }
    return escaped;
}

struct XmlTag {
    std::string text;  // between < and >
    std::string name;  // without its prefix: "features" for <stream:features>
    bool closing = false;
    bool empty = false;  // <name/>
};

// The tags a server streams, read as they arrive; the text between them (whitespace keepalives)
// is passed over. What is read is taken from the reader, so that what is left after <proceed/>
// can be told.
class XmlTags {
public:
    explicit XmlTags(PeerReader& reader) : reader_(reader) {}

    std::optional<XmlTag> next(const std::string& awaited, const Deadline& deadline,
                               ProbeFailure& failure) {
        // A reference to the reader's own buffer, so that erasing here is what takes the bytes
        // from the reader.
        std::string& buffer = reader_.buffer();
        for (;;) {
            const size_t open = buffer.find('<');
            if (open != std::string::npos) {
                std::optional<size_t> close = tag_end(buffer, open);
                if (close) {
                    XmlTag tag = described(buffer.substr(open + 1, *close - open - 1));
                    // Text before the tag goes with it; what follows the '>' stays for the next
                    // call.
                    buffer.erase(0, *close + 1);
                    return tag;
                }
                // The tag is not complete yet. It is kept from its '<' and searched again from
                // there once more bytes have come.
                buffer.erase(0, open);
            } else {
                // Without a '<' there is only text between tags, so keepalives do not pile up.
                buffer.clear();
            }
            if (!reader_.more(awaited, deadline, failure)) return std::nullopt;
        }
    }

private:
    // The '>' that ends the tag at open, past quoted attribute values.
    static std::optional<size_t> tag_end(const std::string& buffer, size_t open) {
        // Holds the quote character that is open, if one is. In b='x>y' the '>' is part of the
        // value, and a double quote inside single quotes does not close them. A tag cut off within
        // a value is not complete.
        char quote = '\0';
        for (size_t at = open + 1; at < buffer.size(); ++at) {
            const char c = buffer[at];
            if (quote != '\0') {
                if (c == quote) quote = '\0';
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                return at;
            }
        }
        return std::nullopt;
    }

    static XmlTag described(const std::string& text) {
        XmlTag tag;
        tag.text = text;
        tag.closing = !text.empty() && text[0] == '/';
        tag.empty = !text.empty() && text.back() == '/';
        const size_t start = tag.closing ? 1 : 0;
        // The slash is among the stops so that "required/" gives "required"; a closing tag starts
        // at 1 to get past its own slash. "/stream:features" thus becomes "features" once the
        // prefix is cut. Without a stop, min takes the whole text.
        const size_t end = std::min(text.find_first_of(" \t\r\n/", start), text.size());
        tag.name = text.substr(start, end - start);
        const size_t colon = tag.name.rfind(':');
        if (colon != std::string::npos) tag.name.erase(0, colon + 1);
        return tag;
    }

    // The same reader the dialogue sends through; it must outlive this object.
    PeerReader& reader_;
};

// After the server's stream header: its features, up to their end. True when they offer
// starttls; shown holds the start of what the server said, to quote when they do not.
bool xmpp_features(XmlTags& tags, const PeerReader& reader, const Deadline& deadline,
                   std::string& shown, ProbeFailure& failure) {
    // Set once the features have opened. Before that only a stream header, an error or the
    // features are accepted; afterwards a tag of any name may be part of them, until they end.
    bool in_features = false;
    bool offered = false;
    for (;;) {
        std::optional<XmlTag> tag = tags.next("XMPP stream features", deadline, failure);
        if (!tag) return false;
        // The size is tested before adding, so the last tag may carry the quote past 200, but a
        // long list does not keep growing it.
        if (shown.size() < 200) shown += "<" + tag->text + ">";
        // Declarations and comments are passed over wherever they stand. For an empty tag, text[0]
        // is the string's terminating zero and matches neither.
        if (tag->text[0] == '?' || tag->text[0] == '!') continue;
        if (!in_features && tag->name == "error" && !tag->closing) {
            // The condition is the next tag: <host-unknown/>, <policy-violation/>.
            std::optional<XmlTag> condition = tags.next("XMPP stream error", deadline, failure);
            // The stream error is reported even when its condition does not arrive: not_ready then
            // replaces the reason left by the failed read.
            if (condition) shown += "<" + condition->text + ">";
            return not_ready(reader, "xmpp", shown, failure);
        }
        if (!in_features && tag->name == "stream" && !tag->closing) {
            // Drops the stream header from the quote, which then begins with what follows it.
            shown.clear();
            continue;
        }
        if (!in_features && tag->name != "features")
            return not_server(reader, "xmpp", shown, failure);
        // Name and namespace must both match. A closing starttls tag without the namespace changes
        // nothing, as offered is never set back.
        if (tag->name == "starttls" && tag->text.find(XMPP_TLS_NAMESPACE) != std::string::npos)
            offered = true;
        in_features = true;
        // Features sent as one empty tag have no closing tag to wait for, so they end at once,
        // with nothing offered.
        if (tag->name == "features" && (tag->closing || tag->empty)) {
            return offered || not_offered(reader, shown, failure);
        }
    }
}

bool xmpp_dialogue(int fd, const DialogueTarget& target, ProbeFailure& failure) {
    PeerReader reader(fd, target.endpoint, target.limits);
    const std::string header =
        "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
        "xmlns:stream='http://etherx.jabber.org/streams' to='" +
        xml_attribute(target.domain) + "' version='1.0'>";
    if (!reader.send(header, "the XMPP stream header", failure)) return false;
    XmlTags tags(reader);
    std::string shown;
    // Stream header and features share one deadline; the answer to starttls gets a new one.
    if (!xmpp_features(tags, reader, next_deadline(target.limits), shown, failure)) return false;
    if (!reader.send(std::string("<starttls xmlns='") + XMPP_TLS_NAMESPACE + "'/>", "starttls",
                     failure))
        return false;
    const Deadline deadline = next_deadline(target.limits);
    std::optional<XmlTag> answer = tags.next("answer to starttls", deadline, failure);
    if (!answer) return false;
    // Another tag here, such as the protocol's failure element, means that the server will not
    // start TLS.
    if (answer->name != "proceed" || answer->closing)
        return not_offered(reader, "<" + answer->text + ">", failure);
    // proceed may come as one empty tag or as a pair. The closing tag of a pair has to be read
    // here, or it would still be in the buffer when nothing_left is asked.
    if (!answer->empty) {
        std::optional<XmlTag> end = tags.next("end of proceed", deadline, failure);
        if (!end) return false;
        if (end->name != "proceed" || !end->closing)
            return not_offered(reader, "<" + end->text + ">", failure);
    }
    return reader.nothing_left(failure);
}

// ---------------------------------------------------------------------------------------------
// The table

bool smtp_dialogue(int fd, const DialogueTarget& target, ProbeFailure& failure) {
    // Fits the SMTP function to the signature the table needs. The target's domain is not passed
    // on.
    return smtp_start_tls(fd, target.endpoint, target.limits, failure);
}

bool imap_dialogue(int fd, const DialogueTarget& target, ProbeFailure& failure) {
    return imap_start_tls(fd, target.endpoint, target.limits, failure);
}

}  // namespace

// A protocol is one entry here, and a row of the tests' fronts.
const std::vector<StarttlsProtocol>& starttls_protocols() {
    // Built at the first call and kept until the program ends. Starttls values point to its
    // entries, so the vector must not change afterwards. The order of the entries is also the
    // order in the texts below.
    static const std::vector<StarttlsProtocol> protocols = {
        {"smtp", "25", "smtps", "465", "greeting 220, EHLO, STARTTLS, 220", smtp_dialogue},
        {"imap", "143", "imaps", "993", "greeting * OK, a STARTTLS, a OK", imap_dialogue},
        {"pop3", "110", "pop3s", "995", "greeting +OK, STLS, +OK", pop3_dialogue},
        {"ftp", "21", "ftps", "990", "greeting 220, AUTH TLS, 234", ftp_dialogue},
        {"ldap", "389", "ldaps", "636", "StartTLS extended request, result success", ldap_dialogue},
        {"postgres", "5432", "", "", "SSLRequest, S", postgres_dialogue},
        {"mysql", "3306", "", "", "handshake with the SSL capability, SSL request", mysql_dialogue},
        {"xmpp", "5222", "", "", "stream to the domain, starttls, proceed", xmpp_dialogue},
    };
    return protocols;
}

std::optional<EndpointScheme> endpoint_scheme(const std::string& scheme) {
    for (const StarttlsProtocol& protocol : starttls_protocols()) {
        // "smtp" gives the SMTP dialogue on port 25, and "smtps" gives Starttls::none on port 465.
        if (scheme == protocol.name) return EndpointScheme{Starttls{&protocol}, protocol.port};
        // The first test keeps an empty word from matching an entry that has no TLS scheme.
        if (*protocol.tls_scheme != '\0' && scheme == protocol.tls_scheme)
            return EndpointScheme{Starttls::none, protocol.tls_port};
    }
    return std::nullopt;
}

std::string starttls_choices(const char* separator) {
    std::string text;
    // The separator goes before a name unless text is still empty; with ", " the result begins
    // "smtp, imap, pop3".
    for (const StarttlsProtocol& protocol : starttls_protocols())
        text += (text.empty() ? "" : separator) + std::string(protocol.name);
    return text;
}

std::string protocol_table_text() {
    std::vector<std::string> names;
    size_t width = 0;
    for (const StarttlsProtocol& protocol : starttls_protocols()) {
        std::string name = std::string(protocol.name) + " (" + protocol.port + ")";
        if (*protocol.tls_scheme != '\0')
            name += ", " + std::string(protocol.tls_scheme) + " (" + protocol.tls_port + ")";
        // The widest first column must be known before a row can be padded, hence the two passes.
        width = std::max(width, name.size());
        names.push_back(name);
    }
    std::string text;
    // Both passes follow the table, so names[i] belongs to entry i. The widest name gets 3 spaces:
    // at a width of 23, "smtp (25), smtps (465)" has 22 characters and gets 4.
    for (size_t i = 0; i < names.size(); ++i)
        text += "  " + names[i] + std::string(width - names[i].size() + 3, ' ') +
                starttls_protocols()[i].dialogue_text + "\n";
    return text;
}

std::string scheme_list() {
    std::vector<std::string> schemes;
    // The plain names come first as a group, and the TLS schemes follow in a second pass.
    for (const StarttlsProtocol& protocol : starttls_protocols()) schemes.push_back(protocol.name);
    for (const StarttlsProtocol& protocol : starttls_protocols())
        if (*protocol.tls_scheme != '\0') schemes.push_back(protocol.tls_scheme);
    std::string text;
    // The first entry is tested before the last, so a single one would get no separator. The list
    // ends "ftps or ldaps".
    for (size_t i = 0; i < schemes.size(); ++i)
        text += (i == 0 ? "" : i + 1 == schemes.size() ? " or " : ", ") + schemes[i];
    return text;
}

}  // namespace tls_profile
