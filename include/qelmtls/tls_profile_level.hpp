#ifndef QELMTLS_TLS_PROFILE_LEVEL_HPP
#define QELMTLS_TLS_PROFILE_LEVEL_HPP

namespace qelmtls {

// Carried and stored as a plain integer; stored levels are not range-checked, and 0 in a
// service entry means "follow the default level".
enum TlsProfileLevel : int {
    TLS_PROFILE_MODERN = 1,
    TLS_PROFILE_INTERMEDIATE = 2,
    TLS_PROFILE_OLD = 3,
};

}  // namespace qelmtls

#endif
