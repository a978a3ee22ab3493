// Level administration through DataStoreProvider: what each operation returns, writes and logs on
// a valid, a missing and a rule-breaking data store, and when the write fails.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/data_store_provider.hpp>
#include <qelmtls/paths.hpp>

#include "atomic_file.hpp"
#include "support/file_tree.hpp"
#include "support/json_text.hpp"
#include "support/limited_child.hpp"
#include "support/other_user.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"

namespace {

using qelmtls::DATASTORE_PATH;
using qelmtls::DataStoreProvider;
using qelmtls::TlsProfileLevel;

using testlog::store;
using testlog::validator;

// "mail" carries every kind of member an entry can hold, an unknown one included; "web" follows
// the default level.
const char VALID_STORE[] = R"({
    "default-level": 2, "site": "north",
    "services": {
        "mail": {"display-name": "Mail", "display-name-i18n": "mail_name", "current-level": 3,
                 "note": {"owner": "ops"}},
        "web": {"display-name": "Web"}
    }})";

// Has to match the services member of VALID_STORE: list_services is expected to hand over whole
// entries, the unknown note included. Change the two together.
const char VALID_SERVICES[] = R"({
    "mail": {"display-name": "Mail", "display-name-i18n": "mail_name", "current-level": 3,
             "note": {"owner": "ops"}},
    "web": {"display-name": "Web"}})";

// Laid out oddly on purpose, so that any rewrite would show in the bytes.
const char BROKEN_STORE[] = "{ \"services\":{\"mail\":{\"display-name\":\"Mail\"}} }  \n";

using Call = std::function<Json::Value()>;

// Packs an operation so that the tables can hold it and run_case can start it later, once the
// store is in place. The capture by value matters: name is a reference that may be gone by then. A
// new provider is made per call, so nothing passes from case to case through the object.
Call set_service_level(const std::string& name, int level) {
    return [=] {
        // The cast lets a table ask for any integer, not just the named levels; the int result is
        // wrapped in a Json::Value so that all operations compare alike.
        return Json::Value(
            DataStoreProvider().set_service_level(name, static_cast<TlsProfileLevel>(level)));
    };
}
Call get_service_level(const std::string& name) {
    return [=] { return Json::Value(DataStoreProvider().get_service_level(name)); };
}
Call list_services() {
    // Needs no wrapping, since the list already comes as JSON: an object on success, null when the
    // store cannot be loaded.
    return [] { return DataStoreProvider().list_services(); };
}
Call set_default_level(int level) {
    return [=] {
        return Json::Value(
            DataStoreProvider().set_default_level(static_cast<TlsProfileLevel>(level)));
    };
}
Call get_default_level() {
    return [] { return Json::Value(DataStoreProvider().get_default_level()); };
}

// A store, one call on it and everything that may be seen afterwards. run_case reads two of the
// pointers specially, each with its own meaning for nullptr.
struct Case {
    std::string name;
    const char* store;  // nullptr: there is no data store file
    Call call;
    // Parsed before comparing, so "-2" stands for the number -2 and "null" for the null value.
    std::string result;       // JSON text of what the call returns
    const char* store_after;  // nullptr: the file, or its absence, stays exactly as it was
    std::vector<testlog::Expected> lines;
};

