/*
 * Makes keys, certificates and DH or EC parameters in memory, and runs a TLS handshake between a
 * given server context and a client built from options, with no socket. The two sides are joined
 * by a BIO pair and stepped in turn on one thread until both finish or one fails. Certificates and
 * parameter texts are made on first use and kept for the rest of the process. OpenSSL's error
 * queue is shared by everything on the thread, so the functions offered to tests empty it when
 * they have used OpenSSL, and a handshake also starts by emptying it.
 */
#include "support/tls_fixture.hpp"

#include <fstream>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tlsfixture {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BnCtx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using Params = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// Printing the errors also removes them from the queue, so a second call gives only what was
// queued since.
std::string take_errors() {
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio) {
        ERR_clear_error();
        return "(no memory BIO)";
    }
    ERR_print_errors(bio.get());
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    // The memory BIO's data has no closing NUL and belongs to the BIO, so it is copied by length
    // before the BIO is freed.
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// Returns an empty pointer when any step fails. The subject is also used as the issuer, which
// together with signing by its own key makes the certificate self-signed.
Cert self_signed_cert(EVP_PKEY* key) {
    Cert cert(X509_new(), &X509_free);
    if (!cert) return cert;
    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* cn = reinterpret_cast<const unsigned char*>("localhost");
    // Version numbers count from zero, so 2 means X.509 v3. Validity runs from an hour ago to 365
    // days ahead. Signing stands last because the signature covers all the fields set before it;
    // it returns the signature's length, hence the test for more than zero.
    bool made = X509_set_version(cert.get(), 2) == 1 &&
                ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365) != nullptr &&
                X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1 &&
                X509_set_issuer_name(cert.get(), name) == 1 &&
                X509_set_pubkey(cert.get(), key) == 1 &&
                X509_sign(cert.get(), key, EVP_sha256()) > 0;
    if (!made) cert.reset();
    return cert;
}

// Owns the key and certificate while view only borrows them, so view may be used just as long as
// this object lives. If either cannot be made, view stays as default-constructed, which
// use_server_cert turns down by its null certificate.
struct OwnedCert {
    PKey key{nullptr, &EVP_PKEY_free};
    Cert cert{nullptr, &X509_free};
    ServerCert view;

    explicit OwnedCert(bool ecdsa = false) {
        key.reset(ecdsa ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
        if (key) cert = self_signed_cert(key.get());
        if (cert) view = ServerCert{key.get(), cert.get()};
        ERR_clear_error();
    }
};

// Accepts a null key, so callers can pass on a failed generation; any failure gives "".
std::string parameters_pem(const EVP_PKEY* params) {
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!params || !bio || PEM_write_bio_Parameters(bio.get(), params) != 1) return "";
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// Parameters of a named group, generated as the key type's parameter generation makes them.
std::string named_group_pem(const char* key_type, const char* group) {
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, key_type, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), group) != 1 ||
        EVP_PKEY_paramgen(ctx.get(), &made) != 1)
        return "";
    PKey params(made, &EVP_PKEY_free);
    return parameters_pem(params.get());
}

// A prime whose (p - 1) / 2 is prime as well, as a DH group's modulus must be.
bool is_safe_prime(const BIGNUM* p) {
    BnCtx ctx(BN_CTX_new(), &BN_CTX_free);
    Bn q(BN_dup(p), &BN_free);
    // p is odd, so shifting right by one bit gives (p - 1) / 2: for p = 23, q becomes 11, and as
    // both are prime 23 passes.
    return ctx && q && BN_check_prime(p, ctx.get(), nullptr) == 1 && BN_rshift1(q.get(), q.get()) &&
           BN_check_prime(q.get(), ctx.get(), nullptr) == 1;
}

// Builds the group from its prime and the generator 2 instead of asking for it by name. The
// builder keeps only pointers to the numbers until OSSL_PARAM_BLD_to_param, so p and g have to
// outlive that call.
std::string modp1024_pem() {
    Bn p(BN_get_rfc2409_prime_1024(nullptr), &BN_free);
    Bn g(BN_new(), &BN_free);
    if (!p || !g || BN_set_word(g.get(), 2) != 1 || !is_safe_prime(p.get())) return "";
    ParamBld bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) != 1)
        return "";
    Params params(OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    // EVP_PKEY_KEY_PARAMETERS imports the group alone; no public or private key is expected in the
    // parameters.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEY_PARAMETERS, params.get()) != 1)
        return "";
    PKey dh(made, &EVP_PKEY_free);
    return parameters_pem(dh.get());
}

