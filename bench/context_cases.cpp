// acquire_server_context beside a context made with the same OpenSSL calls from the parsed store.
#include <qelmtls/api_provider.hpp>
#include <qelmtls/paths.hpp>

#include "bench_root.hpp"
#include "cases.hpp"
#include "direct_ops.hpp"
#include "paired_cases.hpp"

namespace bench {
namespace {

// The stored levels cycle through 1, 2, 3 and 0, so a store of ten holds the services at index 0
// to 2 that the cases look up, among others that only add to the parse.
constexpr int STORE_SIZE = 10;

// Both sides start from here, timed or compared, so they read the same store file.
void lay_out_store() {
    clear_library_files();
    write_plain(qelmtls::DATASTORE_PATH, direct::json_text(stored_services_document(STORE_SIZE)));
    flush_to_disk();
}

int effective_level(const Json::Value& document, const std::string& name) {
    const Json::Value& entry = document["services"][name];
    // Level 0 means that the default applies: index 3 is stored with 0 and the default is 2, so
    // the result is 2. An absent service or level reads as null, which asInt turns into 0, so it
    // gets the default too.
    int level = entry["current-level"].asInt();
    return level != 0 ? level : document["default-level"].asInt();
}

// Floor: the parse of the same file, the lookup of the level and the same context settings,
// DH parameters read from the same file; then the context is freed, as the library's is.
SSL_CTX* direct_context(const std::string& name) {
    Json::Value document;
    if (!direct::load_json(qelmtls::DATASTORE_PATH, document)) return nullptr;
    return direct::level_context(effective_level(document, name), qelmtls::DHPARAM_DIR);
}

std::string cipher_names(SSL_CTX* ctx) {
    std::string names;
    // The context keeps ownership of this list. It is in preference order, so the same ciphers in
    // another order give a different string.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        names += std::string(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i))) + ":";
    return names;
}

bool same_settings(SSL_CTX* a, SSL_CTX* b) {
    return SSL_CTX_get_options(a) == SSL_CTX_get_options(b) &&
           SSL_CTX_get_min_proto_version(a) == SSL_CTX_get_min_proto_version(b) &&
           SSL_CTX_get_security_level(a) == SSL_CTX_get_security_level(b) &&
           cipher_names(a) == cipher_names(b);
}

}  // namespace

void register_context_cases() {
    for (int level = 1; level <= 3; ++level) {
        const std::string name = stored_service_name(level - 1);
        register_pair({"acquire_server_context", level, "level", 1.15, 25, 41},
                      {lay_out_store, nullptr,
                       [name] {
                           // The provider is built inside the timed call, so its construction
                           // counts towards the library's side.
                           qelmtls::APIProvider api;
                           SSL_CTX* ctx = api.acquire_server_context(name);
                           api.release_context(ctx);
                           return ctx != nullptr;
                       },
                       [name] {
                           SSL_CTX* ctx = direct_context(name);
                           SSL_CTX_free(ctx);
                           return ctx != nullptr;
                       }});
    }
}

bool check_context_floors(std::string& problem) {
    lay_out_store();
    for (int level = 1; level <= 3; ++level) {
        const std::string name = stored_service_name(level - 1);
        SSL_CTX* library = qelmtls::APIProvider().acquire_server_context(name);
        SSL_CTX* floor = direct_context(name);
        // The null tests come first because same_settings reads both contexts.
        const bool same = library != nullptr && floor != nullptr && same_settings(library, floor);
        // Both are freed before the result is acted on, so the early return leaks neither;
        // SSL_CTX_free accepts null.
        SSL_CTX_free(library);
        SSL_CTX_free(floor);
        if (!same) {
            problem = "the floor's context differs from the library's at level " + std::to_string(level);
            return false;
        }
    }
    return true;
}

}  // namespace bench