// The two setters that succeed list the complete store expected afterwards, so a lost site, note
// or neighbouring entry fails the case as surely as a wrong level. Readers, and the setter refused
// for lack of an entry, must leave the bytes alone.
std::vector<Case> valid_store_cases() {
    const char* const not_joined = "Service is not joined framework. nobody";
    return {
        {"set_service_level of a joined service", VALID_STORE, set_service_level("mail", 1), "0",
         R"({"default-level": 2, "site": "north", "services": {
                "mail": {"display-name": "Mail", "display-name-i18n": "mail_name",
                         "current-level": 1, "note": {"owner": "ops"}},
                "web": {"display-name": "Web"}}})",
         {}},
        {"set_service_level of a service without entry", VALID_STORE,
         set_service_level("nobody", 1), "-1", nullptr, {store(not_joined)}},
        {"get_service_level of its own level", VALID_STORE, get_service_level("mail"), "3",
         nullptr, {}},
        {"get_service_level without own level", VALID_STORE, get_service_level("web"), "2",
         nullptr, {}},
        {"get_service_level of a service without entry", VALID_STORE,
         get_service_level("nobody"), "-1", nullptr, {store(not_joined)}},
        {"list_services", VALID_STORE, list_services(), VALID_SERVICES, nullptr, {}},
        {"list_services of no services", R"({"default-level": 1, "services": {}})",
         list_services(), "{}", nullptr, {}},
        {"set_default_level", VALID_STORE, set_default_level(1), "0",
         R"({"default-level": 1, "site": "north", "services": {
                "mail": {"display-name": "Mail", "display-name-i18n": "mail_name",
                         "current-level": 3, "note": {"owner": "ops"}},
                "web": {"display-name": "Web"}}})",
         {}},
        {"get_default_level", VALID_STORE, get_default_level(), "2", nullptr, {}},
        {"get_default_level that is no integer", R"({"default-level": "2", "services": {}})",
         get_default_level(), "0", nullptr, {}},
    };
}

// Every operation on a store that cannot be loaded: -2 (a null list), nothing written, and only
// the load's own lines.
std::vector<Case> unloadable_store_cases() {
    const std::string path = DATASTORE_PATH;
    const std::vector<testlog::Expected> missing = {
        store("Load json data failed. [" + std::string(std::strerror(ENOENT)) + "] " + path)};
    // BROKEN_STORE is valid JSON without a default-level, hence the validator's line about that
    // rule followed by the store's own.
    const std::vector<testlog::Expected> broken = {
        validator("Invalid format: no default-level"), store("Json format invalid. " + path)};
    // Five operations, each run on a missing and on a broken store below, which makes ten cases.
    const std::vector<std::pair<std::string, Call>> operations = {
        {"set_service_level", set_service_level("mail", 1)},
        {"get_service_level", get_service_level("mail")},
        {"list_services", list_services()},
        {"set_default_level", set_default_level(1)},
        {"get_default_level", get_default_level()},
    };
    std::vector<Case> cases;
    for (const auto& [name, call] : operations) {
        // -2 means that the store could not be loaded, distinct from the -1 for an unknown service
        // or a failed write. A list has no room for a number, so it reports the same by being
        // null.
        const std::string result = name == "list_services" ? "null" : "-2";
        cases.push_back({name + " on a missing store", nullptr, call, result, nullptr, missing});
        cases.push_back({name + " on a broken store", BROKEN_STORE, call, result, nullptr, broken});
    }
    return cases;
}

// Order matters here: the root is emptied, the log cleared and the store written before the
// snapshot, so that differences and lines found afterwards come from the call alone.
void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    scratch::reset();
    testlog::clear();
    if (c.store != nullptr) scratch::write_store(c.store);
    // Covers the whole tree under the prefix and not just the store, so that other files are
    // compared too.
    const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);

    EXPECT_EQ(c.call(), jsontext::parse(c.result));

    const filetree::Tree after = filetree::take(qelmtls::PATH_PREFIX);
    if (c.store_after == nullptr) {
        EXPECT_TRUE(filetree::unchanged(before, after));
    } else {
        // After a successful write the store has to be the one path reported as changed, and
        // nothing may have disappeared.
        EXPECT_EQ(filetree::changed(before, after), std::vector<std::string>{DATASTORE_PATH});
        EXPECT_TRUE(filetree::removed(before, after).empty());
        // Compared as JSON, because a save is free to lay the text out differently. A store that
        // was not to be written is held to the stricter unchanged check above.
        EXPECT_EQ(jsontext::parse(scratch::read_store()), jsontext::parse(c.store_after));
    }
    EXPECT_TRUE(testlog::exactly(testlog::lines(), c.lines));
}

using DataStoreProviderTest = ScratchTest;

TEST_F(DataStoreProviderTest, ResultsFilesAndLinesOnAValidStore) {
    for (const Case& c : valid_store_cases()) run_case(c);
}

