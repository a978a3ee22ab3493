// A key and self-signed certificate made up on the spot, so that a context the library hands out
// can complete handshakes in memory and show what it negotiates.
#ifndef TLS_PROFILE_THROWAWAY_IDENTITY_HPP
#define TLS_PROFILE_THROWAWAY_IDENTITY_HPP

#include <openssl/ssl.h>

namespace tls_profile {

enum class IdentityKey {
    rsa,    // RSA 2048: DHE-RSA as well as ECDHE-RSA can be chosen; making one can take a second
    ecdsa,  // P-256: made at once; enough where no handshake needs DHE
};

// A key with a SHA-256 certificate, acceptable at every level. false when OpenSSL could not make
// or install it.
bool add_throwaway_identity(SSL_CTX* ctx, IdentityKey kind = IdentityKey::rsa);

}  // namespace tls_profile

#endif
