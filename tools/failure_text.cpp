/*
 * Puts probe and context failures into sentences without a full stop. For a probe, failure_text
 * looks at the expiry first: when the outer or the probe's deadline passed, that alone is the
 * sentence, while a step's deadline is added to the words of what_happened. Those words come from
 * the failure's kind, with helpers for server names, LDAP results and resolver errors. What the
 * peer sent goes through quoted_answer, which escapes it and cuts it short.
 */
#include "failure_text.hpp"

#include <netdb.h>

#include <cstdio>
#include <cstring>

#include "escaped_text.hpp"
#include "store_problem.hpp"

namespace tls_profile {
namespace {

// The article is part of the server's name because it follows the sound: "an SMTP server" but "a
// POP3 server".
struct ServerName {
    const char* protocol;
    const char* server;  // "an SMTP server"
    const char* ready;   // what a server of it that lets the client in is ready for
};

// Looked up by exact, lower-case protocol name; a protocol without a row gets general words from
// server_words.
const ServerName SERVER_NAMES[] = {
    {"smtp", "an SMTP server", "mail"},     {"imap", "an IMAP server", "login"},
    {"pop3", "a POP3 server", "login"},     {"ftp", "an FTP server", "login"},
    {"ldap", "an LDAP server", "login"},    {"postgres", "a PostgreSQL server", "login"},
    {"mysql", "a MySQL server", "login"},   {"xmpp", "an XMPP server", "login"},
};

// "an SMTP server", or with ready "an SMTP server ready for mail".
std::string server_words(const std::string& protocol, bool ready) {
    for (const ServerName& name : SERVER_NAMES)
        if (protocol == name.protocol)
            return ready ? std::string(name.server) + " ready for " + name.ready : name.server;
    // An unlisted protocol is named as it stands, and ready makes no difference to it, as there is
    // no word for what it would be ready for.
    return "a " + printable(protocol) + " server";
}

// Names only some of the codes. An empty name makes ldap_refusal print the number alone, so a code
// without a name here is still reported.
std::string ldap_result_name(long code) {
    switch (code) {
        case 1: return "operationsError";
        case 2: return "protocolError";
        case 12: return "unavailableCriticalExtension";
        case 13: return "confidentialityRequired";
        case 51: return "busy";
        case 52: return "unavailable";
        case 53: return "unwillingToPerform";
        case 80: return "other";
        default: return "";
    }
}

// Code 2 with the words "try later" gives: result code 2 (protocolError), "try later". Code 49
// without words gives just: result code 49.
std::string ldap_refusal(const ProbeFailure& failure) {
    const std::string name = ldap_result_name(failure.result_code);
    return "result code " + std::to_string(failure.result_code) +
           (name.empty() ? "" : " (" + name + ")") +
           (failure.peer_words.empty() ? "" : ", " + quoted_answer(failure.peer_words));
}

std::string resolver_words(const ProbeFailure& failure) {
    // Tested first because a lookup that ran out of time has no resolver error to report.
    if (failure.expiry != Expiry::none) return "no answer";
    // EAI_SYSTEM only says that the cause is in errno, so the saved error number is put into words
    // instead of the resolver's status.
    return failure.resolver_status == EAI_SYSTEM ? std::strerror(failure.error_number)
                                                 : gai_strerror(failure.resolver_status);
}

// What went wrong, before any deadline is added.
std::string what_happened(const ProbeFailure& failure, const std::string& endpoint) {
    // This phrase lands in different places, such as after "no", "the", "refused" or "cannot
    // send", so whoever records the failure has to word it to suit the kind.
    const std::string& awaited = failure.awaited;
    // Built for every kind but used only where the peer's answer explains the failure; an empty
    // answer shows as "".
    const std::string answered = ": it answered " + quoted_answer(failure.peer_words);
    // Counts lines for too_many_lines and bytes for the other kinds that print it.
    const std::string limit = std::to_string(failure.limit);
    // There is no default case, so a compiler that checks switches over enums can point out a kind
    // without a sentence.
    switch (failure.kind) {
        case FailureKind::none: return "";
        case FailureKind::cannot_resolve:
            return "cannot resolve " + printable(failure.endpoint.host) + ": " +
                   resolver_words(failure);
        case FailureKind::cannot_connect:
            // When the time ran out there is no meaningful error number; with a step's expiry the
            // sentence ends in "no answer within 5 s".
            return "cannot connect to " + endpoint + ": " +
                   (failure.expiry != Expiry::none ? "no answer"
                                                   : std::strerror(failure.error_number));
        // Reads as unfinished on purpose for a step's expiry: failure_text adds the time, as in
        // "no greeting from host:25 within 5 s".
        case FailureKind::no_reply: return "no " + awaited + " from " + endpoint;
        case FailureKind::handshake_unfinished:
            return "the handshake with " + endpoint + " did not finish";
        case FailureKind::peer_closed:
            return endpoint + " closed the connection instead of sending " + awaited;
        case FailureKind::line_too_long:
            return endpoint + " sent a line longer than " + limit + " bytes instead of " + awaited;
        case FailureKind::too_many_lines:
            return "the " + awaited + " from " + endpoint + " has more than " + limit + " lines";
        // Here count is the size the peer announced and limit the most that is accepted: 70000
        // against 65536 reads "announced 70000 bytes of ..., more than 65536".
        case FailureKind::packet_too_large:
            return endpoint + " announced " + std::to_string(failure.count) + " bytes of " +
                   awaited + ", more than " + limit;
        case FailureKind::no_end_in_sight:
            return endpoint + " sent more than " + limit + " bytes without " + awaited;
        case FailureKind::cannot_send: return "cannot send " + awaited + " to " + endpoint;
        case FailureKind::bytes_before_handshake:
            return endpoint + " sent " + quoted_answer(failure.peer_words) +
                   " after agreeing to TLS, before the handshake";
        case FailureKind::not_server:
            return endpoint + " is not " + server_words(failure.protocol, false) + answered;
        case FailureKind::not_ready:
            return endpoint + " is not " + server_words(failure.protocol, true) + answered;
        case FailureKind::command_refused: return endpoint + " refused " + awaited + answered;
        case FailureKind::starttls_not_offered:
            return endpoint + " does not offer STARTTLS" + answered;
        case FailureKind::ldap_refused:
            return endpoint + " does not offer STARTTLS: it answered " + ldap_refusal(failure);
        case FailureKind::no_ssl_capability:
            return endpoint +
                   " does not offer STARTTLS: it answered a handshake without the SSL "
                   "capability, server " +
                   quoted_answer(failure.peer_words);
        case FailureKind::ldap_bad_length:
            return endpoint + " sent an LDAP message without a length it can have";
        case FailureKind::ldap_bad_response:
            return endpoint + " sent an answer to StartTLS that is no LDAP extended response";
        case FailureKind::not_tls: return endpoint + " is not a TLS endpoint" + answered;
        case FailureKind::no_tls_answer:
            return endpoint +
                   " is not a TLS endpoint: it closed every connection without a TLS answer";
        // Names the deadline itself, and no endpoint, because no attempt was made that a step's or
        // a probe's expiry could describe.
        case FailureKind::not_reached:
            return "not probed: the deadline of " + seconds_text(failure.seconds) + " had passed";
    }
    return "";
}

}  // namespace

std::string failure_text(const ProbeFailure& failure) {
    const std::string endpoint = shown_endpoint(failure.endpoint);
    // The outer and the probe's deadlines hide the kind: what was being awaited when they passed
    // is not told. All three use the same seconds field, which therefore has to hold the length of
    // the limit named by expiry.
    switch (failure.expiry) {
        case Expiry::outer:
            return "the deadline of " + seconds_text(failure.seconds) +
                   " passed during the probe of " + endpoint;
        case Expiry::probe:
            return "the probe of " + endpoint + " did not finish within " +
                   seconds_text(failure.seconds);
        case Expiry::step:
            return what_happened(failure, endpoint) + " within " + seconds_text(failure.seconds);
        case Expiry::none: break;
    }
    return what_happened(failure, endpoint);
}

// A failure concerns a service when service is set, otherwise a bare level; the level is used for
// a service too, to say which one lacks a policy.
std::string failure_text(const ContextFailure& failure) {
    using Kind = ContextFailure::Kind;
    // A service's name is shown as given, as these sentences always have.
    const std::string level = std::to_string(failure.level);
    // Gives "level 2" or "service web", the subject of most sentences below.
    const std::string whose =
        failure.service.empty() ? "level " + level : "service " + failure.service;
    switch (failure.kind) {
        case Kind::none: return "";
        case Kind::store_unloadable: return store_unloadable_text();
        case Kind::not_joined: return whose + " has not joined the framework";
        case Kind::no_policy:
            if (failure.service.empty()) return whose + " has no policy";
            return whose + " is at level " + level + ", which has no policy";
        case Kind::no_context: return "the library gives " + whose + " no server context";
        case Kind::no_certificate:
            // The service stands here without the word "service", unlike in the other sentences.
            return "no certificate could be made to measure the context of " +
                   (failure.service.empty() ? whose : failure.service);
    }
    return "";
}

// Cuts at the first CR or LF, so a reply of several lines cannot break the sentence. A tab comes
// out as \x09, and a peer that sent nothing gives a pair of quotes with nothing between them.
std::string quoted_answer(const std::string& bytes) {
    const size_t LIMIT = 60;
    std::string line = bytes.substr(0, bytes.find_first_of("\r\n"));
    std::string text;
    size_t i = 0;
    // The length is tested before each byte of the peer's, so an escape is added whole or not at
    // all.
    for (; i < line.size() && text.size() < LIMIT; ++i) {
        unsigned char byte = static_cast<unsigned char>(line[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    if (i < line.size()) text += "...";
    return "\"" + text + "\"";
}

}  // namespace tls_profile
