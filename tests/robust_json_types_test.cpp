// Every JSON type at every member of every document the library reads from outside: the data
// store, registration configs and service descriptor files. Each public operation returns one of
// its results and throws nothing, and a store that does not load is never written.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/qelmtls.hpp>

#include "support/file_tree.hpp"
#include "support/json_text.hpp"
#include "support/scratch_root.hpp"

namespace {

// One JSON value to put in place of a member, with the name that a failure message shows for it.
struct Kind {
    const char* name;
    const char* json;
};

// Several values sit at the edge of a check. The huge one is 2^64 - 1, which fits only an unsigned
// 64-bit integer; 2.5 is a number but no integer; the array and the object nest further values, so
// code that looks only one level deep still meets odd types. The plain 2 is a usable level.
const Kind kKinds[] = {
    {"null", "null"},
    {"bool", "true"},
    {"int", "2"},
    {"negative", "-5"},
    {"huge", "18446744073709551615"},
    {"double", "2.5"},
    {"string", "\"text\""},
    {"empty string", "\"\""},
    {"array", "[1, {\"a\": []}]"},
    {"object", "{\"service\": \"web\", \"display-name\": 1}"},
};

// Where in a document a value goes: the member names from the top, {} for the document itself,
// an index for an array element.
using Position = std::vector<Json::Value>;

// Takes the document by value and returns the changed copy, so the caller's base stays intact for
// the next kind.
Json::Value with_value_at(Json::Value document, const Position& position,
                          const Json::Value& value) {
    // With an empty position the loop does not run and the pointer stays here, so the whole
    // document is replaced.
    Json::Value* at = &document;
    // Each step descends one level: {"services", 0, "service"} goes to the array, its first
    // element, then that member. A member that is absent is created on the way, which is how
    // optional members missing from the base get a value.
    for (const Json::Value& step : position)
        at = step.isString() ? &(*at)[step.asString()] : &(*at)[step.asUInt()];
    *at = value;
    return document;
}

// Gives the position as a readable path, such as "document.services[0].service", or just
// "document" for the empty position.
std::string describe(const Position& position) {
    std::string text = "document";
    for (const Json::Value& step : position)
        text += step.isString() ? "." + step.asString() : "[" + std::to_string(step.asUInt()) + "]";
    return text;
}

struct Operation {
    const char* name;
    std::set<int> results;  // empty: any integer (a level read from the store)
    // Called once per run; the return value is checked against results.
    std::function<int()> call;
};

// Runs each operation; an exception that leaves the library fails the test with its name.
void run(const std::vector<Operation>& operations) {
    for (const Operation& operation : operations) {
        int result = 0;
        try {
            // Results are collected inside the try block, while the checks follow outside it, so
            // only the operation itself can be reported as having thrown.
            result = operation.call();
        } catch (...) {
            // Catches everything, including types not derived from std::exception. The remaining
            // operations still run.
            ADD_FAILURE() << operation.name << " threw";
            continue;
        }
        if (operation.results.empty()) continue;
        // A set holds a value at most once, so the count is 1 for an allowed result and 0 for any
        // other.
        EXPECT_EQ(1u, operation.results.count(result)) << operation.name << " gave " << result;
    }
}

// Renders to "modern" and a newline for a service at level 1, which DescriptorFileMembers compares
// exactly.
const char kTemplate[] = "{{#mozilla_modern}}modern{{/mozilla_modern}}\n";

std::string template_path() { return std::string(qelmtls::PATH_PREFIX) + "/service.mustache"; }

// Leaves out display-name-i18n and reloader-path, so tests that put values there add the member
// instead of replacing it.
std::string descriptor_text(const std::string& service) {
    return R"({"service": ")" + service + R"(", "display-name": "Web", "mustache-path": ")" +
           template_path() + R"("})";
}

// Every public operation that reads the store, the writers last.
std::vector<Operation> every_store_operation() {
    // Static because the lambdas use it after this function has returned; [=] does not copy a
    // static variable.
    static const Json::Value config = jsontext::parse(R"({"services": [
        {"service": "mail", "display-name": "Mail", "reloader-path": "/bin/true"}]})");
    // Both providers are copied into each lambda. The setters change their copy's constness needs:
    // those two lambdas are mutable so that a non-const method can be called.
    qelmtls::DataStoreProvider store;
    qelmtls::APIProvider api;
    // The order matters: the readers must meet the store with the odd value still in it, before a
    // setter, join or leave rewrites it.
    return {
        {"get_default_level", {}, [=] { return store.get_default_level(); }},
        {"get_service_level", {}, [=] { return store.get_service_level("web"); }},
        {"list_services", {0, 1}, [=] { return store.list_services().isNull() ? 0 : 1; }},
        {"acquire_server_context",
         {0},
         [=] {
             // Goes through the C++ and the C interface. Release is called with whatever acquire
             // returned, null included, and the constant 0 leaves an exception as the only way to
             // fail.
             api.release_context(api.acquire_server_context("web"));
             QELMTLS_release_context(QELMTLS_acquire_server_context("web"));
             return 0;
         }},
        {"render_service_template", {0}, [=] { return api.render_service_template(); }},
        {"set_service_level",
         {-2, -1, 0},
         [=]() mutable { return store.set_service_level("web", qelmtls::TLS_PROFILE_OLD); }},
        {"set_default_level",
         {-2, -1, 0},
         [=]() mutable { return store.set_default_level(qelmtls::TLS_PROFILE_MODERN); }},
        {"regen_framework_config", {-1, 0}, [=] { return api.regen_framework_config(); }},
        {"join_framework", {-1, 0}, [=] { return api.join_framework(config); }},
        {"leave_framework", {-1, 0}, [=] { return api.leave_framework(config); }},
    };
}

