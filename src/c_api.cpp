#include <qelmtls/api_provider.hpp>
#include <qelmtls/qelmtls.h>

extern "C" SSL_CTX* QELMTLS_acquire_server_context(const char* service_name) {
    if (service_name == nullptr) return nullptr;
    try {
        return qelmtls::APIProvider().acquire_server_context(service_name);
    } catch (...) {
        // Only allocation can throw here; a C caller must never see a C++ exception.
        return nullptr;
    }
}

extern "C" void QELMTLS_release_context(SSL_CTX* ctx) { qelmtls::APIProvider().release_context(ctx); }
