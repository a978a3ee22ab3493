#include "throwaway_identity.hpp"

#include <memory>

#include <openssl/err.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace tls_profile {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long VALIDITY_SECONDS = 24 * 60 * 60;

Certificate self_signed(EVP_PKEY* key) {
    Certificate cert(X509_new(), &X509_free);
    if (!cert) return cert;
    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* common_name = reinterpret_cast<const unsigned char*>("tls-profile");
    bool made = X509_set_version(cert.get(), 2) == 1 &&
                ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(cert.get()), VALIDITY_SECONDS) != nullptr &&
                X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0) == 1 &&
                X509_set_issuer_name(cert.get(), name) == 1 &&
                X509_set_pubkey(cert.get(), key) == 1 &&
                X509_sign(cert.get(), key, EVP_sha256()) > 0;
    if (!made) cert.reset();
    return cert;
}

}  // namespace

bool add_throwaway_identity(SSL_CTX* ctx, IdentityKey kind) {
    PKey key(kind == IdentityKey::rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), &EVP_PKEY_free);
    Certificate cert = key ? self_signed(key.get()) : Certificate(nullptr, &X509_free);
    bool added = cert && SSL_CTX_use_certificate(ctx, cert.get()) == 1 &&
                 SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
    ERR_clear_error();
    return added;
}

}  // namespace tls_profile
