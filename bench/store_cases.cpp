// set_service_level and list_services beside the parse, change, serialisation and durable
// replacement of the same data store file.
#include <memory>

#include <qelmtls/data_store_provider.hpp>
#include <qelmtls/paths.hpp>

#include "bench_root.hpp"
#include "cases.hpp"
#include "direct_ops.hpp"
#include "paired_cases.hpp"

namespace bench {
namespace {

// The two operations have their own iteration counts because a listing only reads the file, while
// a set also waits for its fsyncs.
struct StoreSize {
    int services;
    int set_iterations;
    int list_iterations;
    int repetitions;
};

// The growth table compares neighbouring sizes, here steps of 100 and 10 times. The repetition
// counts are odd, so a median is the value of one real repetition.
const StoreSize STORE_SIZES[] = {{10, 10, 250, 41}, {1000, 4, 12, 31}, {10000, 2, 2, 21}};

// Returns the setup of a case, which runs again at the start of each repetition. The flush comes
// last so that the setup's own writes do not burden the first timed fsync.
std::function<void()> store_of(int services) {
    return [services] {
        clear_library_files();
        write_plain(qelmtls::DATASTORE_PATH, direct::json_text(stored_services_document(services)));
        flush_to_disk();
    };
}

// Floor: parse, change the one member, serialise, write temp + fsync + rename + fsync of the
// directory. No lock and no validation: those are the library's own.
bool direct_set_service_level(const std::string& name, int level) {
    Json::Value document;
    if (!direct::load_json(qelmtls::DATASTORE_PATH, document)) return false;
    Json::Value& services = document["services"];
    // Indexing a mutable Json::Value with an unknown name would insert it, so without this test a
    // missing service would be created instead of reported as a failure.
    if (!services.isMember(name)) return false;
    services[name]["current-level"] = level;
    return direct::durable_replace(qelmtls::DATASTORE_PATH, direct::json_text(document));
}

// Floor: parse the file and copy out its "services" object.
Json::Value direct_list_services() {
    Json::Value document;
    // A null value has size 0, so a failed load also fails the count comparison in the registered
    // case.
    if (!direct::load_json(qelmtls::DATASTORE_PATH, document)) return Json::Value();
    Json::Value services = document["services"];
    return services;
}

// Each run stores another level, so that every run changes the file.
std::function<int()> level_cycle() {
    // The counter is shared because the returned function is copied into the registered benchmark;
    // all copies go on through 1, 2, 3, 1 together and never give 0.
    auto turn = std::make_shared<int>(0);
    return [turn] { return 1 + (*turn)++ % 3; };
}

}  // namespace

void register_store_cases() {
    const std::string name = stored_service_name(0);
    for (const StoreSize& size : STORE_SIZES) {
        // Each side has its own counter, so the nth call of the library and the nth call of the
        // floor store the same level.
        auto library_level = level_cycle(), floor_level = level_cycle();
        register_pair({"set_service_level", size.services, "services", 1.3, size.set_iterations,
                       size.repetitions},
                      {store_of(size.services), nullptr,
                       [=] {
                           // The captures are copies because the call happens in
                           // RunSpecifiedBenchmarks, long after this function and its locals are
                           // gone.
                           return qelmtls::DataStoreProvider().set_service_level(
                                      name, static_cast<qelmtls::TlsProfileLevel>(library_level())) == 0;
                       },
                       [=] { return direct_set_service_level(name, floor_level()); }});
        // Unsigned to match what size() returns. Comparing it turns a short or empty listing into
        // a failed case rather than a fast one.
        const unsigned count = static_cast<unsigned>(size.services);
        register_pair({"list_services", size.services, "services", 1.3, size.list_iterations,
                       size.repetitions},
                      {store_of(size.services), nullptr,
                       [=] { return qelmtls::DataStoreProvider().list_services().size() == count; },
                       [=] { return direct_list_services().size() == count; }});
    }
}

bool check_store_floors(std::string& problem) {
    const std::string name = stored_service_name(0);
    store_of(10)();
    qelmtls::DataStoreProvider().set_service_level(name, qelmtls::TLS_PROFILE_OLD);
    const auto library_files_after = library_files();
    const Json::Value library_list = qelmtls::DataStoreProvider().list_services();
    // The store is laid out afresh so that the floor starts from the same file as the library did,
    // not from the library's result.
    store_of(10)();
    direct_set_service_level(name, qelmtls::TLS_PROFILE_OLD);
    if (library_files() != library_files_after) {
        problem = "set_service_level: the floor writes another data store than the library: " +
                  first_difference(library_files_after, library_files());
        return false;
    }
    // The two lists come from different writes of the store, the library's and then the floor's;
    // they can be compared only because the files were just found equal.
    if (direct_list_services() != library_list) {
        problem = "list_services: the floor's result differs from the library's";
        return false;
    }
    return true;
}

}  // namespace bench
