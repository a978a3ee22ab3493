// A registration config as a caller hands it over: validated, then joined and left again in a
// scratch root that already holds one joined service. A join is all or nothing, and a leave of
// the same config takes away everything the join put down.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <qelmtls/qelmtls.hpp>

#include "datastore.hpp"
#include "json_file.hpp"
#include "support/fuzz_root.hpp"
#include "validator.hpp"

namespace {

using fuzzroot::check;

// The store, this descriptor's file and the reloader link made in lay_out_joined_service describe
// one service, "keep", as already joined. Its name can also turn up in an input, so a join may
// meet an entry and files that are there already.
const char KEPT_STORE[] =
    R"({"default-level": 2, "services": {"keep": {"display-name": "Keep", "current-level": 3}}})";
const char KEPT_DESCRIPTOR[] =
    R"({"service": "keep", "display-name": "Keep", "reloader-path": "/bin/true"})";

// Laid down once; every input starts from it (fuzzroot::restore_baseline).
void lay_out_joined_service() {
    fuzzroot::reset();
    fuzzroot::write_file(qelmtls::DATASTORE_PATH, KEPT_STORE);
    fuzzroot::write_file(std::string(qelmtls::SERVICES_DIR) + "keep.conf", KEPT_DESCRIPTOR);
    std::string link = std::string(qelmtls::LOCAL_RELOADER_DIR) + "keep.conf";
    check(symlink("/bin/true", link.c_str()) == 0, "the scratch root takes a reloader link");
}

// read_file gives "<missing>" for a file it cannot find, so an empty file still counts as a file
// here.
bool is_file(const std::string& path) { return fuzzroot::read_file(path) != "<missing>"; }

// Runs only after a join that returned 0, which run_one accepts only for a config that validated.
// That is why the members are read here without testing their types.
void check_joined(const Json::Value& config) {
    const Json::Value document = qelmtls::load_datastore();
    check(!document.isNull(), "the store loads after a join");
    const bool system = config.get("system-service", false).asBool();
    for (const Json::Value& service : config["services"]) {
        const std::string name = service["service"].asString();
        check(!qelmtls::find_service_entry(document, name).isNull(), "a joined one has an entry");
        check(is_file(qelmtls::SERVICES_DIR + name + ".conf"), "a joined service has a descriptor");
        // A link is expected only when the service names a reloader and the config is not for a
        // system service. With "system-service": true, a "reloader-path" asks for no link, and
        // none is checked.
        bool linked = service.isMember("reloader-path") && !system;
        std::string link = qelmtls::LOCAL_RELOADER_DIR + name + ".conf";
        // lstat looks at the link itself, so one whose target does not exist still passes; an
        // input may name any path as its reloader.
        struct stat st {};
        if (linked)
            check(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode), "a joined one has a link");
    }
}

// What the join and the leave changed, as the watch saw it: no path the baseline lacks is left.
void check_left(const Json::Value& config) {
    const Json::Value document = qelmtls::load_datastore();
    check(!document.isNull(), "the store loads after a leave");
    for (const Json::Value& service : config["services"])
        check(qelmtls::find_service_entry(document, service["service"].asString()).isNull(),
              "a service that left has no entry");
    const std::optional<std::vector<std::string>> differing = fuzzroot::differing_from_baseline();
    check(differing.has_value(), "the watch saw every change the join and the leave made");
    // A baseline path may differ, as the store does once it is rewritten, or be gone, if the
    // config named "keep". Only a path that the baseline lacks counts as left behind.
    for (const std::string& path : *differing)
        check(fuzzroot::in_baseline(path), "a join and a leave of one config leave nothing behind");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lay_out_joined_service();
    fuzzroot::keep_as_baseline();
    return 0;
}

namespace {

void run_one(const std::string& text) {
    Json::Value config;
    // Text that is not JSON is passed on as a JSON string, so such inputs still exercise the
    // validator, the join and the leave with a value that is no object.
    if (!QELM::JsonParseText(text, config)) config = Json::Value(text);
    fuzzroot::restore_baseline();
    // The watch starts after the baseline is restored, so that the restoring writes are not taken
    // for changes of the join.
    fuzzroot::watch_changes();

    const bool valid = qelmtls::validate_registration_config(config);
    qelmtls::APIProvider api;
    const int joined = api.join_framework(config);
    check(joined == 0 || joined == -1, "join returns 0 or -1");
    // This holds in one direction only: a valid config may still fail to join, and then has to
    // pass the checks of a failed join below.
    check(valid || joined == -1, "a rejected config joins nothing");
    if (joined != 0) {
        const std::optional<std::vector<std::string>> differing =
            fuzzroot::differing_from_baseline();
        check(differing.has_value(), "the watch saw every change the join made");
        check(differing->empty(), "a failed join leaves every file as it was");
        // Leaving does not depend on having joined: a valid config whose join failed still gets 0,
        // an invalid one -1.
        check(api.leave_framework(config) == (valid ? 0 : -1), "leave accepts what validates");
        return;
    }
    check_joined(config);
    check(api.leave_framework(config) == 0, "a config that joined can leave");
    check_left(config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run_one(std::string(reinterpret_cast<const char*>(data), size));
    fuzzroot::settle_store_parse();
    return 0;
}
