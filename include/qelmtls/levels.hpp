// The TLS profile levels: one row per level with everything the level means. The server context
// factory, the rendering context, the tls-profile tool, the benchmarks and the tests all read a
// level here, so changing a level is one edit of its row (in src/level_policy.cpp, with its cipher
// and group lists in src/level_lists.inc).
#ifndef QELMTLS_LEVELS_HPP
#define QELMTLS_LEVELS_HPP

#include <cstddef>
#include <cstdint>

#include <qelmtls/export.h>

namespace qelmtls {

struct LevelPolicy {
    int level;             // TlsProfileLevel value
    const char* name;      // "modern": the level's word on the command line and in reports
    const char* key;       // rendering-context key
    uint64_t options;      // SSL_CTX_set_options argument: the common options and SSL_OP_NO_* flags
    int min_version;       // SSL_CTX_set_min_proto_version argument (0: the lowest offered)
    int security_level;    // SSL_CTX_set_security_level argument
    const char* ciphers;   // passed whole to SSL_CTX_set_cipher_list (TLS 1.2 and older)
    const char* groups;    // passed whole to SSL_CTX_set1_groups_list
    const char* dh_file;   // in DHPARAM_DIR; nullptr: no DH parameters
};

// The rows, by level number: modern (1), intermediate (2), old (3).
struct LevelTable {
    const LevelPolicy* rows;
    std::size_t size;
    const LevelPolicy* begin() const { return rows; }
    const LevelPolicy* end() const { return rows + size; }
};
QELMTLS_API LevelTable level_policies();

// The row an effective level gets, or nullptr for a negative one (no policy at all). 1 and 3 have
// their own rows; every other value that is not negative (0, 2, 4, ...) is intermediate. The one
// place that maps odd values.
QELMTLS_API const LevelPolicy* policy_for(int effective_level);

// The size in bits of the DH group the level's dh_file must hold (2048 for intermediate), or 0
// for a level without DH parameters. A function beside the row rather than a member of it, so
// that LevelPolicy keeps its layout.
QELMTLS_API int dh_bits_for(const LevelPolicy& policy);

}  // namespace qelmtls

#endif
