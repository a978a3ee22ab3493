// The data store file and the level administration of DataStoreProvider.
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include <qelmtls/data_store_provider.hpp>
#include <qelmtls/paths.hpp>

#include "atomic_file.hpp"
#include "datastore.hpp"
#include "json_access.hpp"
#include "json_file.hpp"
#include "log.hpp"
#include "validator.hpp"
#include "writer_lock.hpp"

namespace qelmtls {
namespace {

const Json::Value* services_of(const Json::Value& document) {
    return json::find_member(document, "services");
}

// The store's text as this thread last parsed it, and what the parse gave. Every call reads the
// file afresh, and almost every read finds the bytes the last one found: parsing them again costs
// more than the read. Only equal bytes reuse a parse; the file's times are never asked.
struct ParsedStore {
    bool held = false;
    std::string text;
    bool parsed = false;  // text is JSON: document holds it
    bool valid = false;   // and passed validation, which logs nothing then
    Json::Value document;
};

ParsedStore& parsed_store(std::string& text) {
    thread_local ParsedStore last;
    if (last.held && last.text == text) return last;
    last.held = false;
    last.valid = false;
    last.parsed = QELM::JsonParseText(text, last.document);
    if (!last.parsed) last.document = Json::Value();
    last.text.swap(text);
    last.held = true;
    return last;
}

}  // namespace

Json::Value load_datastore() {
    std::string text;
    errno = 0;
    if (!QELM::ReadFileText(DATASTORE_PATH, text)) {
        QELMTLS_LOG("Load json data failed. [%s] %s", strerror(errno), DATASTORE_PATH);
        return Json::Value();
    }
    try {
        ParsedStore& store = parsed_store(text);
        if (!store.parsed) {
            errno = EBADMSG;  // as the parse said it the first time
            QELMTLS_LOG("Load json data failed. [%s] %s", strerror(errno), DATASTORE_PATH);
            return Json::Value();
        }
        // A document that fails is validated again each time, so that each load logs why.
        if (!store.valid && !validate_datastore_format(store.document)) {
            QELMTLS_LOG("Json format invalid. %s", DATASTORE_PATH);
            return Json::Value();
        }
        store.valid = true;
        return store.document;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;  // the copy of the text or of the document
        QELMTLS_LOG("Load json data failed. [%s] %s", strerror(errno), DATASTORE_PATH);
        return Json::Value();
    }
}

int save_datastore(Json::Value& document) {
    errno = 0;
    // The store keeps the mode an administrator gave it, less write permission for others.
    if (!QELM::JsonSaveFile(DATASTORE_PATH, document, QELM::FileMode{0644, true})) {
        QELMTLS_LOG("Write json data failed. [%s] %s", strerror(errno), DATASTORE_PATH);
        return -1;
    }
    return 0;
}

Json::Value find_service_entry(const Json::Value& document, const std::string& service_name) {
    const Json::Value* services = services_of(document);
    const Json::Value* entry = services ? json::find_member(*services, service_name) : nullptr;
    return entry != nullptr ? *entry : Json::Value();
}

int resolve_service_level(const Json::Value& document, const std::string& service_name) {
    Json::Value entry = find_service_entry(document, service_name);
    if (entry.isNull()) {
        QELMTLS_LOG("Service is not joined framework. %s", service_name.c_str());
        return -1;
    }
    int level = json::int_or_zero(json::find_member(entry, "current-level"));
    if (level != 0) return level;
    return json::int_or_zero(json::find_member(document, "default-level"));
}

Json::Value regenerated_entry(const ServiceDesc& service, const Json::Value& present) {
    Json::Value entry(Json::objectValue);
    entry["display-name"] = service.get_display_name();
    if (service.has_i18n_display_name()) entry["display-name-i18n"] = service.get_i18n_display_name();
    const Json::Value* level = json::find_member(present, "current-level");
    entry["current-level"] = level != nullptr ? *level : Json::Value(0);
    return entry;
}

const std::vector<std::string>& entry_members() {
    static const std::vector<std::string> members = {"display-name", "display-name-i18n",
                                                     "current-level"};
    return members;
}

int update_service_entries(Json::Value& document, const std::vector<ServiceDesc>& services) {
    // Callers hand in a store that loaded; on anything else JsonCpp's operator[] would throw.
    const Json::Value* present_entries = services_of(document);
    if (present_entries == nullptr || !present_entries->isObject()) return 0;
    for (const ServiceDesc& service : services) {
        const std::string name = service.get_service_name();
        document["services"][name] = regenerated_entry(service, find_service_entry(document, name));
    }
    return 0;
}

int update_datastore(const std::function<StoreChange(Json::Value&)>& change,
                     const std::function<void()>& on_failed_save,
                     const std::function<void()>& on_saved) {
    WriterLock lock(WriterLock::Mode::exclusive);
    switch (lock.state()) {
        case WriterLock::State::held:
        case WriterLock::State::unavailable: break;  // the load or the save says why
        case WriterLock::State::not_opened:
            QELMTLS_LOG("Lock data store failed. [%d][%s]: %s", lock.error(),
                        strerror(lock.error()), writer_lock_path().c_str());
            return STORE_WRITE_FAILED;
        case WriterLock::State::timed_out:
        case WriterLock::State::failed: return STORE_WRITE_FAILED;  // logged by the lock
    }
    Json::Value document = load_datastore();
    if (document.isNull()) return STORE_UNLOADABLE;
    if (change(document) == StoreChange::discard) return STORE_DISCARDED;
    if (save_datastore(document) == 0) {
        if (on_saved) on_saved();
        return STORE_SAVED;
    }
    if (on_failed_save) on_failed_save();
    return STORE_WRITE_FAILED;
}

int DataStoreProvider::set_service_level(const std::string& service_name, TlsProfileLevel level) {
    int result = update_datastore([&](Json::Value& document) {
        Json::Value entry = find_service_entry(document, service_name);
        if (entry.isNull()) {
            QELMTLS_LOG("Service is not joined framework. %s", service_name.c_str());
            return StoreChange::discard;
        }
        entry["current-level"] = static_cast<int>(level);
        document["services"][service_name] = entry;
        return StoreChange::save;
    });
    return result == STORE_DISCARDED ? -1 : result;
}

int DataStoreProvider::get_service_level(const std::string& service_name) const {
    Json::Value document = load_datastore();
    if (document.isNull()) return -2;
    return resolve_service_level(document, service_name);
}

ServiceLevelLookup DataStoreProvider::lookup_service_level(const std::string& service_name) const {
    ServiceLevelLookup lookup;
    const Json::Value document = load_datastore();
    if (document.isNull()) return lookup;
    const bool joined = !find_service_entry(document, service_name).isNull();
    const int level = resolve_service_level(document, service_name);  // logs an absent service
    lookup.status = joined ? ServiceLevelLookup::Status::found : ServiceLevelLookup::Status::not_joined;
    lookup.level = joined ? level : 0;
    return lookup;
}

Json::Value DataStoreProvider::list_services() const {
    Json::Value document = load_datastore();
    const Json::Value* services = services_of(document);
    return services != nullptr ? *services : Json::Value();
}

int DataStoreProvider::set_default_level(TlsProfileLevel level) {
    return update_datastore([&](Json::Value& document) {
        document["default-level"] = static_cast<int>(level);
        return StoreChange::save;
    });
}

int DataStoreProvider::get_default_level() const {
    Json::Value document = load_datastore();
    if (document.isNull()) return -2;
    return json::int_or_zero(json::find_member(document, "default-level"));
}

}  // namespace qelmtls
