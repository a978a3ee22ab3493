// Joining and leaving the framework: the data store's entries and the services' files changed
// together, under the writers' lock.
//
// Split out of api_provider.cpp: its log lines keep the source name "api_provider.cpp" that they
// have always carried and that log filters and the tests match. Leave QELMTLS_LOG_SOURCE as it is.
#define QELMTLS_LOG_SOURCE "api_provider.cpp"

#include <qelmtls/api_provider.hpp>

#include "datastore.hpp"
#include "file_trust.hpp"
#include "log.hpp"
#include "replaced_files.hpp"
#include "service_installers.hpp"
#include "service_list.hpp"
#include "validator.hpp"

namespace qelmtls {

// The files are installed first and the store saved last; anything that fails on the way puts
// back every file as it was.
int APIProvider::join_framework(const Json::Value& registration_config) const {
    if (!validate_registration_config(registration_config)) {
        QELMTLS_LOG("Invalid registration config.");
        return -1;
    }
    const std::vector<ServiceDesc> services = service_list_of(registration_config);
    // Root runs what the links lead to: a reloader that another user could change is refused
    // before anything changes.
    if (!join_reloaders_trusted(services)) return -1;
    std::vector<std::string> installed_files;
    ReplacedFiles replaced;
    auto undo = [&] {
        rollback_installed_files(installed_files);
        replaced.restore();
    };
    int result = update_datastore(
        [&](Json::Value& document) {
            update_service_entries(document, services);
            replaced = files_replaced_by(services);
            if (install_service_files(*this, services, installed_files) == 0)
                return StoreChange::save;
            undo();
            return StoreChange::discard;
        },
        [&] {
            QELMTLS_LOG("Saving to framework config failed.");
            undo();
        });
    return result == STORE_SAVED ? 0 : -1;
}

// The store is saved first and the files removed after, so a failed save leaves the service whole.
int APIProvider::leave_framework(const Json::Value& registration_config) const {
    if (!validate_registration_config(registration_config)) {
        QELMTLS_LOG("Invalid registration config.");
        return -1;
    }
    const std::vector<ServiceDesc> services = service_list_of(registration_config);
    int result = update_datastore(
        [&](Json::Value& document) {
            for (const ServiceDesc& service : services)
                document["services"].removeMember(service.get_service_name());
            return StoreChange::save;
        },
        [] { QELMTLS_LOG("Save service config failed."); },
        [&] { remove_service_files(*this, services); });
    return result == STORE_SAVED ? 0 : -1;
}

}  // namespace qelmtls
