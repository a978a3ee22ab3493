#include "handshake.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>

#include "context_settings.hpp"
#include "server_hello.hpp"

namespace tls_profile {
namespace {

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// What OpenSSL's status type reads when none was set: no status is asked for.
constexpr int NO_STATUS_TYPE = -1;
const char EVERY_CIPHER[] = "ALL:COMPLEMENTOFALL:@SECLEVEL=0";
const char EVERY_CIPHERSUITE[] =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:"
    "TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256";

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ":") + name;
    return text;
}

// The chain is never judged: whatever it holds, the report takes only the leaf's key type, so
// building and checking it would only cost each handshake its time.
int accept_any_chain(X509_STORE_CTX*, void*) {
    return 1;
}

// Where the handshake ends: after the server's first flight (up to ServerHelloDone below TLS 1.3,
// up to the server's Finished in TLS 1.3), when the client holds everything a report takes.
enum class Ending {
    // A server context in this process: both the client's key exchange and its Finished would
    // serve nothing.
    first_flight,
    // A real server: its first flight below TLS 1.3, where the client's key exchange is the
    // costliest step left; in TLS 1.3 the client has done its key exchange already, and its
    // Finished costs next to nothing and spares the server a failed handshake.
    first_flight_below_tls13,
    to_the_end,
};

struct FirstFlight {
    Ending ending = Ending::to_the_end;
    bool ended = false;  // the handshake ended there, the server told with an alert
};

int end_after_first_flight(SSL* ssl, void*) {
    auto* flight = static_cast<FirstFlight*>(SSL_get_app_data(ssl));
    if (flight == nullptr) return 1;
    flight->ended = flight->ending == Ending::first_flight ||
                    (flight->ending == Ending::first_flight_below_tls13 &&
                     SSL_version(ssl) < TLS1_3_VERSION);
    return flight->ended ? 0 : 1;
}

// What every connection of the probe starts from: everything this client can offer at every
// version it speaks, each connection narrowed to its own offer. Making a context costs more than
// the handshake it serves (it fetches every algorithm anew), so all handshakes, on every thread,
// share this one, and it also tells what the client can offer.
SslCtx every_offer_context() {
    SslCtx ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!ctx) return ctx;
    SSL_CTX_set_security_level(ctx.get(), 0);
    // An audit wants to see what the server does, also a server without secure renegotiation.
    SSL_CTX_set_options(ctx.get(), SSL_OP_LEGACY_SERVER_CONNECT);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), accept_any_chain, nullptr);
    // The callback of a stapled status is the one hook between the server's first flight and
    // the client's answer; asking for a status is what every browser does anyway.
    SSL_CTX_set_tlsext_status_type(ctx.get(), TLSEXT_STATUSTYPE_ocsp);
    SSL_CTX_set_tlsext_status_cb(ctx.get(), end_after_first_flight);
    const ClientOffer every = opening_offer();
    bool configured = SSL_CTX_set_min_proto_version(ctx.get(), every.version) == 1 &&
                      SSL_CTX_set_max_proto_version(ctx.get(), every.highest) == 1 &&
                      SSL_CTX_set_cipher_list(ctx.get(), every.ciphers.c_str()) == 1 &&
                      SSL_CTX_set_ciphersuites(ctx.get(), every.ciphersuites.c_str()) == 1 &&
                      SSL_CTX_set1_groups_list(ctx.get(), every.groups.c_str()) == 1;
    ERR_clear_error();
    if (!configured) ctx.reset();
    return ctx;
}

SSL_CTX* shared_context() {
    static const SslCtx shared = every_offer_context();
    return shared.get();
}

// A connection making the offer, told where it ends and where to note that it ended; nullptr for
// an offer this client cannot make.
Ssl client_for(const ClientOffer& offer, FirstFlight* flight) {
    SSL_CTX* ctx = shared_context();
    Ssl ssl(ctx != nullptr ? SSL_new(ctx) : nullptr, &SSL_free);
    if (!ssl) return ssl;
    bool configured = SSL_set_min_proto_version(ssl.get(), offer.version) == 1 &&
                      SSL_set_max_proto_version(
                          ssl.get(), offer.highest > offer.version ? offer.highest : offer.version) == 1 &&
                      SSL_set_cipher_list(ssl.get(), offer.ciphers.c_str()) == 1 &&
                      SSL_set_ciphersuites(ssl.get(), offer.ciphersuites.c_str()) == 1 &&
                      SSL_set1_groups_list(ssl.get(), offer.groups.c_str()) == 1 &&
                      SSL_set_app_data(ssl.get(), flight) == 1;
    // A handshake that goes to its end has no use for the hook, and asks for no stapled status.
    if (configured && flight->ending == Ending::to_the_end)
        configured = SSL_set_tlsext_status_type(ssl.get(), NO_STATUS_TYPE) == 1;
    ERR_clear_error();
    if (!configured) ssl.reset();
    return ssl;
}

