// Server contexts configured for a service's level.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <qelmtls/api_provider.hpp>
#include <qelmtls/levels.hpp>
#include <qelmtls/paths.hpp>

#include "atomic_file.hpp"
#include "datastore.hpp"
#include "log.hpp"
#include "openssl_errors.hpp"

namespace qelmtls {
namespace {

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// PEM parameters of any key type; only DH parameters are kept.
PKey read_dh_parameters(BIO* bio) {
    PKey params(bio ? PEM_read_bio_Parameters(bio, nullptr) : nullptr, &EVP_PKEY_free);
    if (params && !EVP_PKEY_is_a(params.get(), "DH")) params.reset();
    return params;
}

// The DH file as OpenSSL reads it, or nullptr (errno set) when it cannot be opened. Only a regular
// file is opened for reading: a FIFO would block the service for good and a device might never
// end, or do something by being opened, so anything else reads as an empty file, which holds no
// parameters.
Bio open_dh_file(const std::string& path) {
    mode_t mode = 0;
    int fd = QELM::OpenRegularFile(path, QELM::Links::follow, mode);
    if (fd < 0 && (errno == EISDIR || errno == EINVAL || errno == EFBIG))
        return Bio(BIO_new_mem_buf("", 0), &BIO_free);
    if (fd < 0) return Bio(nullptr, &BIO_free);
    // Buffered: PEM lines are read one at a time, which costs a system call a byte on a bare fd.
    FILE* file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        return Bio(nullptr, &BIO_free);
    }
    Bio bio(BIO_new_fp(file, BIO_CLOSE), &BIO_free);
    if (!bio) {
        fclose(file);
        errno = ENOMEM;
    }
    return bio;
}

// A DH file that cannot be used leaves the context without DHE, which is still served.
void install_dh_parameters(SSL_CTX* ctx, const std::string& path) {
    errno = 0;
    Bio file = open_dh_file(path);
    if (!file) {
        QELMTLS_LOG("Open dhparam file failed. [%d][%s]: %s", errno, strerror(errno), path.c_str());
        return;
    }
    ERR_clear_error();
    PKey params = read_dh_parameters(file.get());
    file.reset();
    if (!params) {
        std::string errors;
        if (take_openssl_errors(errors)) QELMTLS_LOG("New ssl ctx failed. [%s]", errors.c_str());
        return;
    }
    if (SSL_CTX_set0_tmp_dh_pkey(ctx, params.get()) == 1) params.release();
}

SSL_CTX* new_server_context(const LevelPolicy& policy) {
    SslCtx ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (!ctx) {
        log_openssl_error("New ssl ctx failed.");
        return nullptr;
    }
    SSL_CTX_set_options(ctx.get(), policy.options);
    if (SSL_CTX_set_min_proto_version(ctx.get(), policy.min_version) != 1) {
        log_openssl_error("Set protocol version failed.");
        return nullptr;
    }
    SSL_CTX_set_security_level(ctx.get(), policy.security_level);
    if (SSL_CTX_set_cipher_list(ctx.get(), policy.ciphers) == 0) {
        log_openssl_error("Set cipher list failed.");
        return nullptr;
    }
    // ECDH is always automatic and ephemeral keys are always fresh in OpenSSL 3: the curve list is
    // the only ECDH setting left to make.
    if (SSL_CTX_set1_groups_list(ctx.get(), policy.groups) == 0) {
        log_openssl_error("Set EC curve failed");
        return nullptr;
    }
    if (policy.dh_file != nullptr)
        install_dh_parameters(ctx.get(), std::string(DHPARAM_DIR) + policy.dh_file);
    return ctx.release();
}

}  // namespace

SSL_CTX* APIProvider::acquire_server_context(const std::string& service_name) const {
    Json::Value document = load_datastore();
    int level = resolve_service_level(document, service_name);
    if (level < 0) return nullptr;
    return new_server_context(*policy_for(level));
}

SSL_CTX* APIProvider::acquire_level_context(int effective_level) const {
    const LevelPolicy* policy = policy_for(effective_level);
    return policy != nullptr ? new_server_context(*policy) : nullptr;
}

void APIProvider::release_context(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

}  // namespace qelmtls
