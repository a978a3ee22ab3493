// A service descriptor file as found in the services directory: regeneration reads it into the
// store, rendering follows its "mustache-path". Beside it sits a well-formed service, which must
// come through both whatever the fuzzed file holds, and nothing outside the store and the config
// directory is written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qelmtls/qelmtls.hpp>

#include "datastore.hpp"
#include "json_file.hpp"
#include "service_files.hpp"
#include "support/fuzz_root.hpp"

namespace {

using fuzzroot::check;

const char STORE[] = R"({"default-level": 1, "services": {
    "fuzzed": {"display-name": "Fuzzed", "current-level": 3},
    "other": {"display-name": "Other"}}})";
const char LEVEL_TEMPLATE[] =
    "{{#mozilla_modern}}modern{{/mozilla_modern}}{{#mozilla_intermediate}}intermediate"
    "{{/mozilla_intermediate}}{{#mozilla_old}}old{{/mozilla_old}}\n";

std::string other_descriptor() {
    return R"({"service": "other", "display-name": "Other", "mustache-path": ")" +
           fuzzroot::work_dir() + R"(/level.mustache"})";
}

bool under(const std::string& path, const std::string& directory) {
    return path.compare(0, directory.size(), directory) == 0;
}

// What rendering changed, as the watch saw it: nothing at all outside the config directory, and
// nothing gone from it that was there before. The config directory holds no directory before
// rendering (the baseline's is empty and regeneration writes only the store), so its names are
// all it held.
void check_only_config_written(const std::vector<std::string>& config_before) {
    const std::optional<std::vector<fuzzroot::Change>> changes = fuzzroot::changes_since_watch();
    check(changes.has_value(), "the watch saw every change rendering made");
    for (const fuzzroot::Change& change : *changes) {
        if (under(change.path, qelmtls::CONFIG_DIR)) continue;
        check(!change.removed, "rendering removes nothing");
        check(false, "rendering writes only into the config directory");
    }
    const std::vector<std::string> after = fuzzroot::names_in_directory(qelmtls::CONFIG_DIR);
    const std::set<std::string> config_after(after.begin(), after.end());
    for (const std::string& name : config_before)
        check(config_after.count(name) == 1, "rendering removes nothing");
}

// The fuzzed descriptor's own promise: a string "service" that can be a file name gets an entry.
void check_fuzzed_entry(const std::string& text, const Json::Value& store) {
    Json::Value descriptor;
    if (!QELM::JsonParseText(text, descriptor) || !descriptor.isObject()) return;
    const Json::Value name = descriptor.get("service", Json::Value());
    if (!name.isString() || !qelmtls::is_service_name(name.asString())) return;
    check(!qelmtls::find_service_entry(store, name.asString()).isNull(),
          "a descriptor with a usable name has an entry after regeneration");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string work = fuzzroot::work_dir();
    std::filesystem::create_directories(work);
    fuzzroot::write_file(work + "/level.mustache", LEVEL_TEMPLATE);
    fuzzroot::write_file(work + "/partial.mustache", "[{{>level.mustache}}]\n");
    fuzzroot::write_file(work + "/self.mustache", "{{>self.mustache}}{{>self.mustache}}");
    mkfifo((work + "/fifo.mustache").c_str(), 0600);
    fuzzroot::reset();
    fuzzroot::write_file(qelmtls::DATASTORE_PATH, STORE);
    fuzzroot::write_file(std::string(qelmtls::SERVICES_DIR) + "other.conf", other_descriptor());
    fuzzroot::keep_as_baseline();
    return chdir(work.c_str());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzzroot::restore_baseline();
    fuzzroot::write_file(std::string(qelmtls::SERVICES_DIR) + "fuzzed.conf", text);

    qelmtls::APIProvider api;
    check(api.regen_framework_config() == 0, "regeneration succeeds whatever one descriptor holds");
    const Json::Value store = qelmtls::load_datastore();
    check(!store.isNull(), "the store loads after regeneration");
    check(!qelmtls::find_service_entry(store, "other").isNull(), "the other keeps its entry");
    check_fuzzed_entry(text, store);

    const std::vector<std::string> config_before =
        fuzzroot::names_in_directory(qelmtls::CONFIG_DIR);
    fuzzroot::watch_changes();
    check(api.render_service_template() == 0, "rendering returns 0");
    check_only_config_written(config_before);
    check(fuzzroot::read_file(std::string(qelmtls::CONFIG_DIR) + "other.conf") == "modern\n",
          "the other service is rendered whatever the fuzzed descriptor holds");
    fuzzroot::settle_store_parse();
    return 0;
}
