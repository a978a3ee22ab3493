/*
 * Reads an SSL_CTX back through OpenSSL's getters and works out which ciphers it would use at each
 * protocol version. read_context_settings walks the table of protocol_versions and has
 * ciphers_for_version open a short-lived connection object for each row. usable_versions and
 * ciphers_at then work on that snapshot and no longer need the context. Option bits turn into
 * names through a fixed table, and a version outside the table is shown in hexadecimal.
 */
#include "context_settings.hpp"

#include <cstdio>
#include <memory>

namespace tls_profile {
namespace {

using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// Frees the stack alone: the SSL_CIPHER entries in it belong to OpenSSL and must not be freed.
struct CipherStackFree {
    void operator()(STACK_OF(SSL_CIPHER) * stack) const { sk_SSL_CIPHER_free(stack); }
};
using CipherStack = std::unique_ptr<STACK_OF(SSL_CIPHER), CipherStackFree>;

struct OptionName {
    uint64_t option;
    const char* name;
};

const OptionName OPTION_NAMES[] = {
    {SSL_OP_NO_SSLv3, "NO_SSLv3"},
    {SSL_OP_NO_TLSv1, "NO_TLSv1"},
    {SSL_OP_NO_TLSv1_1, "NO_TLSv1_1"},
    {SSL_OP_NO_TLSv1_2, "NO_TLSv1_2"},
    {SSL_OP_NO_TLSv1_3, "NO_TLSv1_3"},
    {SSL_OP_CIPHER_SERVER_PREFERENCE, "CIPHER_SERVER_PREFERENCE"},
    {SSL_OP_PRIORITIZE_CHACHA, "PRIORITIZE_CHACHA"},
    {SSL_OP_NO_TICKET, "NO_TICKET"},
    {SSL_OP_NO_COMPRESSION, "NO_COMPRESSION"},
    {SSL_OP_NO_RENEGOTIATION, "NO_RENEGOTIATION"},
    {SSL_OP_ALLOW_CLIENT_RENEGOTIATION, "ALLOW_CLIENT_RENEGOTIATION"},
    {SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION, "ALLOW_UNSAFE_LEGACY_RENEGOTIATION"},
    {SSL_OP_LEGACY_SERVER_CONNECT, "LEGACY_SERVER_CONNECT"},
    {SSL_OP_NO_ENCRYPT_THEN_MAC, "NO_ENCRYPT_THEN_MAC"},
    {SSL_OP_NO_EXTENDED_MASTER_SECRET, "NO_EXTENDED_MASTER_SECRET"},
    {SSL_OP_ALLOW_NO_DHE_KEX, "ALLOW_NO_DHE_KEX"},
    {SSL_OP_ENABLE_MIDDLEBOX_COMPAT, "ENABLE_MIDDLEBOX_COMPAT"},
    {SSL_OP_NO_ANTI_REPLAY, "NO_ANTI_REPLAY"},
    {SSL_OP_IGNORE_UNEXPECTED_EOF, "IGNORE_UNEXPECTED_EOF"},
    {SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS, "DONT_INSERT_EMPTY_FRAGMENTS"},
    {SSL_OP_TLSEXT_PADDING, "TLSEXT_PADDING"},
    {SSL_OP_SAFARI_ECDHE_ECDSA_BUG, "SAFARI_ECDHE_ECDSA_BUG"},
    {SSL_OP_CRYPTOPRO_TLSEXT_BUG, "CRYPTOPRO_TLSEXT_BUG"},
};

bool in_range(long min_version, long max_version, int version) {
    return (min_version == 0 || version >= min_version) &&
           (max_version == 0 || version <= max_version);
}

}  // namespace

const std::vector<ProtocolVersion>& protocol_versions() {
    // Built once, on the first call, so the returned reference stays good. The order of these rows
    // becomes the order of the rows in ContextSettings::ciphers.
    static const std::vector<ProtocolVersion> versions = {
        {TLS1_VERSION, "TLS 1.0", SSL_OP_NO_TLSv1},
        {TLS1_1_VERSION, "TLS 1.1", SSL_OP_NO_TLSv1_1},
        {TLS1_2_VERSION, "TLS 1.2", SSL_OP_NO_TLSv1_2},
        {TLS1_3_VERSION, "TLS 1.3", SSL_OP_NO_TLSv1_3},
    };
    return versions;
}

std::string protocol_name(int version) {
    for (const ProtocolVersion& known : protocol_versions())
        if (known.version == version) return known.name;
    return hex(static_cast<uint64_t>(version));
}

std::vector<std::string> ciphers_for_version(SSL_CTX* ctx, int version) {
    std::vector<std::string> names;
    long min_version = SSL_CTX_get_min_proto_version(ctx);
    long max_version = SSL_CTX_get_max_proto_version(ctx);
    // This has to come before the pinning below, which replaces the range taken over from the
    // context: a version outside that range would otherwise get a cipher list.
    if (!in_range(min_version, max_version, version)) return names;
    // Pinning a connection to the version lets OpenSSL apply the options, the cipher's own
    // version range and the security level, as it does in a handshake.
    Ssl ssl(SSL_new(ctx), &SSL_free);
    if (!ssl || SSL_set_min_proto_version(ssl.get(), version) != 1 ||
        SSL_set_max_proto_version(ssl.get(), version) != 1)
        return names;
    // A get1 call hands over a new stack, so it is freed here. It is null when no cipher is left,
    // which the loop condition turns into an empty list.
    CipherStack ciphers(SSL_get1_supported_ciphers(ssl.get()));
    for (int i = 0; ciphers && i < sk_SSL_CIPHER_num(ciphers.get()); ++i)
        names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers.get(), i)));
    return names;
}

ContextSettings read_context_settings(SSL_CTX* ctx) {
    // The values follow the order in which ContextSettings declares its fields.
    ContextSettings settings{SSL_CTX_get_min_proto_version(ctx), SSL_CTX_get_max_proto_version(ctx),
                             SSL_CTX_get_options(ctx), SSL_CTX_get_security_level(ctx), {}};
    for (const ProtocolVersion& version : protocol_versions())
        settings.ciphers.push_back({version.version, ciphers_for_version(ctx, version.version)});
    return settings;
}

std::vector<int> usable_versions(const ContextSettings& settings) {
    std::vector<int> versions;
    for (const VersionCiphers& row : settings.ciphers)
        if (!row.ciphers.empty()) versions.push_back(row.version);
    return versions;
}

const std::vector<std::string>& ciphers_at(const ContextSettings& settings, int version) {
    // Gives the miss something to refer to after the return. A hit refers into settings, so the
    // caller must keep settings alive while using it.
    static const std::vector<std::string> none;
    for (const VersionCiphers& row : settings.ciphers)
        if (row.version == version) return row.ciphers;
    return none;
}

std::vector<std::string> option_names(uint64_t options) {
    std::vector<std::string> names;
    // Bits without a row in the table are left out of the names.
    for (const OptionName& known : OPTION_NAMES)
        if ((options & known.option) != 0) names.push_back(known.name);
    return names;
}

std::string hex(uint64_t value) {
    // Room for the longest value: "0x", 16 digits and the terminating null make 19.
    char text[19];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace tls_profile