// The first call made the text; what OpenSSL queued meanwhile is of no interest to the caller.
const std::string& clearing_errors(const std::string& text) {
    ERR_clear_error();
    return text;
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing brings a write error to light before the result is given. An empty text counts as
    // failure, because the PEM makers return "" when they fail.
    return !text.empty() && static_cast<bool>(out.flush());
}

// Version 0 and empty strings leave OpenSSL's defaults in place. A version is set as both minimum
// and maximum, so no other can be negotiated. The cipher list governs TLS 1.2 and below, the
// ciphersuites TLS 1.3, so the two are set separately.
bool configure_client(SSL_CTX* ctx, const ClientOptions& options) {
    if (options.version != 0 && (SSL_CTX_set_min_proto_version(ctx, options.version) != 1 ||
                                 SSL_CTX_set_max_proto_version(ctx, options.version) != 1))
        return false;
    if (!options.cipher_list.empty() &&
        SSL_CTX_set_cipher_list(ctx, options.cipher_list.c_str()) != 1)
        return false;
    if (!options.ciphersuites.empty() &&
        SSL_CTX_set_ciphersuites(ctx, options.ciphersuites.c_str()) != 1)
        return false;
    return options.groups.empty() || SSL_CTX_set1_groups_list(ctx, options.groups.c_str()) == 1;
}

// One handshake step; false when the side failed for good.
bool step(SSL* ssl, bool& done) {
    if (done) return true;
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) {
        done = true;
        return true;
    }
    int error = SSL_get_error(ssl, rc);
    // Wanting to read or write only means that the other side has to run first; any other error
    // ends the handshake.
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

std::string key_exchange_of(SSL* client) {
    EVP_PKEY* peer = nullptr;
    // No temporary key means that the exchange used the certificate's own RSA key, as TLS 1.2 and
    // below allow.
    if (SSL_get_peer_tmp_key(client, &peer) != 1 || peer == nullptr) return "RSA";
    PKey key(peer, &EVP_PKEY_free);
    // Asked before the group name, since a DH key can have one too: parameters of ffdhe2048 are
    // reported as "DH-2048", whichever 2048-bit group was used.
    if (EVP_PKEY_is_a(key.get(), "DH")) return "DH-" + std::to_string(EVP_PKEY_get_bits(key.get()));
    char group[80] = "";
    size_t length = 0;
    if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length) == 1)
        return std::string(group, length);
    const char* type = EVP_PKEY_get0_type_name(key.get());
    return type != nullptr ? type : "?";
}

// The client steps first because the server has nothing to read before its first message. When one
// side fails, the loop stops at once and the queued errors become the result's text. Version,
// cipher and key exchange are filled in only when both sides are done.
HandshakeResult run(SSL* client, SSL* server) {
    bool client_done = false, server_done = false;
    bool going = true;
    // Each round moves at least one flight; a handshake has far fewer than this.
    for (int round = 0; going && round < 32 && !(client_done && server_done); ++round)
        going = step(client, client_done) && step(server, server_done);
    HandshakeResult result;
    result.ok = client_done && server_done;
    if (!result.ok) {
        result.error = take_errors();
        return result;
    }
    result.version = SSL_get_version(client);
    result.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(client));
    result.key_exchange = key_exchange_of(client);
    return result;
}

}  // namespace

// The key pair is made once, on the first call, as generating RSA keys is slow. The reference
// stays valid until the process ends, and callers must not free what it points to.
const ServerCert& make_server_cert() {
    static const OwnedCert owned;
    return owned.view;
}

const ServerCert& make_ecdsa_server_cert() {
    static const OwnedCert owned(true);
    return owned.view;
}

