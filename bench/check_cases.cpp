// tls-profile check without endpoints over every joined service, beside the same work done
// directly: parse the store; for each service parse its descriptor and compare it with its entry,
// render its template for its level into memory and compare that with its rendered file, read its
// reloader link, compare where it points with the descriptor's reloader and follow it to an
// executable file; parse each level's DH file once and take its size.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

#include <openssl/pem.h>

#include <qelmtls/api_provider.hpp>
#include <qelmtls/levels.hpp>
#include <qelmtls/paths.hpp>

#include "bench_root.hpp"
#include "cases.hpp"
#include "direct_ops.hpp"
#include "host_check.hpp"
#include "paired_cases.hpp"

namespace bench {
namespace {

// A host as join and apply leave it: count services with descriptors, reloader links and
// rendered files that are current.
std::function<void()> applied_services(int count) {
    return [count] {
        clear_library_files();
        const Json::Value store = stored_services_document(count);
        write_plain(qelmtls::DATASTORE_PATH, direct::json_text(store));
        for (int i = 0; i < count; ++i) {
            const std::string name = stored_service_name(i);
            const Json::Value& entry = store["services"][name];
            Json::Value descriptor(Json::objectValue);
            descriptor["service"] = name;
            descriptor["display-name"] = entry["display-name"];
            descriptor["display-name-i18n"] = entry["display-name-i18n"];
            descriptor["mustache-path"] = template_path();
            descriptor["reloader-path"] = reloader_program_path();
            write_plain(qelmtls::descriptor_path(name), direct::json_text(descriptor));
            link_plain(reloader_program_path(), qelmtls::reloader_link_path(name));
        }
        qelmtls::APIProvider().render_service_template();
        flush_to_disk();
    };
}

bool library_check(int& compliant) {
    tls_profile::HostCheckFailure failure{};
    auto services = tls_profile::check_services(failure);
    if (!services) return false;
    compliant = 0;
    for (const tls_profile::ServiceFindings& service : *services) compliant += service.ok();
    return true;
}

int dh_file_bits(const std::string& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> parameters(
        file ? PEM_read_bio_Parameters(file.get(), nullptr) : nullptr, &EVP_PKEY_free);
    return parameters ? EVP_PKEY_get_bits(parameters.get()) : 0;
}

// A link to the program the descriptor names, which is an executable file.
bool executable_link(const std::string& link, const std::string& program) {
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    struct stat status {};
    return length >= 0 && program.compare(0, std::string::npos, target, length) == 0 &&
           stat(link.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           access(link.c_str(), X_OK) == 0;
}

bool direct_service(const Json::Value& store, const std::string& name,
                    std::map<std::string, int>& dh_bits) {
    const Json::Value& entry = store["services"][name];
    Json::Value descriptor;
    if (!direct::load_json(qelmtls::descriptor_path(name), descriptor)) return false;
    bool ok = descriptor["service"] == name && descriptor["display-name"] == entry["display-name"] &&
              descriptor["display-name-i18n"] == entry["display-name-i18n"];
    int level = entry["current-level"].asInt();
    if (level == 0) level = store["default-level"].asInt();
    std::string template_text, text, on_disk;
    if (!direct::read_file(descriptor["mustache-path"].asString(), template_text) ||
        !direct::render_text(template_text, direct::level_key(level), text))
        return false;
    ok = direct::read_file(qelmtls::rendered_config_path(name), on_disk) && on_disk == text && ok;
    ok = executable_link(qelmtls::reloader_link_path(name), descriptor["reloader-path"].asString()) &&
         ok;
    const char* dh_file = qelmtls::policy_for(level)->dh_file;
    if (dh_file == nullptr) return ok;
    auto known = dh_bits.find(dh_file);
    if (known == dh_bits.end())
        known = dh_bits.emplace(dh_file, dh_file_bits(qelmtls::DHPARAM_DIR + std::string(dh_file))).first;
    return ok && known->second > 0;
}

bool direct_check(int& compliant) {
    Json::Value store;
    if (!direct::load_json(qelmtls::DATASTORE_PATH, store)) return false;
    std::map<std::string, int> dh_bits;
    compliant = 0;
    for (const std::string& name : store["services"].getMemberNames())
        compliant += direct_service(store, name, dh_bits);
    return true;
}

// Both sides time a check of a host where every service is compliant, and must find it so.
std::function<bool()> all_compliant(bool (*check)(int&), int count) {
    return [check, count] {
        int compliant = -1;
        return check(compliant) && compliant == count;
    };
}

}  // namespace

void register_check_cases() {
    for (const CallSize& size : CALL_SIZES)
        register_pair({"check", size.services, "services", 1.15, size.iterations, size.repetitions},
                      {applied_services(size.services), nullptr,
                       all_compliant(library_check, size.services),
                       all_compliant(direct_check, size.services)});
}

bool check_check_floors(std::string& problem) {
    applied_services(12)();
    int library = -1, floor = -1;
    if (!library_check(library) || !direct_check(floor) || library != 12 || floor != 12) {
        problem = "check: a host just applied is not compliant on both sides";
        return false;
    }
    // One stale rendered file, and both sides must see it.
    direct::durable_replace(qelmtls::rendered_config_path(stored_service_name(0)), "edited\n");
    if (!library_check(library) || !direct_check(floor) || library != 11 || floor != 11) {
        problem = "check: the floor and the library disagree on a stale rendered file";
        return false;
    }
    return true;
}

}  // namespace bench