class RobustJsonTypes : public ScratchTest {
protected:
    // Each value in a fresh root; run is handed the document with the value in place.
    void for_every_kind_at(const Json::Value& base, const std::vector<Position>& positions,
                           const std::function<void(const Json::Value&)>& run) {
        // Every position meets all ten kinds: the seven positions of the data store test, for
        // instance, make 70 runs.
        for (const Position& position : positions) {
            for (const Kind& kind : kKinds) {
                SCOPED_TRACE(describe(position) + " = " + kind.name);
                // Must come before the template is written, and keeps files from one kind out of
                // the next.
                scratch::reset();
                scratch::write_file(template_path(), kTemplate);
                // This is the function parameter, which hides the free function of the same name
                // inside this method.
                run(with_value_at(base, position, jsontext::parse(kind.json)));
            }
        }
    }
};

// Puts each kind at each place in the store and runs every store operation on it. Results and
// exceptions are checked for all stores, the bytes only for those that do not load.
TEST_F(RobustJsonTypes, DataStoreMembers) {
    const Json::Value base = jsontext::parse(R"({"default-level": 2, "services": {
        "web": {"display-name": "Web", "display-name-i18n": "web.name", "current-level": 1}}})");
    const std::vector<Position> positions = {{},
                                             {"default-level"},
                                             {"services"},
                                             {"services", "web"},
                                             {"services", "web", "display-name"},
                                             {"services", "web", "display-name-i18n"},
                                             {"services", "web", "current-level"}};
    for_every_kind_at(base, positions, [](const Json::Value& store) {
        // Kept as text because the later comparison is byte for byte; a rewrite with equal content
        // but other formatting would fail it.
        const std::string text = store.toStyledString();
        scratch::write_store(text);
        // Gives regeneration and rendering a descriptor for "web", so they have a service to work
        // on.
        scratch::write_file(scratch::descriptor_path("web"), descriptor_text("web"));
        // Has to be asked before the operations run, since the writers may change the store. No
        // kind is -2, so that result cannot be a level placed there.
        const bool loads = qelmtls::DataStoreProvider().get_default_level() != -2;
        run(every_store_operation());
        // A store that loads may rightly be rewritten by the setters, so only the other case is
        // compared.
        if (!loads) {
            EXPECT_EQ(text, scratch::read_store()) << "a store that did not load changed";
        }
    });
}

TEST_F(RobustJsonTypes, RegistrationConfigMembers) {
    const Json::Value base = jsontext::parse(R"({"system-service": false, "services": [
        {"service": "web", "display-name": "Web", "display-name-i18n": "web.name",
         "mustache-path": "/t/web.mustache", "reloader-path": "/bin/true"}]})");
    // An unsigned number rather than a string, so with_value_at takes it as an array index.
    const Json::Value index0(0u);
    const std::vector<Position> positions = {{},
                                             {"services"},
                                             {"system-service"},
                                             {"services", index0},
                                             {"services", index0, "service"},
                                             {"services", index0, "display-name"},
                                             {"services", index0, "display-name-i18n"},
                                             {"services", index0, "mustache-path"},
                                             {"services", index0, "reloader-path"}};
    for_every_kind_at(base, positions, [](const Json::Value& config) {
        scratch::write_store(R"({"default-level": 2, "services": {}})");
        // Taken after the empty store is written, so any later difference comes from the join.
        const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);
        qelmtls::APIProvider api;
        int joined = 0;
        // The assignment hands the result both to run and to the check below. If join throws,
        // joined stays 0 and the tree comparison is skipped; run has already reported the
        // exception.
        run({{"join_framework", {-1, 0}, [&] { return joined = api.join_framework(config); }}});
        if (joined != 0) {
            EXPECT_EQ(before, filetree::take(qelmtls::PATH_PREFIX)) << "a failed join left changes";
        }
        // Runs whether or not the join succeeded, so leave meets services that are joined and ones
        // that are not.
        run({{"leave_framework", {-1, 0}, [&] { return api.leave_framework(config); }}});
    });
}

TEST_F(RobustJsonTypes, DescriptorFileMembers) {
    const Json::Value base = jsontext::parse(descriptor_text("web"));
    const std::vector<Position> positions = {{},
                                             {"service"},
                                             {"display-name"},
                                             {"display-name-i18n"},
                                             {"mustache-path"},
                                             {"reloader-path"}};
    for_every_kind_at(base, positions, [](const Json::Value& descriptor) {
        // Neither service has its own current-level, so the default level 1 decides and "zone"
        // must render as modern.
        scratch::write_store(R"({"default-level": 1, "services": {
            "web": {"display-name": "Web"}, "zone": {"display-name": "Zone"}}})");
        scratch::write_file(scratch::descriptor_path("web"), descriptor.toStyledString());
        scratch::write_file(scratch::descriptor_path("zone"), descriptor_text("zone"));
        qelmtls::APIProvider api;
        // Regeneration must return 0 whatever the descriptor of "web" holds: one bad file may not
        // fail the whole run. Rendering follows on the store that regeneration left.
        run({{"regen_framework_config", {0}, [&] { return api.regen_framework_config(); }},
             {"render_service_template", {0}, [&] { return api.render_service_template(); }}});
        EXPECT_EQ("modern\n", scratch::read_file(scratch::rendered_path("zone")))
            << "the well-formed service beside it was not rendered";
    });
}

}  // namespace
