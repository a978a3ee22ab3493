// Client handshakes against a server: over TCP (an endpoint being probed) or in memory (a
// context the library handed out), with one client offer at one pinned protocol version.
#ifndef TLS_PROFILE_HANDSHAKE_HPP
#define TLS_PROFILE_HANDSHAKE_HPP

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "endpoint.hpp"
#include "probe_failure.hpp"
#include "starttls.hpp"

namespace tls_profile {

struct ClientOffer {
    int version;               // min and max protocol version of the client
    std::string ciphers;       // cipher string for TLS 1.2 and older
    std::string ciphersuites;  // TLS 1.3 cipher suites
    std::string groups;        // supported groups, most preferred first
    int highest = 0;           // the max protocol version when above version; 0: version alone
    // All that is asked is in the ServerHello: the suite below TLS 1.3 (the certificate's key
    // then taken from the suite), the key share's group in TLS 1.3. The handshake ends there.
    bool hello_is_enough = false;
};

// A finite-field DH group by value: p and g in hexadecimal, and the name OpenSSL knows it by
// ("ffdhe2048", "modp_2048"; "" for a group of its own).
struct DhParameters {
    std::string prime;
    std::string generator;
    std::string name;
};

struct Handshake {
    bool completed = false;
    // The server answered in TLS records: it completed the handshake or sent an alert.
    bool tls_answer = false;
    std::string cipher;            // OpenSSL name of the negotiated cipher
    std::string group;             // key exchange group, "" for none (RSA key transport, plain DHE)
    int dh_bits = 0;               // size of a finite-field DH key exchange, 0 for none
    DhParameters dh_parameters;    // its group, empty for none
    std::string certificate_type;  // the server key's authentication: "RSA", "ECDSA", "DSA"
    // Connected, the hello sent, and not a byte back within the step: some servers let a hello
    // of a version they do not serve go unanswered, the connection left open.
    bool unanswered = false;
};

// One handshake with a fresh connection; nullopt when the endpoint cannot be probed any further.
using Handshaker = std::function<std::optional<Handshake>(const ClientOffer&)>;

// Everything this client can offer at a version, down to security level 0.
ClientOffer full_offer(int version);
// Everything this client can offer at every version it speaks, as a real client's first hello.
ClientOffer opening_offer();
// Only the given ciphers (OpenSSL names) at a version; groups as in full_offer.
ClientOffer cipher_offer(int version, const std::vector<std::string>& ciphers);

// The ciphers full_offer(version) puts on the wire.
std::vector<std::string> offerable_ciphers(int version);

// The certificate key a cipher (OpenSSL name) needs, in the words of certificate_type: "RSA",
// "ECDSA", "DSA"; "" for a cipher that takes any key (TLS 1.3) or none.
std::string cipher_authentication(const std::string& cipher);
// Whether a cipher's key exchange is finite-field DHE (DHE-RSA-..., DHE-PSK-...).
bool is_dhe_cipher(const std::string& cipher);

// Groups the client can offer one by one, in the order reports list them.
const std::vector<std::string>& candidate_groups();

// The group of DH parameters or of a DH key; empty when key is not DH.
DhParameters dh_parameters_of(const EVP_PKEY* key);

// How the handshakes of one probe with a server end. Below TLS 1.3 they end after the server's
// first flight, which holds all a report takes, and spare both sides the client's key exchange;
// but a server that takes such an ending for a failure and keeps the connection on after it (Exim
// on GnuTLS keeps the connection's process for half a second, and a burst of them fills its
// smtp_accept_max) has every later handshake answered to its end, so that the probe never fills a
// server's connection limit with connections it has given up.
struct HandshakeEnding {
    std::atomic<bool> to_the_end{false};
};

struct ProbeTarget {
    Endpoint endpoint;
    Starttls starttls = Starttls::none;
    TimeLimits limits;
    std::string domain;  // the name an XMPP stream asks for; "" for the endpoint's host
    // Shared by every copy of the target: what one handshake learned holds for the others.
    std::shared_ptr<HandshakeEnding> ending = std::make_shared<HandshakeEnding>();
};

// Handshakes with a TCP endpoint, each on a new connection within the target's time limits, to
// the addresses its name resolved to at the first handshake (resolve_within). When
// the endpoint cannot be reached, does not answer in time or answers with something that is not
// TLS, the handshaker returns nullopt and says why in *error; but when not a byte came back
// within the step, it returns an unanswered Handshake and says so in *error, for the caller to
// decide whether the endpoint is lost or refused the offer.
Handshaker tcp_handshaker(const ProbeTarget& target, ProbeFailure* error);
// The same to addresses already resolved, so that handshakers on several threads reach the same
// server: a name that resolves to other addresses each time must not split a probe between them.
Handshaker tcp_handshaker(const ProbeTarget& target, const Addresses& addresses,
                          ProbeFailure* error);

// Handshakes with a server context in this process; the context must have a certificate.
Handshaker memory_handshaker(SSL_CTX* server_ctx);

}  // namespace tls_profile

#endif