TEST_F(DataStoreProviderTest, StoreThatCannotBeLoadedIsNeitherWrittenNorCreated) {
    for (const Case& c : unloadable_store_cases()) run_case(c);
}

TEST_F(DataStoreProviderTest, AnyIntegerLevelIsStoredAndReadBack) {
    // Values on both sides of the useful range: the setters must not refuse or clamp any of them,
    // and 0 is the one that reads back differently for a service.
    for (int level : {1, 0, 7, -3}) {
        SCOPED_TRACE(level);
        // Restores the default level of 2, which the previous pass overwrote and which the
        // expectation for level 0 depends on.
        scratch::write_store(VALID_STORE);
        DataStoreProvider provider;

        EXPECT_EQ(provider.set_service_level("mail", static_cast<TlsProfileLevel>(level)), 0);
        EXPECT_EQ(jsontext::parse(scratch::read_store())["services"]["mail"]["current-level"],
                  Json::Value(level));
        // 0 hands the service back to the default level.
        EXPECT_EQ(provider.get_service_level("mail"), level == 0 ? 2 : level);

        EXPECT_EQ(provider.set_default_level(static_cast<TlsProfileLevel>(level)), 0);
        EXPECT_EQ(jsontext::parse(scratch::read_store())["default-level"], Json::Value(level));
        // Unlike a service's own level, a default of 0 has nothing to fall back to and is returned
        // as it is.
        EXPECT_EQ(provider.get_default_level(), level);
    }
    // The log is not cleared inside the loop, so this covers all four passes.
    EXPECT_TRUE(testlog::exactly(testlog::lines(), {}));
}

// A reason for the write to fail while the load before it still succeeds; otherwise the setters
// would return -2 and not -1.
struct FailingWrite {
    const char* name;
    bool size_limited;  // run in a child whose files cannot grow, else beside a blocked temp path
    int error;
};

struct Setter {
    const char* name;
    std::function<int()> call;
};

TEST_F(DataStoreProviderTest, FailedWriteGivesMinusOneAndKeepsTheFile) {
    const FailingWrite failures[] = {
        {"the store linked into another user's directory", false, EPERM},
        {"a file size limit", true, EFBIG},
    };
    const Setter setters[] = {
        {"set_service_level",
         [] { return DataStoreProvider().set_service_level("mail", qelmtls::TLS_PROFILE_OLD); }},
        {"set_default_level",
         [] { return DataStoreProvider().set_default_level(qelmtls::TLS_PROFILE_OLD); }},
    };
    // Both setters meet both failures, four runs in all, each from an emptied root.
    for (const FailingWrite& failure : failures) {
        for (const Setter& setter : setters) {
            SCOPED_TRACE(std::string(setter.name) + " with " + failure.name);
            scratch::reset();
            testlog::clear();
            scratch::write_store(VALID_STORE);
            if (!failure.size_limited) otheruser::link_into_owned_directory(DATASTORE_PATH);
            // Taken once the link is in place, so the arrangement itself does not count as a
            // change.
            const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);

            limited::Outcome outcome;
            if (failure.size_limited) {
                // 16 is far less than the text of VALID_STORE needs, so no complete store can be
                // written under this limit.
                outcome = limited::run_with_file_size_limit(16, setter.call);
            } else {
                // A braced list is evaluated from left to right, so the setter has run before its
                // lines are collected. Passed as ordinary function arguments, the two could be
                // evaluated in either order. The leading true stands for finished, as there is no
                // child that could die.
                outcome = {true, setter.call(), testlog::lines()};
            }

            EXPECT_TRUE(outcome.finished);
            EXPECT_EQ(outcome.result, -1);
            // The whole tree is compared, so a temporary file left behind by the failed write
            // would show as well as a damaged store.
            EXPECT_TRUE(filetree::unchanged(before, filetree::take(qelmtls::PATH_PREFIX)));
            EXPECT_TRUE(testlog::exactly(
                outcome.lines, {store("Write json data failed. [" +
                                      std::string(std::strerror(failure.error)) + "] " +
                                      DATASTORE_PATH)}));
        }
    }
}

}  // namespace
