#ifndef QELMTLS_DATA_STORE_PROVIDER_HPP
#define QELMTLS_DATA_STORE_PROVIDER_HPP

#include <string>

#include <json/value.h>

#include <qelmtls/export.h>
#include <qelmtls/tls_profile_level.hpp>

namespace qelmtls {

// A service's effective level, with what get_service_level folds into its result told apart: a
// level stored by hand as -1 or -2 is a level here, not a failure.
struct ServiceLevelLookup {
    enum class Status {
        found,             // level holds the effective level, whatever it is
        not_joined,        // the store has no entry for the service
        store_unloadable,  // the data store cannot be loaded (logged)
    };
    Status status = Status::store_unloadable;
    int level = 0;
};

// Reads and changes the default level and the services' levels. Results: 0 written, -1 the write
// failed (or, for get_service_level, the service has no entry), -2 the store cannot be loaded;
// getters otherwise return the level read from the store.
class QELMTLS_API DataStoreProvider {
public:
    int set_service_level(const std::string& service_name, TlsProfileLevel level);
    int get_service_level(const std::string& service_name) const;
    // The same reading and log lines, with presence and a failed load apart from the level.
    ServiceLevelLookup lookup_service_level(const std::string& service_name) const;
    // The store's "services" object, or a null value when the store cannot be loaded.
    Json::Value list_services() const;
    int set_default_level(TlsProfileLevel level);
    int get_default_level() const;
};

}  // namespace qelmtls

#endif
