// What each TLS profile level means: one row per level, read by everything that needs a level's
// settings (the server context factory and the rendering context).
#ifndef QELMTLS_LEVEL_POLICY_HPP
#define QELMTLS_LEVEL_POLICY_HPP

#include <cstdint>

namespace qelmtls {

struct LevelPolicy {
    int level;                  // TlsProfileLevel value
    const char* key;            // rendering-context key
    uint64_t protocol_options;  // symbolic SSL_OP_NO_* flags added to the common options
    int min_version;            // SSL_CTX_set_min_proto_version argument (0: the lowest offered)
    int security_level;         // SSL_CTX_set_security_level argument
    const char* ciphers;        // passed whole to SSL_CTX_set_cipher_list (TLS 1.2 and older)
    const char* dh_file;        // in the DH parameter directory; nullptr: no DH parameters
};

// Options every context gets besides its level's protocol options.
extern const uint64_t COMMON_OPTIONS;
// Groups offered for ECDHE, the same at every level.
extern const char* const CURVES;

// The policy of an effective level that is not negative: 1 and 3 have their own rows, every other
// value (0, 2, 4, ...) is intermediate. The one place that maps odd values.
const LevelPolicy& policy_for(int effective_level);

}  // namespace qelmtls

#endif
