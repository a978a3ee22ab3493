// What a server context is set to, read back from OpenSSL: the protocol range, the options, the
// security level and the ciphers it would use at each protocol version.
#ifndef TLS_PROFILE_CONTEXT_SETTINGS_HPP
#define TLS_PROFILE_CONTEXT_SETTINGS_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace tls_profile {

struct ProtocolVersion {
    int version;               // TLS1_VERSION ...
    const char* name;          // "TLS 1.0" ...
    uint64_t disabling_option; // SSL_OP_NO_TLSv1 ...
};

// TLS 1.0 to TLS 1.3, oldest first: the versions this OpenSSL can still speak.
const std::vector<ProtocolVersion>& protocol_versions();
// "TLS 1.2"; a version outside the table in hexadecimal.
std::string protocol_name(int version);

struct VersionCiphers {
    int version;
    std::vector<std::string> ciphers;  // OpenSSL names, in the context's order
};

struct ContextSettings {
    long min_version;  // 0: the lowest this OpenSSL offers
    long max_version;  // 0: the highest
    uint64_t options;
    int security_level;
    // One row per version of protocol_versions(); no ciphers where the context refuses the version.
    std::vector<VersionCiphers> ciphers;
};

ContextSettings read_context_settings(SSL_CTX* ctx);

// The versions with at least one cipher, oldest first.
std::vector<int> usable_versions(const ContextSettings& settings);
const std::vector<std::string>& ciphers_at(const ContextSettings& settings, int version);

// The ciphers a context would use at one protocol version, given its range, options and security
// level. Works for client and server contexts alike.
std::vector<std::string> ciphers_for_version(SSL_CTX* ctx, int version);

// Names of the options that shape what a peer can negotiate, in a fixed order.
std::vector<std::string> option_names(uint64_t options);

std::string hex(uint64_t value);

}  // namespace tls_profile

#endif
