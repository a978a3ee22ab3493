/*
 * Makes one TLS client handshake per offer and reports what the server negotiated. The two
 * handshaker factories hide the transport behind one callable: both routes build a fresh client
 * context from the offer, run the handshake, and read the result from the client side. A server
 * that refuses the offer yields a Handshake that is not completed, while nullopt is kept for a TCP
 * connection that could not be made. The offer builders and the endpoint parser supply the input
 * for these calls.
 */
#include "handshake.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <openssl/err.h>

#include "context_settings.hpp"

namespace tls_profile {
namespace {

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// ALL leaves out the ciphers without encryption, so COMPLEMENTOFALL adds them; security level 0
// keeps OpenSSL from filtering out the weak ones.
const char EVERY_CIPHER[] = "ALL:COMPLEMENTOFALL:@SECLEVEL=0";
const char EVERY_CIPHERSUITE[] =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:"
    "TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256";

// An endpoint that accepts the connection and then says nothing must not hold the probe forever.
constexpr time_t SOCKET_TIMEOUT_SECONDS = 10;

// Builds the colon-separated lists OpenSSL takes: X25519 and X448 become "X25519:X448", and no
// names give an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ":") + name;
    return text;
}

// Returns an empty pointer when OpenSSL cannot make the offer, for example because it does not
// know a group. Callers must test for that before SSL_new.
SslCtx client_context(const ClientOffer& offer) {
    SslCtx ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!ctx) return ctx;
    SSL_CTX_set_security_level(ctx.get(), 0);
    // An audit wants to see what the server does, also a server without secure renegotiation.
    SSL_CTX_set_options(ctx.get(), SSL_OP_LEGACY_SERVER_CONNECT);
    // The negotiation is measured, not the server's identity, so a self-signed or expired
    // certificate must not end the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // The same version as minimum and maximum pins the client: a server that speaks only other
    // versions fails the handshake instead of negotiating one of them.
    bool configured = SSL_CTX_set_min_proto_version(ctx.get(), offer.version) == 1 &&
                      SSL_CTX_set_max_proto_version(ctx.get(), offer.version) == 1 &&
                      SSL_CTX_set_cipher_list(ctx.get(), offer.ciphers.c_str()) == 1 &&
                      SSL_CTX_set_ciphersuites(ctx.get(), offer.ciphersuites.c_str()) == 1 &&
                      SSL_CTX_set1_groups_list(ctx.get(), offer.groups.c_str()) == 1;
    // SSL_get_error looks at the thread's error queue, so entries left by a rejected setting could
    // distort the verdict on a later handshake.
    ERR_clear_error();
    if (!configured) ctx.reset();
    return ctx;
}

// Gives the OpenSSL short name, the spelling candidate_groups uses, such as prime256v1. No group,
// or one OpenSSL has no name for, gives an empty string.
std::string group_name(int nid) {
    const char* name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    return name != nullptr ? name : std::string();
}

// Needs a finished handshake: before that there is no negotiated cipher to name.
Handshake describe(SSL* ssl) {
    Handshake handshake;
    handshake.completed = true;
    handshake.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    handshake.group = group_name(static_cast<int>(SSL_get_negotiated_group(ssl)));
    EVP_PKEY* key = nullptr;
    // The call hands over its own reference to the server's ephemeral key, so it is freed here
    // whatever its type. An elliptic curve key leaves dh_bits at 0.
    if (SSL_get_peer_tmp_key(ssl, &key) == 1 && key != nullptr) {
        if (EVP_PKEY_is_a(key, "DH")) handshake.dh_bits = EVP_PKEY_get_bits(key);
        EVP_PKEY_free(key);
    }
    return handshake;
}

// Wanting to read or write only means that the other side has to move first; any other error is
// final.
bool in_progress(SSL* ssl, int result) {
    if (result == 1) return true;
    int error = SSL_get_error(ssl, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// Each side's flight lands in the other's half of the BIO pair; a handshake needs a few rounds.
bool run_in_memory(SSL* client, SSL* server) {
    // The client goes first because it sends the opening message. A side that is done returns 1
    // again when called, so both can be polled until they succeed in the same round. TLS 1.3
    // without a retry takes two rounds if the flights fit the buffers; the limit stops a pair that
    // makes no progress.
    for (int round = 0; round < 32; ++round) {
        int client_result = SSL_do_handshake(client);
        if (!in_progress(client, client_result)) return false;
        int server_result = SSL_do_handshake(server);
        if (!in_progress(server, server_result)) return false;
        if (client_result == 1 && server_result == 1) return true;
    }
    return false;
}

std::optional<Handshake> handshake_in_memory(SSL_CTX* server_ctx, const ClientOffer& offer) {
    SslCtx client_ctx = client_context(offer);
    if (!client_ctx) return Handshake{};
    Ssl client(SSL_new(client_ctx.get()), &SSL_free);
    Ssl server(SSL_new(server_ctx), &SSL_free);
    BIO* client_bio = nullptr;
    BIO* server_bio = nullptr;
    // Size 0 selects OpenSSL's default buffer size for each direction.
    if (!client || !server || BIO_new_bio_pair(&client_bio, 0, &server_bio, 0) != 1)
        return Handshake{};
    // Each SSL takes ownership of its half, which serves for both reading and writing, so the BIOs
    // are not freed separately.
    SSL_set_bio(client.get(), client_bio, client_bio);
    SSL_set_bio(server.get(), server_bio, server_bio);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    Handshake handshake = run_in_memory(client.get(), server.get()) ? describe(client.get())
                                                                     : Handshake{};
    ERR_clear_error();
    return handshake;
}

// Owns a descriptor, with a negative one meaning none. Copying is disabled because a second owner
// would close the same number twice.
struct Socket {
    explicit Socket(int fd) : fd(fd) {}
    ~Socket() {
        if (fd >= 0) close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd;
};

struct AddressListFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Tries the resolved addresses in order and returns the first connected descriptor, which the
// caller must close. If all fail, the error text gives the reason of the last attempt.
int connect_to(const Endpoint& endpoint, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int lookup = getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found);
    std::unique_ptr<addrinfo, AddressListFree> addresses(found);
    if (lookup != 0) {
        error = "cannot resolve " + endpoint.host + ": " + gai_strerror(lookup);
        return -1;
    }
    timeval timeout{SOCKET_TIMEOUT_SECONDS, 0};
    int last_errno = 0;
    for (addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
        int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                        address->ai_protocol);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        // Set before connect because on Linux the send timeout limits connecting too. The limit
        // holds for each blocking call, so a host with three silent addresses can take 30 seconds.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) return fd;
        // Saved before close, which may overwrite errno.
        last_errno = errno;
        close(fd);
    }
    error = "cannot connect to " + endpoint_text(endpoint) + ": " + std::strerror(last_errno);
    return -1;
}

// AI_NUMERICHOST makes getaddrinfo parse the text without any name lookup.
bool is_numeric_host(const std::string& host) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    bool numeric = getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0;
    if (found != nullptr) freeaddrinfo(found);
    return numeric;
}