std::string group_name(int nid) {
    const char* name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    return name != nullptr ? name : std::string();
}

std::string authentication_name(int auth_nid) {
    if (auth_nid == NID_auth_rsa) return "RSA";
    if (auth_nid == NID_auth_ecdsa) return "ECDSA";
    if (auth_nid == NID_auth_dss) return "DSA";
    return "";
}

// EdDSA keys sign with the ECDSA cipher suites of TLS 1.2 and older.
std::string key_authentication(const EVP_PKEY* key) {
    if (key == nullptr) return "";
    if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS")) return "RSA";
    if (EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448"))
        return "ECDSA";
    if (EVP_PKEY_is_a(key, "DSA")) return "DSA";
    return "";
}

std::string hex_parameter(const EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return "";
    Bn owned(value, &BN_free);
    char* text = BN_bn2hex(owned.get());
    std::string hex = text != nullptr ? text : "";
    OPENSSL_free(text);
    return hex;
}

Handshake describe(SSL* ssl) {
    Handshake handshake;
    handshake.completed = true;
    handshake.tls_answer = true;
    // Below TLS 1.3 the session takes the cipher only with the client's ChangeCipherSpec, which a
    // handshake ended after the server's first flight never sends: until then it is pending.
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    handshake.cipher = SSL_CIPHER_get_name(cipher != nullptr ? cipher : SSL_get_pending_cipher(ssl));
    handshake.group = group_name(static_cast<int>(SSL_get_negotiated_group(ssl)));
    EVP_PKEY* key = nullptr;
    if (SSL_get_peer_tmp_key(ssl, &key) == 1 && key != nullptr) {
        if (EVP_PKEY_is_a(key, "DH")) {
            handshake.dh_bits = EVP_PKEY_get_bits(key);
            handshake.dh_parameters = dh_parameters_of(key);
        }
        EVP_PKEY_free(key);
    }
    X509* certificate = SSL_get0_peer_certificate(ssl);
    if (certificate != nullptr)
        handshake.certificate_type = key_authentication(X509_get0_pubkey(certificate));
    return handshake;
}

// A hello refused, or an answer the client does not take; tls_answer: it came in TLS records.
Handshake refused(bool tls_answer) {
    Handshake handshake;
    handshake.tls_answer = tls_answer;
    return handshake;
}

// The groups a client of the probe offers, by their number in a key share.
struct GroupNumber {
    unsigned number;
    const char* name;
};
constexpr GroupNumber GROUP_NUMBERS[] = {
    {23, "prime256v1"}, {24, "secp384r1"}, {25, "secp521r1"}, {29, "X25519"},
    {30, "X448"},       {256, "ffdhe2048"}, {257, "ffdhe3072"}, {258, "ffdhe4096"},
    {259, "ffdhe6144"}, {260, "ffdhe8192"},
};

std::string group_numbered(unsigned number) {
    for (const GroupNumber& known : GROUP_NUMBERS)
        if (known.number == number) return known.name;
    return "";
}

bool offers_group(const std::string& groups, const std::string& group) {
    if (group.empty()) return false;
    return (":" + groups + ":").find(":" + group + ":") != std::string::npos;
}

bool offers_cipher(SSL* ssl, const SSL_CIPHER* cipher) {
    STACK_OF(SSL_CIPHER)* offered = SSL_get_ciphers(ssl);
    for (int i = 0; offered != nullptr && i < sk_SSL_CIPHER_num(offered); ++i)
        if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(offered, i)) == SSL_CIPHER_get_id(cipher))
            return true;
    return false;
}

