// The level table. Every reader of a level's meaning goes through policy_for or level_policies.
#include <qelmtls/levels.hpp>

#include <array>
#include <iterator>
#include <utility>

#include <openssl/ssl.h>

#include <qelmtls/tls_profile_level.hpp>

namespace qelmtls {
namespace {

#include "level_lists.inc"

// Options every context gets besides its level's SSL_OP_NO_* flags.
constexpr uint64_t COMMON_OPTIONS = SSL_OP_ALL | SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION;

// A level's row and the size of its DH parameters. The public rows (LevelPolicy) keep the layout
// that programs built against them rely on, so what a level gained later stands beside its row
// here, and the public table is made from these rows: a level is still one edit.
struct LevelRow {
    LevelPolicy policy;
    int dh_bits;  // of the group in policy.dh_file; 0 without one
};

// OpenSSL 3 refuses TLS 1.0/1.1 and 1024-bit DH at security level 1 and above, so the two
// backward-compatible levels run at 0; TLS 1.3 stays enabled at every level.
// Each row: level, name, key; options; minimum version, security level; ciphers, groups, DH file;
// DH size.
constexpr LevelRow ROWS[] = {
    {{TLS_PROFILE_MODERN, "modern", "mozilla_modern",
      COMMON_OPTIONS | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1,
      TLS1_2_VERSION, 2,
      MODERN_CIPHERS, GROUPS, nullptr},
     0},
    {{TLS_PROFILE_INTERMEDIATE, "intermediate", "mozilla_intermediate",
      COMMON_OPTIONS | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3,
      TLS1_VERSION, 0,
      INTERMEDIATE_CIPHERS, GROUPS, "dh2048.pem"},
     2048},
    {{TLS_PROFILE_OLD, "old", "mozilla_old",
      COMMON_OPTIONS | SSL_OP_NO_SSLv2,
      0, 0,
      OLD_CIPHERS, GROUPS, "dh1024.pem"},
     1024},
};

template <std::size_t... Index>
constexpr std::array<LevelPolicy, sizeof...(Index)> policies_of(std::index_sequence<Index...>) {
    return {{ROWS[Index].policy...}};
}

constexpr std::array<LevelPolicy, std::size(ROWS)> POLICIES =
    policies_of(std::make_index_sequence<std::size(ROWS)>());

}  // namespace

LevelTable level_policies() { return {POLICIES.data(), POLICIES.size()}; }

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

int dh_bits_for(const LevelPolicy& policy) {
    for (const LevelRow& row : ROWS)
        if (row.policy.level == policy.level) return row.dh_bits;
    return 0;
}

}  // namespace qelmtls
