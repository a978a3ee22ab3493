// The plain-text start of a mail protocol that upgrades its connection to TLS: SMTP's EHLO and
// STARTTLS, IMAP's STARTTLS command. Every reply is read within a deadline and a size bound.
#ifndef TLS_PROFILE_STARTTLS_HPP
#define TLS_PROFILE_STARTTLS_HPP

#include <optional>
#include <string>

#include "endpoint.hpp"

namespace tls_profile {

enum class Starttls { none, smtp, imap };

// "smtp" or "imap"; nullopt for any other word.
std::optional<Starttls> parse_starttls(const std::string& word);
std::string starttls_name(Starttls protocol);  // "smtp", "imap", "" for none

// Talks protocol on the connected socket fd until the server waits for a TLS handshake. False with
// the reason in error (a sentence without its full stop) when it does not get there.
bool start_tls(int fd, Starttls protocol, const Endpoint& endpoint, const TimeLimits& limits,
               std::string& error);

}  // namespace tls_profile

#endif