// The handshake a ServerHello tells of, as the client takes it: at a version of the offer, a
// suite the client offered for that version and, in TLS 1.3, a group it offered. Below TLS 1.3
// the suite names the certificate's key; a retry in TLS 1.3 names the group the server takes.
Handshake from_hello(SSL* ssl, const ClientOffer& offer, const ServerHello& hello) {
    Handshake handshake;
    handshake.tls_answer = true;
    const int highest = offer.highest > offer.version ? offer.highest : offer.version;
    if (hello.version < offer.version || hello.version > highest) return handshake;
    const unsigned char id[2] = {static_cast<unsigned char>(hello.cipher >> 8),
                                 static_cast<unsigned char>(hello.cipher & 0xff)};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, id);
    const bool tls13 = hello.version == TLS1_3_VERSION;
    if (cipher == nullptr || !offers_cipher(ssl, cipher) ||
        (SSL_CIPHER_get_kx_nid(cipher) == NID_kx_any) != tls13 || (hello.retry && !tls13))
        return handshake;
    if (tls13) {
        handshake.group = group_numbered(hello.group);
        if (!offers_group(offer.groups, handshake.group)) return refused(true);
    }
    handshake.cipher = SSL_CIPHER_get_name(cipher);
    if (!tls13) handshake.certificate_type = cipher_authentication(handshake.cipher);
    handshake.completed = true;
    return handshake;
}

