// Client handshakes against a server: over TCP (an endpoint being probed) or in memory (a
// context the library handed out), with one client offer at one pinned protocol version.
#ifndef TLS_PROFILE_HANDSHAKE_HPP
#define TLS_PROFILE_HANDSHAKE_HPP

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace tls_profile {

struct ClientOffer {
    int version;               // min and max protocol version of the client
    std::string ciphers;       // cipher string for TLS 1.2 and older
    std::string ciphersuites;  // TLS 1.3 cipher suites
    std::string groups;        // supported groups, most preferred first
};

struct Handshake {
    bool completed = false;
    std::string cipher;  // OpenSSL name of the negotiated cipher
    std::string group;   // key exchange group, "" for none (RSA key transport, plain DHE)
    int dh_bits = 0;     // size of a finite-field DH key exchange, 0 for none
};

// One handshake with a fresh connection; nullopt when the server cannot be reached at all.
using Handshaker = std::function<std::optional<Handshake>(const ClientOffer&)>;

// Everything this client can offer at a version, down to security level 0.
ClientOffer full_offer(int version);
// Only the given ciphers (OpenSSL names) at a version; groups as in full_offer.
ClientOffer cipher_offer(int version, const std::vector<std::string>& ciphers);

// The ciphers full_offer(version) puts on the wire.
std::vector<std::string> offerable_ciphers(int version);

// Groups the client can offer one by one, in the order reports list them.
const std::vector<std::string>& candidate_groups();

struct Endpoint {
    std::string host;
    std::string port;
};

// "host:port" or "[v6 address]:port"; nullopt when it is neither.
std::optional<Endpoint> parse_endpoint(const std::string& text);
std::string endpoint_text(const Endpoint& endpoint);

// Handshakes with a TCP endpoint. A connection that cannot be made ends the handshaker's use:
// it returns nullopt and says why in *error.
Handshaker tcp_handshaker(const Endpoint& endpoint, std::string* error);

// Handshakes with a server context in this process; the context must have a certificate.
Handshaker memory_handshaker(SSL_CTX* server_ctx);

}  // namespace tls_profile

#endif
