// Split out of api_provider.cpp: its log lines keep the source name "api_provider.cpp" that they
// have always carried and that log filters and the tests match, whichever operation's OpenSSL
// call failed. Leave QELMTLS_LOG_SOURCE as it is.
#define QELMTLS_LOG_SOURCE "api_provider.cpp"

#include "openssl_errors.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include "log.hpp"

namespace qelmtls {

bool take_openssl_errors(std::string& text) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        QELMTLS_LOG("Fatal Error. new bio failed.");
        return false;
    }
    ERR_print_errors(bio);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    text.assign(data != nullptr && length > 0 ? data : "", length > 0 ? size_t(length) : 0);
    BIO_free(bio);
    return true;
}

void log_openssl_error(const std::string& failure_text) {
    std::string errors;
    if (take_openssl_errors(errors))
        QELMTLS_LOG("%s. [%s]", failure_text.c_str(), errors.c_str());
}

}  // namespace qelmtls
