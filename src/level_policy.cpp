// The level table. Every reader of a level's meaning goes through policy_for or level_policies.
#include <qelmtls/levels.hpp>

#include <openssl/ssl.h>

#include <qelmtls/tls_profile_level.hpp>

namespace qelmtls {
namespace {

#include "level_lists.inc"

// Options every context gets besides its level's SSL_OP_NO_* flags.
constexpr uint64_t COMMON_OPTIONS = SSL_OP_ALL | SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION;

// OpenSSL 3 refuses TLS 1.0/1.1 and 1024-bit DH at security level 1 and above, so the two
// backward-compatible levels run at 0; TLS 1.3 stays enabled at every level.
// Each row: level, name, key; options; minimum version, security level; ciphers, groups, DH file.
const LevelPolicy POLICIES[] = {
    {TLS_PROFILE_MODERN, "modern", "mozilla_modern",
     COMMON_OPTIONS | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1,
     TLS1_2_VERSION, 2,
     MODERN_CIPHERS, GROUPS, nullptr},
    {TLS_PROFILE_INTERMEDIATE, "intermediate", "mozilla_intermediate",
     COMMON_OPTIONS | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3,
     TLS1_VERSION, 0,
     INTERMEDIATE_CIPHERS, GROUPS, "dh2048.pem"},
    {TLS_PROFILE_OLD, "old", "mozilla_old",
     COMMON_OPTIONS | SSL_OP_NO_SSLv2,
     0, 0,
     OLD_CIPHERS, GROUPS, "dh1024.pem"},
};

}  // namespace

LevelTable level_policies() { return {POLICIES, sizeof POLICIES / sizeof POLICIES[0]}; }

// A value that is no row's level and not negative (0 included) gets the intermediate row.
const LevelPolicy* policy_for(int effective_level) {
    if (effective_level < 0) return nullptr;
    const LevelPolicy* intermediate = nullptr;
    for (const LevelPolicy& row : POLICIES) {
        if (row.level == effective_level) return &row;
        if (row.level == TLS_PROFILE_INTERMEDIATE) intermediate = &row;
    }
    return intermediate;
}

}  // namespace qelmtls
