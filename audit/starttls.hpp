// The plain-text start of a protocol that upgrades its connection to TLS: SMTP's EHLO and
// STARTTLS, IMAP's STARTTLS command here, the others in starttls_dialogues.hpp, whose table names
// them all. Every reply is read within a deadline and a size bound.
#ifndef TLS_PROFILE_STARTTLS_HPP
#define TLS_PROFILE_STARTTLS_HPP

#include <optional>
#include <string>

#include "endpoint.hpp"
#include "probe_failure.hpp"

namespace tls_profile {

struct StarttlsProtocol;

// The protocol spoken before TLS, an entry of starttls_protocols(); none: TLS from the first byte.
struct Starttls {
    const StarttlsProtocol* protocol = nullptr;
    static const Starttls none;
};

// A protocol's name ("smtp", "pop3", ...); nullopt for any other word.
std::optional<Starttls> parse_starttls(const std::string& word);
std::string starttls_name(Starttls protocol);  // "smtp", "imap", "" for none

// Talks protocol on the connected socket fd until the server waits for a TLS handshake. False with
// the reason in failure when it does not get there. domain is
// the name the client asks for where the protocol says one (XMPP); "" for the endpoint's host.
bool start_tls(int fd, Starttls protocol, const Endpoint& endpoint, const TimeLimits& limits,
               const std::string& domain, ProbeFailure& failure);

// The dialogues of SMTP and IMAP, as start_tls speaks them.
bool smtp_start_tls(int fd, const Endpoint& endpoint, const TimeLimits& limits,
                    ProbeFailure& failure);
bool imap_start_tls(int fd, const Endpoint& endpoint, const TimeLimits& limits,
                    ProbeFailure& failure);

}  // namespace tls_profile

#endif
