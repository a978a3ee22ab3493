// Why a probe could not go on, as data: the kind of failure, the endpoint, the step and the
// numbers it was about, and the peer's own bytes. The engine says nothing; the tool words it
// (tools/failure_text.hpp), so that the words live in one place and the peer's bytes are escaped
// there, for the terminal or the JSON document they end up in.
#ifndef TLS_PROFILE_PROBE_FAILURE_HPP
#define TLS_PROFILE_PROBE_FAILURE_HPP

#include <cstddef>
#include <string>

#include "endpoint.hpp"

namespace tls_profile {

enum class FailureKind {
    none,
    cannot_resolve,          // resolver_status, error_number for EAI_SYSTEM
    cannot_connect,          // error_number
    no_reply,                // awaited: the step's deadline passed first
    handshake_unfinished,    // the TLS answer began and did not end in time
    peer_closed,             // awaited
    line_too_long,           // awaited, limit (bytes)
    too_many_lines,          // awaited, limit (lines)
    packet_too_large,        // awaited, count (announced bytes), limit
    no_end_in_sight,         // awaited, limit: the peer sent that much without it
    cannot_send,             // awaited: what was to be sent
    bytes_before_handshake,  // peer_words: sent after agreeing to TLS
    not_server,              // protocol, peer_words: no server of the protocol
    not_ready,               // protocol, peer_words: a server of it, not ready for the client
    command_refused,         // awaited: the command, peer_words
    starttls_not_offered,    // peer_words
    ldap_refused,            // result_code, peer_words: the diagnostic message
    no_ssl_capability,       // peer_words: the server's version
    ldap_bad_length,
    ldap_bad_response,
    not_tls,                 // peer_words
    no_tls_answer,           // every connection closed without a TLS answer
    not_reached,             // seconds: the check's deadline had passed before the probe's turn
};

// Which deadline passed, when one did.
enum class Expiry {
    none,
    step,   // the step's own: the kind says what did not happen in time
    probe,  // the bound of the whole probe
    outer,  // an outer deadline (check --deadline) before the probe's bound
};

// More than the tool ever quotes of a peer, and little enough to keep with every finding.
constexpr std::size_t MAX_PEER_WORDS = 256;

struct ProbeFailure {
    FailureKind kind = FailureKind::none;
    Endpoint endpoint;
    std::string awaited;     // what the step waited for or sent: "POP3 greeting", "STLS"
    std::string protocol;    // the STARTTLS protocol's name: "smtp"
    int error_number = 0;    // errno
    int resolver_status = 0; // getaddrinfo's
    Expiry expiry = Expiry::none;
    double seconds = 0;      // of the deadline that passed
    std::size_t limit = 0;   // the bound that was passed
    std::size_t count = 0;   // what the peer announced
    long result_code = 0;    // an LDAP result
    std::string peer_words;  // the peer's bytes as sent, at most MAX_PEER_WORDS

    bool empty() const { return kind == FailureKind::none; }
};

// A failure of kind at endpoint, about the step awaited.
ProbeFailure probe_failure(FailureKind kind, const Endpoint& endpoint,
                           const std::string& awaited = "");
// The same with the peer's bytes, cut to MAX_PEER_WORDS.
ProbeFailure peer_failure(FailureKind kind, const Endpoint& endpoint, const std::string& bytes,
                          const std::string& awaited = "");

// failure marked with the deadline that passed: the step's, or the whole probe's when that came
// first.
ProbeFailure expired(ProbeFailure failure, const TimeLimits& limits, const Deadline& deadline);

}  // namespace tls_profile

#endif
