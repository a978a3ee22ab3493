// The data store file as an administrator (or a broken disk) may leave it: every reader and writer
// of the store runs on it. A store that does not load is never written; one that loads still loads
// after the setters and holds what they set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include <qelmtls/qelmtls.hpp>

#include "datastore.hpp"
#include "json_access.hpp"
#include "json_file.hpp"
#include "support/fuzz_root.hpp"

namespace {

using fuzzroot::check;

// A JSON object with a "default-level" and an empty "services" object: the least a store holds.
bool is_minimal_store(const std::string& text) {
    Json::Value parsed;
    return QELM::JsonParseText(text, parsed) && parsed.isObject() &&
           parsed.isMember("default-level") && parsed.get("services", 0).isObject() &&
           parsed.get("services", 0).empty();
}

// Names the store's own entries (the first few) and one it cannot hold.
std::vector<std::string> names_to_try(const Json::Value& document) {
    std::vector<std::string> names{"fuzz-absent"};
    // The document is null or has passed validation: "services" is then an object.
    if (document.isNull()) return names;
    for (const std::string& name : document["services"].getMemberNames()) {
        if (names.size() > 3) break;
        names.push_back(name);
    }
    return names;
}

// A stored level may itself be -2 or -1 (levels are not range-checked), so only one direction
// holds: a store that does not load reads as -2.
void read_everything(const std::vector<std::string>& names, bool loads) {
    qelmtls::DataStoreProvider store;
    qelmtls::APIProvider api;
    check(loads || store.get_default_level() == -2, "a store that does not load has no level");
    check(store.list_services().isNull() == !loads, "list_services is null exactly without store");
    for (const std::string& name : names)
        check(loads || store.get_service_level(name) == -2, "a store that won't load has no level");
    SSL_CTX* ctx = api.acquire_server_context(names.back());
    api.release_context(ctx);
    check(api.render_service_template() == 0, "render_service_template returns 0");
}

void write_everything(const std::vector<std::string>& names, const std::string& text, bool loads) {
    qelmtls::DataStoreProvider store;
    for (const std::string& name : names) store.set_service_level(name, qelmtls::TLS_PROFILE_OLD);
    store.set_default_level(qelmtls::TLS_PROFILE_MODERN);
    qelmtls::APIProvider().regen_framework_config();
    if (!loads) {
        check(fuzzroot::read_file(qelmtls::DATASTORE_PATH) == text,
              "a store that does not load keeps its bytes");
        return;
    }
    // One load shows what every getter would read: get_default_level and get_service_level are
    // this load and the lookups below, and read_everything has run them on the fuzzed store.
    const Json::Value after = qelmtls::load_datastore();
    check(!after.isNull(), "a store that loaded still loads after it was written");
    check(qelmtls::json::int_or_zero(qelmtls::json::find_member(after, "default-level")) == 1,
          "set_default_level holds");
    for (size_t i = 1; i < names.size(); ++i)
        check(qelmtls::resolve_service_level(after, names[i]) == 3,
              "set_service_level holds for a joined one");
    if (qelmtls::find_service_entry(after, names[0]).isNull())
        check(qelmtls::resolve_service_level(after, names[0]) == -1,
              "an unjoined service stays unjoined");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // OpenSSL lays down its error strings and algorithm tables on first use, and every early
    // input that allocates them is run a second time by libFuzzer to look for a leak: made once
    // here, with a context of each level, they are the process's from the start.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    const qelmtls::APIProvider api;
    for (int level = qelmtls::TLS_PROFILE_MODERN; level <= qelmtls::TLS_PROFILE_OLD; ++level)
        api.release_context(api.acquire_level_context(level));
    fuzzroot::reset();
    fuzzroot::keep_as_baseline();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzzroot::restore_baseline();
    fuzzroot::write_file(qelmtls::DATASTORE_PATH, text);

    const Json::Value document = qelmtls::load_datastore();
    const bool loads = !document.isNull();
    // Only a store that does not load can break this: the text is parsed again for that alone.
    check(loads || !is_minimal_store(text),
          "a store with default-level and an empty services object loads");

    const std::vector<std::string> names = names_to_try(document);
    read_everything(names, loads);
    write_everything(names, text, loads);
    fuzzroot::settle_store_parse();
    return 0;
}
