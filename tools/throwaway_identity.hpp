// A key and self-signed certificate made up on the spot, so that a context the library hands out
// can complete handshakes in memory and show what it negotiates.
#ifndef TLS_PROFILE_THROWAWAY_IDENTITY_HPP
#define TLS_PROFILE_THROWAWAY_IDENTITY_HPP

#include <openssl/ssl.h>

namespace tls_profile {

// An RSA 2048 key with a SHA-256 certificate: acceptable at every level, and RSA so that both
// ECDHE-RSA and DHE-RSA ciphers can be chosen. false when OpenSSL could not make or install it.
bool add_throwaway_identity(SSL_CTX* ctx);

}  // namespace tls_profile

#endif