bool in_progress(SSL* ssl, int result) {
    if (result == 1) return true;
    int error = SSL_get_error(ssl, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// Each side's flight lands in the other's half of the BIO pair; a handshake needs a few rounds,
// and ends once the client has read the server's first flight.
bool run_in_memory(SSL* client, SSL* server, const FirstFlight& flight) {
    for (int round = 0; round < 32; ++round) {
        int client_result = SSL_do_handshake(client);
        if (flight.ended) return true;
        if (!in_progress(client, client_result)) return false;
        int server_result = SSL_do_handshake(server);
        if (!in_progress(server, server_result)) return false;
        if (client_result == 1 && server_result == 1) return true;
    }
    return false;
}

// The client's hello and the server's answer, which the client reads only as far as the hello.
Handshake hello_in_memory(SSL* client, SSL* server, BIO* client_bio, const ClientOffer& offer) {
    if (!in_progress(client, SSL_do_handshake(client)) ||
        !in_progress(server, SSL_do_handshake(server)))
        return refused(true);
    std::string records(BIO_ctrl_pending(client_bio), '\0');
    int got = records.empty() ? 0 : BIO_read(client_bio, records.data(), static_cast<int>(records.size()));
    records.resize(got > 0 ? static_cast<size_t>(got) : 0);
    HelloReading reading = read_server_hello(records);
    if (reading.state != HelloState::hello) return refused(true);
    return from_hello(client, offer, reading.hello);
}

std::optional<Handshake> handshake_in_memory(SSL_CTX* server_ctx, const ClientOffer& offer) {
    FirstFlight flight;
    flight.ending = Ending::first_flight;
    Ssl client = client_for(offer, &flight);
    if (!client) return Handshake{};
    Ssl server(SSL_new(server_ctx), &SSL_free);
    BIO* client_bio = nullptr;
    BIO* server_bio = nullptr;
    if (!client || !server || BIO_new_bio_pair(&client_bio, 0, &server_bio, 0) != 1)
        return Handshake{};
    SSL_set_bio(client.get(), client_bio, client_bio);
    SSL_set_bio(server.get(), server_bio, server_bio);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    Handshake handshake = Handshake{};
    if (offer.hello_is_enough)
        handshake = hello_in_memory(client.get(), server.get(), client_bio, offer);
    else if (run_in_memory(client.get(), server.get(), flight))
        handshake = describe(client.get());
    handshake.tls_answer = true;
    ERR_clear_error();
    return handshake;
}

struct Socket {
    explicit Socket(int fd) : fd(fd) {}
    ~Socket() {
        if (fd >= 0) close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd;
};

// The first bytes the server sent, as the socket BIO handed them to OpenSSL.
struct Answer {
    static constexpr size_t KEPT = 64;
    std::string bytes;

    void add(const char* data, size_t size) {
        if (bytes.size() < KEPT) bytes.append(data, std::min(size, KEPT - bytes.size()));
    }
    // A TLS record starts with its content type (20 to 24) and major version 3.
    bool is_tls() const {
        if (bytes.empty()) return false;
        auto type = static_cast<unsigned char>(bytes[0]);
        return type >= 20 && type <= 24 && (bytes.size() < 2 || bytes[1] == 3);
    }
};

long observe_reads(BIO* bio, int operation, const char* data, size_t, int, long, int result,
                   size_t* processed) {
    if (operation == (BIO_CB_READ | BIO_CB_RETURN) && result > 0 && processed != nullptr)
        reinterpret_cast<Answer*>(BIO_get_callback_arg(bio))->add(data, *processed);
    return result;
}

// What has arrived beyond the record header OpenSSL read, to quote more of a plain-text answer.
std::string waiting_bytes(int fd) {
    char bytes[Answer::KEPT];
    ssize_t got = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    return got > 0 ? std::string(bytes, static_cast<size_t>(got)) : std::string();
}

bool is_numeric_host(const std::string& host) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    bool numeric = getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0;
    if (found != nullptr) freeaddrinfo(found);
    return numeric;
}

Ssl ssl_on_socket(Ssl ssl, int fd, const Endpoint& endpoint, Answer& answer) {
    if (SSL_set_fd(ssl.get(), fd) != 1) return Ssl(nullptr, &SSL_free);
    if (!is_numeric_host(endpoint.host)) SSL_set_tlsext_host_name(ssl.get(), endpoint.host.c_str());
    BIO* bio = SSL_get_rbio(ssl.get());
    BIO_set_callback_arg(bio, reinterpret_cast<char*>(&answer));
    BIO_set_callback_ex(bio, observe_reads);
    return ssl;
}

// A server closes a connection whose handshake the client ended within a round trip; one that is
// still there after this long keeps it on.
constexpr std::chrono::milliseconds SERVER_CLOSE_WAIT{200};

// Whether the server closes the connection soon after the client ended the handshake with an
// alert and its own end of the connection: what the server still sends is read and dropped.
bool server_closes_soon(int fd, const Deadline& step) {
    shutdown(fd, SHUT_WR);
    Deadline soon{std::min(step.at, Clock::now() + SERVER_CLOSE_WAIT), false};
    char dropped[512];
    for (;;) {
        ssize_t got = recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
        // A server that keeps sending is not closing: the wait ends at its time all the same.
        if (got > 0 && Clock::now() >= soon.at) return false;
        if (got < 0 && errno != EINTR && wait_for(fd, POLLIN, soon) != Wait::ready) return false;
    }
}

// Drives the handshake on the non-blocking socket: the deadline is fixed before the first byte,
// so a server that trickles its answer cannot move it.
std::optional<Handshake> drive_handshake(SSL* ssl, int fd, const ProbeTarget& target,
                                         const Answer& answer, const FirstFlight& flight,
                                         ProbeFailure& error) {
    Deadline deadline = next_deadline(target.limits);
    for (;;) {
        int result = SSL_connect(ssl);
        if (flight.ended) {
            Handshake handshake = describe(ssl);
            if (!server_closes_soon(fd, deadline)) target.ending->to_the_end = true;
            return handshake;
        }
        if (result == 1) {
            Handshake handshake = describe(ssl);
            SSL_shutdown(ssl);
            return handshake;
        }
        if (!answer.bytes.empty() && !answer.is_tls()) {
            error = peer_failure(FailureKind::not_tls, target.endpoint,
                                 answer.bytes + waiting_bytes(fd));
            return std::nullopt;
        }
        int reason = SSL_get_error(ssl, result);
        short events = reason == SSL_ERROR_WANT_READ ? POLLIN
                       : reason == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        Wait wait = events != 0 ? wait_for(fd, events, deadline) : Wait::failed;
        if (wait == Wait::expired) {
            error = expired(answer.bytes.empty()
                                ? probe_failure(FailureKind::no_reply, target.endpoint, "answer")
                                : probe_failure(FailureKind::handshake_unfinished, target.endpoint),
                            target.limits, deadline);
            if (!answer.bytes.empty() || deadline.probe_bound) return std::nullopt;
            Handshake unanswered;
            unanswered.unanswered = true;
            return unanswered;
        }
        if (wait == Wait::failed) break;
    }
    Handshake refused;
    refused.tls_answer = answer.is_tls();
    return refused;
}

// Tells the server the client gives up the handshake, as it would at a failure of its own.
void send_fatal_alert(int fd) {
    const char handshake_failure[] = {21, 3, 3, 0, 2, 2, 40};
    ssize_t sent = send(fd, handshake_failure, sizeof handshake_failure, MSG_NOSIGNAL | MSG_DONTWAIT);
    static_cast<void>(sent);
}

// OpenSSL writes the ClientHello to the socket and reads nothing: the answer is read here, only
// as far as the ServerHello.
std::optional<Handshake> read_hello_over_tcp(SSL* ssl, int fd, const ProbeTarget& target,
                                             const ClientOffer& offer, ProbeFailure& error) {
    BIO* unread = BIO_new(BIO_s_mem());
    BIO* writing = BIO_new_socket(fd, BIO_NOCLOSE);
    if (unread == nullptr || writing == nullptr) {
        BIO_free(unread);
        BIO_free(writing);
        return Handshake{};
    }
    BIO_set_mem_eof_return(unread, -1);
    SSL_set_bio(ssl, unread, writing);
    if (!is_numeric_host(target.endpoint.host))
        SSL_set_tlsext_host_name(ssl, target.endpoint.host.c_str());
    const Deadline deadline = next_deadline(target.limits);
    for (;;) {
        int reason = SSL_get_error(ssl, SSL_connect(ssl));
        if (reason == SSL_ERROR_WANT_READ) break;
        if (reason != SSL_ERROR_WANT_WRITE || wait_for(fd, POLLOUT, deadline) != Wait::ready)
            return Handshake{};
    }
    std::string records;
    for (;;) {
        Answer answer;
        answer.add(records.data(), records.size());
        HelloReading reading = read_server_hello(records);
        if (!records.empty() && !answer.is_tls()) {
            // As much as a handshake through OpenSSL quotes: the record header it read and what
            // was waiting behind it.
            std::string quoted = records + waiting_bytes(fd);
            error = peer_failure(FailureKind::not_tls, target.endpoint,
                                 quoted.substr(0, 5 + Answer::KEPT));
            return std::nullopt;
        }
        if (reading.state == HelloState::hello) {
            Handshake handshake = from_hello(ssl, offer, reading.hello);
            send_fatal_alert(fd);
            if (!server_closes_soon(fd, deadline)) target.ending->to_the_end = true;
            return handshake;
        }
        if (reading.state != HelloState::incomplete) return refused(true);
        Received got = receive_within(fd, records, 16384, deadline);
        if (got == Received::expired) {
            error = expired(records.empty()
                                ? probe_failure(FailureKind::no_reply, target.endpoint, "answer")
                                : probe_failure(FailureKind::handshake_unfinished, target.endpoint),
                            target.limits, deadline);
            if (!records.empty() || deadline.probe_bound) return std::nullopt;
            Handshake unanswered;
            unanswered.unanswered = true;
            return unanswered;
        }
        if (got != Received::data) return refused(answer.is_tls());
    }
}

std::optional<Handshake> handshake_over_tcp(const ProbeTarget& target, const ClientOffer& offer,
                                            std::optional<Addresses>& addresses,
                                            ProbeFailure& error) {
    // An offer this client cannot make is refused without bothering the server.
    FirstFlight flight;
    flight.ending = target.ending->to_the_end ? Ending::to_the_end : Ending::first_flight_below_tls13;
    Ssl client = client_for(offer, &flight);
    if (!client) return Handshake{};
    // Once for the whole probe: every handshake goes to the same addresses, and a slow resolver
    // costs one step, not one per handshake.
    if (!addresses) addresses = resolve_within(target.endpoint, target.limits, error);
    if (!addresses) return std::nullopt;
    Socket socket(connect_within(*addresses, target.endpoint, target.limits, error));
    if (socket.fd < 0) return std::nullopt;
    if (!start_tls(socket.fd, target.starttls, target.endpoint, target.limits, target.domain,
                   error))
        return std::nullopt;
    if (offer.hello_is_enough && !target.ending->to_the_end) {
        std::optional<Handshake> handshake =
            read_hello_over_tcp(client.get(), socket.fd, target, offer, error);
        ERR_clear_error();
        return handshake;
    }
    Answer answer;
    Ssl ssl = ssl_on_socket(std::move(client), socket.fd, target.endpoint, answer);
    std::optional<Handshake> handshake =
        ssl ? drive_handshake(ssl.get(), socket.fd, target, answer, flight, error)
            : Handshake{};
    ERR_clear_error();
    return handshake;
}

}  // namespace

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

ClientOffer opening_offer() {
    ClientOffer offer = full_offer(protocol_versions().front().version);
    offer.highest = protocol_versions().back().version;
    return offer;
}

ClientOffer cipher_offer(int version, const std::vector<std::string>& ciphers) {
    ClientOffer offer = full_offer(version);
    if (version == TLS1_3_VERSION)
        offer.ciphersuites = joined(ciphers);
    else
        offer.ciphers = joined(ciphers) + ":@SECLEVEL=0";
    return offer;
}

namespace {

std::vector<std::string> ciphers_offerable_at(int version) {
    SSL_CTX* ctx = shared_context();
    return ctx != nullptr ? ciphers_for_version(ctx, version) : std::vector<std::string>();
}

}  // namespace

// Every chain and every report asks, and a context per question cost more than the answer: the
// versions this client speaks are answered once for the process.
std::vector<std::string> offerable_ciphers(int version) {
    static const std::map<int, std::vector<std::string>> by_version = [] {
        std::map<int, std::vector<std::string>> ciphers;
        for (const ProtocolVersion& spoken : protocol_versions())
            ciphers[spoken.version] = ciphers_offerable_at(spoken.version);
        return ciphers;
    }();
    auto found = by_version.find(version);
    return found != by_version.end() ? found->second : ciphers_offerable_at(version);
}

namespace {

struct CipherFacts {
    std::string authentication;
    bool dhe = false;
};

const CipherFacts* facts_of(const std::string& cipher) {
    static const std::map<std::string, CipherFacts> by_name = [] {
        std::map<std::string, CipherFacts> names;
        SSL_CTX* ctx = shared_context();
        STACK_OF(SSL_CIPHER)* ciphers = ctx != nullptr ? SSL_CTX_get_ciphers(ctx) : nullptr;
        for (int i = 0; ciphers != nullptr && i < sk_SSL_CIPHER_num(ciphers); ++i) {
            const SSL_CIPHER* known = sk_SSL_CIPHER_value(ciphers, i);
            int key_exchange = SSL_CIPHER_get_kx_nid(known);
            names[SSL_CIPHER_get_name(known)] = {
                authentication_name(SSL_CIPHER_get_auth_nid(known)),
                key_exchange == NID_kx_dhe || key_exchange == NID_kx_dhe_psk};
        }
        return names;
    }();
    auto found = by_name.find(cipher);
    return found != by_name.end() ? &found->second : nullptr;
}

}  // namespace

std::string cipher_authentication(const std::string& cipher) {
    const CipherFacts* facts = facts_of(cipher);
    return facts != nullptr ? facts->authentication : std::string();
}

bool is_dhe_cipher(const std::string& cipher) {
    const CipherFacts* facts = facts_of(cipher);
    return facts != nullptr && facts->dhe;
}

DhParameters dh_parameters_of(const EVP_PKEY* key) {
    DhParameters parameters;
    if (key == nullptr || !EVP_PKEY_is_a(key, "DH")) return parameters;
    parameters.prime = hex_parameter(key, OSSL_PKEY_PARAM_FFC_P);
    parameters.generator = hex_parameter(key, OSSL_PKEY_PARAM_FFC_G);
    char name[64] = "";
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name,
                                       &length) == 1)
        parameters.name.assign(name, length);
    ERR_clear_error();
    return parameters;
}

Handshaker tcp_handshaker(const ProbeTarget& target, ProbeFailure* error) {
    auto addresses = std::make_shared<std::optional<Addresses>>();
    return [target, error, addresses](const ClientOffer& offer) {
        return handshake_over_tcp(target, offer, *addresses, *error);
    };
}

Handshaker tcp_handshaker(const ProbeTarget& target, const Addresses& addresses,
                          ProbeFailure* error) {
    auto resolved = std::make_shared<std::optional<Addresses>>(addresses);
    return [target, error, resolved](const ClientOffer& offer) {
        return handshake_over_tcp(target, offer, *resolved, *error);
    };
}

Handshaker memory_handshaker(SSL_CTX* server_ctx) {
    return [server_ctx](const ClientOffer& offer) { return handshake_in_memory(server_ctx, offer); };
}

}  // namespace tls_profile
