// The protocols that probe and check speak up to TLS, one entry each: the word of --starttls and of
// the endpoints file's scheme, the default ports, and the dialogue. The help text, and from it the
// manual page, is written from this table; the README's table is kept equal to the help by a test.
#ifndef TLS_PROFILE_STARTTLS_DIALOGUES_HPP
#define TLS_PROFILE_STARTTLS_DIALOGUES_HPP

#include <optional>
#include <string>
#include <vector>

#include "endpoint.hpp"
#include "starttls.hpp"

namespace tls_profile {

// What a dialogue needs beyond the socket.
struct DialogueTarget {
    const Endpoint& endpoint;
    const TimeLimits& limits;
    // The name the client says it wants to talk to, where the protocol asks (XMPP's to=).
    const std::string& domain;
};

// Talks the protocol on the connected socket until the server waits for a TLS handshake; false
// with the reason in failure.
using StarttlsDialogue = bool (*)(int fd, const DialogueTarget& target, ProbeFailure& failure);

struct StarttlsProtocol {
    const char* name;        // --starttls word and endpoint scheme: "pop3"
    const char* port;        // the scheme's default port
    const char* tls_scheme;  // the scheme of the protocol's implicit TLS port, "" for none
    const char* tls_port;    // its default port
    const char* dialogue_text;  // what is said, for the help text
    StarttlsDialogue dialogue;
};

// Every protocol, in the order the help lists them.
const std::vector<StarttlsProtocol>& starttls_protocols();

// What an endpoint's scheme says: the protocol to speak first (Starttls::none for an implicit TLS
// scheme) and the port when the endpoint gives none. nullopt for an unknown scheme.
struct EndpointScheme {
    Starttls starttls;
    std::string default_port;
};
std::optional<EndpointScheme> endpoint_scheme(const std::string& scheme);

// "smtp|imap|...", for a placeholder.
std::string starttls_choices(const char* separator);
// One line per protocol, "  pop3      110  pop3s  995  STLS, +OK", for the help text.
std::string protocol_table_text();
// "smtp, imap, ..., smtps, ... or ldaps": every scheme of the endpoints file, those that speak
// a protocol first, then those of implicit TLS.
std::string scheme_list();

}  // namespace tls_profile

#endif
