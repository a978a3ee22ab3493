// TLS parts for tests and tools that exercise server contexts: a server certificate, the two DH
// parameter files, and a complete in-memory handshake against a configurable client. Depends on
// OpenSSL and the standard library only (no test framework), so benchmarks and fuzzers can use it.
#ifndef QELMTLS_TEST_TLS_FIXTURE_HPP
#define QELMTLS_TEST_TLS_FIXTURE_HPP

#include <string>

#include <openssl/ssl.h>

#include <qelmtls/paths.hpp>

namespace tlsfixture {

// An RSA 2048 key and a self-signed certificate for it. Made once per process and owned by it;
// both members are null when OpenSSL could not make them.
struct ServerCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};
const ServerCert& make_server_cert();
// The same with a P-256 key: a server that ECDSA cipher suites serve.
const ServerCert& make_ecdsa_server_cert();

// Installs the certificate and key in a server context; false when OpenSSL refuses them.
bool use_server_cert(SSL_CTX* server_ctx, const ServerCert& cert = make_server_cert());

// PEM texts: "dh2048.pem" is the ffdhe2048 group, "dh1024.pem" the 1024-bit MODP group of RFC 2409
// (generator 2), and parameters that are valid PEM but not DH (EC, P-256). "" when OpenSSL failed.
const std::string& dh2048_pem();
const std::string& dh1024_pem();
const std::string& ec_parameters_pem();
// The 2048-bit MODP group of RFC 3526 (group 14): as large as ffdhe2048, another group.
const std::string& modp2048_pem();

// Installs PEM DH parameters as the context's DHE group; false when OpenSSL refuses them.
bool use_dh_parameters(SSL_CTX* server_ctx, const std::string& pem);

// Writes "dh2048.pem" and "dh1024.pem" into directory (which ends in "/"). False when a file could
// not be written.
bool write_dh_files(const std::string& directory = qelmtls::DHPARAM_DIR);

struct ClientOptions {
    int version = 0;           // pins lowest and highest version (TLS1_VERSION, ...); 0: defaults
    std::string cipher_list;   // TLS 1.2 and older; "" keeps OpenSSL's default
    std::string ciphersuites;  // TLS 1.3; "" keeps OpenSSL's default
    std::string groups;        // "" keeps OpenSSL's default
};

// A client with OpenSSL's defaults pinned to one version. Below TLS 1.2 its cipher list is
// "DEFAULT:@SECLEVEL=0": security level 1 and above refuse those versions' signatures.
ClientOptions pinned_client(int version);

struct HandshakeResult {
    bool ok = false;           // both sides completed the handshake
    std::string version;       // "TLSv1.2", as SSL_get_version names it
    std::string cipher;        // OpenSSL's cipher name
    std::string key_exchange;  // "prime256v1", "X25519", "DH-2048"; "RSA" without ephemeral key
    std::string error;         // OpenSSL's error queue after a failed handshake
};

// One full handshake over a memory BIO pair between server_ctx (which must hold a certificate)
// and a fresh client. Leaves the calling thread's OpenSSL error queue empty.
HandshakeResult handshake(SSL_CTX* server_ctx, const ClientOptions& client);

// "TLSv1.2" for TLS1_2_VERSION, ...
std::string version_name(int version);

}  // namespace tlsfixture

#endif
