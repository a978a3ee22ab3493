// Regeneration: the data store's service entries brought into line with the descriptor files of
// the services directory.
//
// Split out of api_provider.cpp: its log lines keep the source name "api_provider.cpp" that they
// have always carried and that log filters and the tests match. Leave QELMTLS_LOG_SOURCE as it is.
#define QELMTLS_LOG_SOURCE "api_provider.cpp"

#include <qelmtls/api_provider.hpp>

#include <algorithm>
#include <cstring>

#include <qelmtls/paths.hpp>

#include "datastore.hpp"
#include "directory_list.hpp"
#include "json_access.hpp"
#include "log.hpp"
#include "service_files.hpp"

namespace qelmtls {
namespace {

// The descriptor of one listed entry of the services directory, or false (logged) when it is
// skipped. A name that could not be a file name would later become a path outside the config
// directory.
bool read_listed_descriptor(const std::string& entry_name, ServiceDesc& service) {
    Json::Value document;
    int error = 0;
    switch (read_descriptor_file(SERVICES_DIR + entry_name, document, error)) {
        case DescriptorRead::unreadable:
            QELMTLS_LOG("Load json data failed. [%d][%s] %s", error, strerror(error),
                        entry_name.c_str());
            return false;
        case DescriptorRead::not_an_object:
            QELMTLS_LOG("Service descriptor is not a JSON object. %s", entry_name.c_str());
            return false;
        case DescriptorRead::read: break;
    }
    service.from_json(document);
    if (!is_service_name(service.get_service_name())) {
        QELMTLS_LOG("Invalid service name in service descriptor. %s", entry_name.c_str());
        return false;
    }
    return true;
}

std::vector<ServiceDesc> read_listed_descriptors(const std::vector<std::string>& entry_names) {
    std::vector<ServiceDesc> services;
    for (const std::string& entry_name : entry_names) {
        ServiceDesc service;
        if (read_listed_descriptor(entry_name, service)) services.push_back(service);
    }
    return services;
}

bool is_entry_member(const std::string& name) {
    const std::vector<std::string>& members = entry_members();
    return std::find(members.begin(), members.end(), name) != members.end();
}

}  // namespace

int APIProvider::preview_service_entry(const Json::Value& services, const ServiceDesc& descriptor,
                                       std::vector<EntryChange>& changes) const {
    changes.clear();
    if (!services.isObject()) return -1;
    const std::string name = descriptor.get_service_name();
    const Json::Value* present = json::find_member(services, name);
    if (present == nullptr || !present->isObject()) {
        changes.push_back({EntryChangeKind::entry_added, "", Json::Value(), Json::Value()});
        return 0;
    }
    const Json::Value entry = regenerated_entry(descriptor, *present);
    for (const std::string& member : entry_members()) {
        const Json::Value* before = json::find_member(*present, member);
        const Json::Value* after = json::find_member(entry, member);
        if (before == nullptr && after != nullptr)
            changes.push_back({EntryChangeKind::member_added, member, Json::Value(), *after});
        else if (before != nullptr && after == nullptr)
            changes.push_back({EntryChangeKind::member_removed, member, *before, Json::Value()});
        else if (before != nullptr && *before != *after)
            changes.push_back({EntryChangeKind::member_changed, member, *before, *after});
    }
    for (const std::string& member : present->getMemberNames())
        if (!is_entry_member(member))
            changes.push_back({EntryChangeKind::foreign_removed, member,
                               *json::find_member(*present, member), Json::Value()});
    return 0;
}

int APIProvider::regen_framework_config() const {
    const std::optional<std::vector<std::string>> entry_names = list_directory(SERVICES_DIR);
    if (!entry_names) return -1;
    int result = update_datastore(
        [&](Json::Value& document) {
            update_service_entries(document, read_listed_descriptors(*entry_names));
            return StoreChange::save;
        },
        [] { QELMTLS_LOG("Regen framework config failed."); });
    return result == STORE_SAVED ? 0 : -1;
}

}  // namespace qelmtls