std::optional<Handshake> handshake_over_tcp(const Endpoint& endpoint, const ClientOffer& offer,
                                            std::string& error) {
    // Declared before the SSL object so that it is destroyed after it; SSL_set_fd does not take
    // over closing the descriptor.
    Socket socket(connect_to(endpoint, error));
    if (socket.fd < 0) return std::nullopt;
    SslCtx ctx = client_context(offer);
    Ssl ssl(ctx ? SSL_new(ctx.get()) : nullptr, &SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), socket.fd) != 1) return Handshake{};
    // The server name extension carries host names only, so a literal IP address is not sent.
    if (!is_numeric_host(endpoint.host)) SSL_set_tlsext_host_name(ssl.get(), endpoint.host.c_str());
    Handshake handshake = SSL_connect(ssl.get()) == 1 ? describe(ssl.get()) : Handshake{};
    // Sends the closing alert without waiting for the server's. OpenSSL does not allow this call
    // after a failed handshake.
    if (handshake.completed) SSL_shutdown(ssl.get());
    ERR_clear_error();
    return handshake;
}

}  // namespace

// Every name must be known to OpenSSL: one unknown entry makes it reject the whole list, and
// full_offer would then yield no context.
const std::vector<std::string>& candidate_groups() {
    static const std::vector<std::string> groups = {
        "prime256v1", "secp384r1", "secp521r1", "X25519",    "X448",
        "ffdhe2048",  "ffdhe3072", "ffdhe4096", "ffdhe6144", "ffdhe8192",
    };
    return groups;
}

ClientOffer full_offer(int version) {
    return {version, EVERY_CIPHER, EVERY_CIPHERSUITE, joined(candidate_groups())};
}

// One cipher AES128-SHA at TLS 1.2 gives "AES128-SHA:@SECLEVEL=0". At TLS 1.3 the suites are
// replaced instead, since the older cipher string has no effect there.
ClientOffer cipher_offer(int version, const std::vector<std::string>& ciphers) {
    ClientOffer offer = full_offer(version);
    if (version == TLS1_3_VERSION)
        offer.ciphersuites = joined(ciphers);
    else
        offer.ciphers = joined(ciphers) + ":@SECLEVEL=0";
    return offer;
}

std::vector<std::string> offerable_ciphers(int version) {
    SslCtx ctx = client_context(full_offer(version));
    return ctx ? ciphers_for_version(ctx.get(), version) : std::vector<std::string>();
}

std::optional<Endpoint> parse_endpoint(const std::string& text) {
    // The last colon separates the port, because a bracketed IPv6 address contains colons itself.
    // An empty host or port is refused.
    std::string::size_type colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return std::nullopt;  // an IPv6 address needs its brackets
    }
    // Checked before std::stol so that it can neither throw nor overflow: the largest value left
    // is 99999. The port is kept as typed, so 00443 stays 00443.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    long number = std::stol(port);
    if (number < 1 || number > 65535) return std::nullopt;
    return Endpoint{host, port};
}

// Puts back the brackets that parse_endpoint strips from an IPv6 address, recognised by its colon.
std::string endpoint_text(const Endpoint& endpoint) {
    bool v6 = endpoint.host.find(':') != std::string::npos;
    return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + endpoint.port;
}

// The endpoint is copied but error is kept as a pointer, so it must not be null and must outlive
// the handshaker.
Handshaker tcp_handshaker(const Endpoint& endpoint, std::string* error) {
    return [endpoint, error](const ClientOffer& offer) {
        return handshake_over_tcp(endpoint, offer, *error);
    };
}

// Keeps the bare pointer without taking a reference; the caller must keep the context alive as
// long as the handshaker is used.
Handshaker memory_handshaker(SSL_CTX* server_ctx) {
    return [server_ctx](const ClientOffer& offer) { return handshake_in_memory(server_ctx, offer); };
}

}  // namespace tls_profile
