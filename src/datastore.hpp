// The data store file: loading with validation, saving, entries, levels, and the one locked path
// through which every writer changes it.
#ifndef QELMTLS_DATASTORE_HPP
#define QELMTLS_DATASTORE_HPP

#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include <qelmtls/service_desc.hpp>

namespace qelmtls {

// The validated document, or a null value (logged) when the file cannot be read or breaks a rule.
Json::Value load_datastore();
// 0 written, -1 the write failed (logged).
int save_datastore(Json::Value& document);
// A copy of the named service's entry, or a null value.
Json::Value find_service_entry(const Json::Value& document, const std::string& service_name);
// -1 when the service has no entry (logged); else its "current-level", or "default-level" for 0.
int resolve_service_level(const Json::Value& document, const std::string& service_name);
// The entry regeneration writes for a service, beside its present entry (null for none): the
// descriptor's names, and the present entry's level (0, following the default, when it has none).
Json::Value regenerated_entry(const ServiceDesc& service, const Json::Value& present);
// The members of an entry, in the order regenerated_entry writes them.
const std::vector<std::string>& entry_members();
// Writes the list's services into the document, keeping each present entry's level; a document
// without a "services" object is left as it is. Always 0.
int update_service_entries(Json::Value& document, const std::vector<ServiceDesc>& services);

enum class StoreChange { save, discard };

constexpr int STORE_SAVED = 0;
constexpr int STORE_WRITE_FAILED = -1;  // the lock or the save failed
constexpr int STORE_UNLOADABLE = -2;
constexpr int STORE_DISCARDED = 1;

// Under the writers' lock: loads the store, lets change work on the document and saves it when
// change asks for it. Still under the lock, on_saved runs after a save and on_failed_save after a
// failed one. The lock is released on every path; a document that did not load is never handed to
// change nor saved. Returns one of the STORE_ codes.
int update_datastore(const std::function<StoreChange(Json::Value&)>& change,
                     const std::function<void()>& on_failed_save = {},
                     const std::function<void()>& on_saved = {});

}  // namespace qelmtls

#endif
