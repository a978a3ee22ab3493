/* C interface of libqelmtls: a server context configured for a service's TLS profile level. */
#ifndef QELMTLS_H
#define QELMTLS_H

#include <openssl/ssl.h>

#include <qelmtls/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A new server context for the named service's level, or NULL (the reason is in the system log).
 * The caller adds its certificate and key and hands the context back with QELMTLS_release_context. */
QELMTLS_API SSL_CTX* QELMTLS_acquire_server_context(const char* service_name);

/* Frees a context from QELMTLS_acquire_server_context; NULL is accepted. */
QELMTLS_API void QELMTLS_release_context(SSL_CTX* ctx);

#ifdef __cplusplus
}
#endif

#endif