bool use_server_cert(SSL_CTX* server_ctx, const ServerCert& cert) {
    // The certificate goes in first, so OpenSSL can refuse a key that does not belong to it. The
    // context takes its own references, and the caller's pointers stay with their owner.
    bool used = cert.cert != nullptr && SSL_CTX_use_certificate(server_ctx, cert.cert) == 1 &&
                SSL_CTX_use_PrivateKey(server_ctx, cert.key) == 1;
    ERR_clear_error();
    return used;
}

// The text is made once but the error queue is cleared on every call. A failed generation is kept
// as well: the result is then "" for the rest of the process.
const std::string& dh2048_pem() {
    static const std::string text = named_group_pem("DH", "ffdhe2048");
    return clearing_errors(text);
}

const std::string& dh1024_pem() {
    static const std::string text = modp1024_pem();
    return clearing_errors(text);
}

const std::string& ec_parameters_pem() {
    static const std::string text = named_group_pem("EC", "P-256");
    return clearing_errors(text);
}

const std::string& modp2048_pem() {
    static const std::string text = named_group_pem("DH", "modp_2048");
    return clearing_errors(text);
}

bool use_dh_parameters(SSL_CTX* server_ctx, const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    PKey params(bio ? PEM_read_bio_Parameters(bio.get(), nullptr) : nullptr, &EVP_PKEY_free);
    bool used = params && SSL_CTX_set0_tmp_dh_pkey(server_ctx, params.get()) == 1;
    // The context takes over the parameters only when the call succeeds. Without the release they
    // would be freed twice; after a failure they are still owned here and freed on return.
    if (used) params.release();
    ERR_clear_error();
    return used;
}

// The names are appended directly, so directory must end in "/". Both files are attempted even if
// the first fails.
bool write_dh_files(const std::string& directory) {
    bool first = write_text(directory + "dh2048.pem", dh2048_pem());
    bool second = write_text(directory + "dh1024.pem", dh1024_pem());
    return first && second;
}

ClientOptions pinned_client(int version) {
    ClientOptions options;
    options.version = version;
    // OpenSSL 3 does not negotiate TLS 1.0 or 1.1 above security level 0, so the level is lowered
    // for these two alone.
    if (version == TLS1_VERSION || version == TLS1_1_VERSION)
        options.cipher_list = "DEFAULT:@SECLEVEL=0";
    return options;
}

HandshakeResult handshake(SSL_CTX* server_ctx, const ClientOptions& client) {
    // SSL_get_error also looks at the queue, so an old error left there could make a waiting side
    // look failed.
    ERR_clear_error();
    HandshakeResult result;
    SslCtx client_ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!client_ctx || !configure_client(client_ctx.get(), client)) {
        result.error = "client options refused: " + take_errors();
        return result;
    }
    Ssl client_ssl(SSL_new(client_ctx.get()), &SSL_free);
    Ssl server_ssl(SSL_new(server_ctx), &SSL_free);
    BIO* client_bio = nullptr;
    BIO* server_bio = nullptr;
    if (!client_ssl || !server_ssl || BIO_new_bio_pair(&client_bio, 0, &server_bio, 0) != 1) {
        result.error = "no SSL objects: " + take_errors();
        return result;
    }
    // Each side reads and writes through its own end of the pair. From here the SSL object owns
    // that end and frees it, so the BIO pointers need no cleanup.
    SSL_set_bio(client_ssl.get(), client_bio, client_bio);
    SSL_set_bio(server_ssl.get(), server_bio, server_bio);
    SSL_set_connect_state(client_ssl.get());
    SSL_set_accept_state(server_ssl.get());
    result = run(client_ssl.get(), server_ssl.get());
    ERR_clear_error();
    return result;
}

// The four names are spelled as SSL_get_version spells them, so they can be compared with the
// version in a handshake's result.
std::string version_name(int version) {
    switch (version) {
        case TLS1_VERSION: return "TLSv1";
        case TLS1_1_VERSION: return "TLSv1.1";
        case TLS1_2_VERSION: return "TLSv1.2";
        case TLS1_3_VERSION: return "TLSv1.3";
        default: return "version " + std::to_string(version);
    }
}

}  // namespace tlsfixture
