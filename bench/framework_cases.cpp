// join_framework and leave_framework of many services in one call, beside writing and removing the
// same files directly.
#include <unistd.h>

#include <functional>
#include <vector>

#include <qelmtls/api_provider.hpp>
#include <qelmtls/paths.hpp>

#include "bench_root.hpp"
#include "cases.hpp"
#include "direct_ops.hpp"
#include "paired_cases.hpp"

namespace bench {
namespace {

// Services already in the store when a call joins or leaves others.
constexpr int BASE_STORE_SIZE = 10;

using qelmtls::descriptor_path;
using qelmtls::reloader_link_path;
using qelmtls::rendered_config_path;

void write_base_store() {
    write_plain(qelmtls::DATASTORE_PATH, direct::json_text(stored_services_document(BASE_STORE_SIZE)));
}

// The data store entry that joining gives a service, keeping the level of an entry it replaces.
Json::Value joined_entry(const Json::Value& service, const Json::Value* present) {
    Json::Value entry(Json::objectValue);
    entry["display-name"] = service["display-name"];
    if (!service["display-name-i18n"].asString().empty())
        entry["display-name-i18n"] = service["display-name-i18n"];
    static const std::string level_key = "current-level";
    const Json::Value* level =
        present != nullptr && present->isObject()
            ? present->find(level_key.data(), level_key.data() + level_key.size())
            : nullptr;
    entry["current-level"] = level != nullptr ? *level : Json::Value(0);
    return entry;
}

// The files of a joined call's services, written plainly: the state a leave starts from.
void lay_out_joined(const Json::Value& config) {
    Json::Value document = stored_services_document(BASE_STORE_SIZE);
    for (const Json::Value& service : config["services"]) {
        const std::string name = service["service"].asString();
        document["services"][name] = joined_entry(service, nullptr);
        write_plain(descriptor_path(name), direct::json_text(service));
        link_plain(reloader_program_path(), reloader_link_path(name));
        write_plain(rendered_config_path(name), "rendered\n");
    }
    write_plain(qelmtls::DATASTORE_PATH, direct::json_text(document));
}

void remove_joined_files(const Json::Value& config) {
    for (const Json::Value& service : config["services"]) {
        const std::string name = service["service"].asString();
        unlink(descriptor_path(name).c_str());
        unlink(reloader_link_path(name).c_str());
        unlink(rendered_config_path(name).c_str());
    }
}

// Floor of a join: parse the store, write each service's entry, durably replace its descriptor
// file (temp + fsync + rename + directory fsync) and put its reloader link in place (a link left
// by an earlier join is replaced); then serialise and durably replace the store.
bool direct_join(const Json::Value& config) {
    Json::Value document;
    if (!direct::load_json(qelmtls::DATASTORE_PATH, document)) return false;
    Json::Value& services = document["services"];
    for (const Json::Value& service : config["services"]) {
        const std::string name = service["service"].asString();
        services[name] = joined_entry(service, services.find(name.data(), name.data() + name.size()));
        if (!direct::durable_replace(descriptor_path(name), direct::json_text(service))) return false;
        const std::string link = reloader_link_path(name);
        unlink(link.c_str());
        if (symlink(service["reloader-path"].asCString(), link.c_str()) != 0) return false;
    }
    return direct::durable_replace(qelmtls::DATASTORE_PATH, direct::json_text(document));
}

// Floor of a leave: parse the store, remove the entries, serialise and durably replace it, then
// unlink each service's reloader link, descriptor file and rendered file (plain unlinks, as the
// library's).
bool direct_leave(const Json::Value& config) {
    Json::Value document;
    if (!direct::load_json(qelmtls::DATASTORE_PATH, document)) return false;
    for (const Json::Value& service : config["services"])
        document["services"].removeMember(service["service"].asString());
    if (!direct::durable_replace(qelmtls::DATASTORE_PATH, direct::json_text(document))) return false;
    bool removed = true;
    for (const Json::Value& service : config["services"]) {
        const std::string name = service["service"].asString();
        removed = unlink(reloader_link_path(name).c_str()) == 0 && removed;
        removed = unlink(descriptor_path(name).c_str()) == 0 && removed;
        removed = unlink(rendered_config_path(name).c_str()) == 0 && removed;
    }
    return removed;
}

// Each operation with the files it starts from and its two sides, for one registration config.
struct FrameworkCase {
    std::string operation;
    std::function<void()> start;  // the base store and none of the call's files, or them joined
    std::function<bool()> library, floor;
};

std::vector<FrameworkCase> framework_cases(const Json::Value& config) {
    const auto clean = [config] {
        remove_joined_files(config);
        write_base_store();
        flush_to_disk();
    };
    const auto joined = [config] {
        lay_out_joined(config);
        flush_to_disk();
    };
    const auto library_join = [config] { return qelmtls::APIProvider().join_framework(config) == 0; };
    const auto floor_join = [config] { return direct_join(config); };
    return {
        {"join_framework", clean, library_join, floor_join},
        // A service joins again on every upgrade: every file it installs is already there.
        {"join_framework (again)", joined, library_join, floor_join},
        {"leave_framework", joined,
         [config] { return qelmtls::APIProvider().leave_framework(config) == 0; },
         [config] { return direct_leave(config); }},
    };
}

}  // namespace

void register_framework_cases() {
    for (const CallSize& size : CALL_SIZES)
        for (const FrameworkCase& work : framework_cases(registration_config(size.services)))
            register_pair({work.operation, size.services, "services", 1.3, size.iterations,
                           size.repetitions},
                          {clear_library_files, work.start, work.library, work.floor});
}

bool check_framework_floors(std::string& problem) {
    for (const FrameworkCase& work : framework_cases(registration_config(20))) {
        clear_library_files();
        work.start();
        const bool library_done = work.library();
        const auto after_library = library_files();
        clear_library_files();
        work.start();
        const bool floor_done = work.floor();
        if (!library_done || !floor_done || library_files() != after_library) {
            problem = work.operation + ": the floor leaves other files than the library: " +
                      first_difference(after_library, library_files());
            return false;
        }
    }
    return true;
}

}  // namespace bench
