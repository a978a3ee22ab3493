// The data store file: what loads, what is refused and how, how a service's level is resolved,
// and saves that either replace the file whole or leave it byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/paths.hpp>

#include "atomic_file.hpp"
#include "datastore.hpp"
#include "support/json_text.hpp"
#include "support/limited_child.hpp"
#include "support/other_user.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"

namespace {

// TEMP is derived from STORE when the program starts, so STORE has to stay defined above it;
// swapped, AtomicTempPath would be given a string not yet built.
const std::string STORE = qelmtls::DATASTORE_PATH;
const std::string TEMP = QELM::AtomicTempPath(STORE);

using testlog::store;
using testlog::validator;

// The log line for a file that could not be read or parsed. strerror supplies the bracketed text,
// so the expectation follows the platform's wording: ENOENT gives "[No such file or directory]"
// with glibc.
testlog::Expected load_failed(int error) {
    return store("Load json data failed. [" + std::string(strerror(error)) + "] " + STORE);
}

// JSON that parses but breaks a format rule logs two lines: the validator names the rule, the
// store names the file. Text that does not parse gets the single line of load_failed instead.
std::vector<testlog::Expected> broken(const std::string& rule_text) {
    return {validator(rule_text), store("Json format invalid. " + STORE)};
}

// What is at a path, to show that a load or a failed save changed nothing.
std::string state_of(const std::string& path) {
    // lstat does not follow a link, so a dangling link is told apart from an empty path. For a
    // link the result holds its target's name and not the target's bytes; a test that cares about
    // those has to read the linked file itself.
    struct stat st {};
    // Any lstat failure counts as absent, a missing parent directory included. The case that
    // removes the store's directory relies on that for both its before and its after state.
    if (lstat(path.c_str(), &st) != 0) return "absent";
    if (S_ISDIR(st.st_mode)) return "directory";
    if (S_ISLNK(st.st_mode)) return "link to " + scratch::link_target(path);
    // The prefix keeps a file whose content is the word "absent" from looking like a missing one.
    return "file: " + scratch::read_file(path);
}

enum class Kind { text, missing, directory, dangling_link };

// One state of the store path and what load_datastore must make of it. An empty list of lines
// means that the load has to be silent, not that its lines go unchecked.
struct LoadCase {
    const char* name;
    // The text is written for Kind::text alone; the cases of the other kinds leave it empty.
    Kind kind;
    std::string text;
    bool loads;
    std::vector<testlog::Expected> lines;
};

LoadCase text_case(const char* name, const std::string& text, bool loads,
                   std::vector<testlog::Expected> lines = {}) {
    return {name, Kind::text, text, loads, std::move(lines)};
}

// Sets up the path but does not clear it first. Kind::missing does nothing at all, so a caller
// that mixes kinds has to remove what the last case left.
void place_store(const LoadCase& c) {
    switch (c.kind) {
        case Kind::text: scratch::write_store(c.text); break;
        case Kind::missing: break;
        case Kind::directory: scratch::make_dirs(STORE); break;
        // The target is relative, so it is looked up in the store's own directory. Nothing creates
        // that name, and opening the link fails with ENOENT just as a missing file does.
        case Kind::dangling_link: scratch::make_link("no-such-store.json", STORE); break;
    }
}

using DataStoreFileTest = ScratchTest;

// Runs each case on a freshly placed store and checks four things: null or not, the content, the
// log lines, and that the path itself is as it was.
TEST_F(DataStoreFileTest, LoadAcceptsTheFormatAndRefusesEverythingElse) {
    // The brackets balance, 5000 opening and 5000 closing, so depth is the one thing wrong with
    // this text. It has to end as an ordinary EBADMSG failure and not in an escaped exception or
    // an exhausted stack.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // Some cases pin down more than their names say. default-level has to be present, but a string
    // or null will do. In "i18n empty" entry "a" is reported although "b" is broken too, so
    // checking stops at the first fault. 4294967297 is 2^32 + 1 and would turn into a plausible 1
    // if it were cut to 32 bits, which is why it must be refused by range.
    const std::vector<LoadCase> cases = {
        text_case("empty services", R"({"default-level": 2, "services": {}})", true),
        text_case("other members ignored",
                  R"({"default-level": 1, "vendor": [1], "services": {"a": {"display-name": "",
                      "display-name-i18n": "a.name", "current-level": 3, "note": {}}}})",
                  true),
        text_case("default-level only present", R"({"default-level": "high", "services": {}})",
                  true),
        text_case("default-level null", R"({"default-level": null, "services": {}})", true),
        text_case("no default-level", R"({"services": {}})", false,
                  broken("Invalid format: no default-level")),
        text_case("array document", R"([{"default-level": 1, "services": {}}])", false,
                  broken("Invalid format: no default-level")),
        text_case("number document", "3", false, broken("Invalid format: no default-level")),
        text_case("no services", R"({"default-level": 1})", false,
                  broken("Invalid format: no services field.")),
        text_case("services an array", R"({"default-level": 1, "services": []})", false,
                  broken("Invalid format: no services field.")),
        text_case("entry not an object", R"({"default-level": 1, "services": {"a": 1}})", false,
                  broken("Invalid format: no display-name.")),
        text_case("display-name a number",
                  R"({"default-level": 1, "services": {"a": {"display-name": 1}}})", false,
                  broken("Invalid format: no display-name.")),
        text_case("second entry broken",
                  R"({"default-level": 1, "services": {"a": {"display-name": "A"}, "b": {}}})",
                  false, broken("Invalid format: no display-name.")),
        text_case("i18n empty",
                  R"({"default-level": 1, "services": {"a": {"display-name": "A",
                      "display-name-i18n": ""}, "b": {}}})",
                  false, broken("Invalid format: incorrect type of display-name-i18n.")),
        text_case("i18n a number",
                  R"({"default-level": 1, "services": {"a": {"display-name": "A",
                      "display-name-i18n": 5}}})",
                  false, broken("Invalid format: incorrect type of display-name-i18n.")),
        text_case("current-level a string",
                  R"({"default-level": 1, "services": {"a": {"display-name": "A",
                      "current-level": "1"}}})",
                  false, broken("Invalid format: no current-level.")),
        text_case("current-level a fraction",
                  R"({"default-level": 1, "services": {"a": {"display-name": "A",
                      "current-level": 1.5}}})",
                  false, broken("Invalid format: no current-level.")),
        text_case("current-level beyond int",
                  R"({"default-level": 1, "services": {"a": {"display-name": "A",
                      "current-level": 4294967297}}})",
                  false, broken("Invalid format: no current-level.")),
        {"missing file", Kind::missing, "", false, {load_failed(ENOENT)}},
        {"dangling link", Kind::dangling_link, "", false, {load_failed(ENOENT)}},
        {"directory", Kind::directory, "", false, {load_failed(EISDIR)}},
        text_case("empty file", "", false, {load_failed(EBADMSG)}),
        text_case("not JSON", "default-level = 1\n", false, {load_failed(EBADMSG)}),
        text_case("trailing garbage", R"({"default-level": 1, "services": {}} x)", false,
                  {load_failed(EBADMSG)}),
        text_case("two documents", R"({"default-level": 1, "services": {}}{})", false,
                  {load_failed(EBADMSG)}),
        text_case("comment", "// level\n{\"default-level\": 1, \"services\": {}}", false,
                  {load_failed(EBADMSG)}),
        text_case("duplicate key", R"({"default-level": 1, "services": {}, "default-level": 2})",
                  false, {load_failed(EBADMSG)}),
        text_case("nesting past the parser's limit", deep, false, {load_failed(EBADMSG)}),
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case may have left a file, a directory or a link here, and any of them would
        // spoil the next: "missing file" would find the old text, and a directory would stand in
        // the way of a write.
        scratch::remove_tree(STORE);
        place_store(c);
        // Taken after the case is in place and compared after the load, so a load that created,
        // repaired or rewrote anything at the path would show.
        const std::string before = state_of(STORE);
        testlog::clear();
        const Json::Value document = qelmtls::load_datastore();
        // A null value is how load_datastore reports failure, so every accepted document has to be
        // non-null.
        EXPECT_EQ(document.isNull(), !c.loads);
        // Refused texts are not parsed for comparison, since several of them are not JSON at all.
        if (c.loads) {
            EXPECT_EQ(document, jsontext::parse(c.text));
        }
        EXPECT_TRUE(testlog::exactly(testlog::lines(), c.lines));
        EXPECT_EQ(state_of(STORE), before);
    }
}

// A load in a row with the last: the store's bytes decide what it gives and logs, whether they are
// those parsed the load before or not, and whatever the file's times say.
TEST_F(DataStoreFileTest, EachLoadGivesAndLogsWhatTheBytesNowHold) {
    const std::string one = R"({"default-level": 1, "services": {}})";
    const std::string two = R"({"default-level": 2, "services": {}})";  // as long as one
    // The misspelt key is as long as the right one, so this text too has the size of the other two
    // and neither size nor times give the change away.
    const std::string no_services = R"({"default-level": 1, "servicez": {}})";
    // The order is the test, as each load is judged against the one before it. Repeated bytes must
    // give the same answer and, when refused, the same lines again; the last case shows that
    // failures do not stick.
    const std::vector<LoadCase> in_a_row = {
        text_case("first", one, true),
        text_case("the same bytes", one, true),
        text_case("other bytes of the same size", two, true),
        text_case("back to the first", one, true),
        text_case("a rule broken", no_services, false, broken("Invalid format: no services field.")),
        text_case("the same rule broken again", no_services, false,
                  broken("Invalid format: no services field.")),
        text_case("not JSON", "{", false, {load_failed(EBADMSG)}),
        text_case("not JSON again", "{", false, {load_failed(EBADMSG)}),
        text_case("loads again", two, true),
    };
    // Zeroed, so that an inode number of 0 marks the times as not yet taken. The first pass
    // through the loop fills it in.
    struct stat first {};
    for (const LoadCase& c : in_a_row) {
        SCOPED_TRACE(c.name);
        place_store(c);
        // Every version of the file shows the first one's times.
        if (first.st_ino == 0) {
            ASSERT_EQ(stat(STORE.c_str(), &first), 0);
        } else {
            // utimensat takes the access time first and the modification time second. It cannot
            // set the change time, which still moves with every write.
            const struct timespec times[2] = {first.st_atim, first.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, STORE.c_str(), times, 0), 0);
        }
        testlog::clear();
        const Json::Value document = qelmtls::load_datastore();
        EXPECT_EQ(document.isNull(), !c.loads);
        if (c.loads) {
            EXPECT_EQ(document, jsontext::parse(c.text));
        }
        EXPECT_TRUE(testlog::exactly(testlog::lines(), c.lines));
    }
}

// What a caller does with its document never reaches the next load's.
TEST_F(DataStoreFileTest, ALoadedDocumentIsTheCallersOwn) {
    scratch::write_store(R"({"default-level": 1, "services": {}})");
    Json::Value document = qelmtls::load_datastore();
    // One change to a top-level member and one inside a nested object, so that a copy sharing its
    // inner parts with a later load would be found out as well.
    document["default-level"] = 3;
    document["services"]["added"] = Json::Value(Json::objectValue);
    // The file was not written in between, so the second load has to give the original text's
    // content.
    EXPECT_EQ(qelmtls::load_datastore(), jsontext::parse(R"({"default-level": 1, "services": {}})"));
}

// Input and outcome of one resolve_service_level call for "svc". The level alone is ambiguous: -1
// is the answer for a service without an entry, but also for a default level of -1. The expected
// lines tell the two apart.
struct ResolveCase {
    const char* name;
    std::string document;  // JSON text, handed over without the loader's checks
    int level;
    std::vector<testlog::Expected> lines;
};

// Both arguments are pasted in as JSON text, not as values. A default_level of 3 gives a number,
// while "3" with its quotes gives a string, which is how the wrong-type case is made.
std::string one_service(const std::string& default_level, const std::string& entry) {
    return R"({"default-level": )" + default_level + R"(, "services": {"svc": )" + entry + "}}";
}

TEST_F(DataStoreFileTest, ResolveGivesTheOwnLevelOrTheDefault) {
    const testlog::Expected not_joined = store("Service is not joined framework. svc");
    // The rule behind the table: an integer own level other than 0 wins, negative or not;
    // otherwise an integer default-level is used; otherwise the result is 0. An own level of 0
    // over a default of 3 therefore gives 3. These fallbacks are silent; only a service missing
    // from an object named services gives -1 and a line.
    const ResolveCase cases[] = {
        {"no own level", one_service("3", R"({"display-name": "S"})"), 3, {}},
        {"own level 0", one_service("3", R"({"display-name": "S", "current-level": 0})"), 3, {}},
        {"own level 1", one_service("3", R"({"display-name": "S", "current-level": 1})"), 1, {}},
        {"own level 7", one_service("1", R"({"display-name": "S", "current-level": 7})"), 7, {}},
        {"own level -2", one_service("1", R"({"display-name": "S", "current-level": -2})"), -2, {}},
        {"default -1", one_service("-1", R"({"display-name": "S", "current-level": 0})"), -1, {}},
        {"default not an integer", one_service(R"("3")", R"({"display-name": "S"})"), 0, {}},
        {"own level not an integer", one_service("2", R"({"current-level": [1]})"), 2, {}},
        {"no default", R"({"services": {"svc": {}}})", 0, {}},
        {"entry not an object", one_service("2", "5"), 2, {}},
        {"only another service", R"({"default-level": 2, "services": {"other": {}}})", -1,
         {not_joined}},
        {"services an array", R"({"default-level": 1, "services": [{"svc": {}}]})", -1,
         {not_joined}},
        {"no services", R"({"default-level": 1})", -1, {not_joined}},
        {"document an array", R"([{"services": {"svc": {}}}])", -1, {not_joined}},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Json::Value document = jsontext::parse(c.document);
        testlog::clear();
        EXPECT_EQ(qelmtls::resolve_service_level(document, "svc"), c.level);
        EXPECT_TRUE(testlog::exactly(testlog::lines(), c.lines));
        // Parsed afresh from the text, so a lookup that added members to the document would show
        // here.
        EXPECT_EQ(document, jsontext::parse(c.document));
    }
}

TEST_F(DataStoreFileTest, FindReturnsACopyAndNeverAddsMembers) {
    // Left non-const on purpose of the check: jsoncpp's operator[] on a non-const value inserts a
    // null member for an unknown key, and the comparison with the original would reveal it.
    Json::Value document = jsontext::parse(R"({"default-level": 1,
        "services": {"svc": {"display-name": "S", "current-level": 3}}})");
    const Json::Value original = document;

    Json::Value entry = qelmtls::find_service_entry(document, "svc");
    EXPECT_EQ(entry, original["services"]["svc"]);
    // Changes the returned entry; the document must still equal the original below, which proves
    // that the entry is a copy.
    entry["current-level"] = 1;
    EXPECT_TRUE(qelmtls::find_service_entry(document, "other").isNull());
    EXPECT_TRUE(qelmtls::find_service_entry(Json::Value(), "svc").isNull());
    EXPECT_EQ(document, original);
    // An unknown service is not logged here, unlike in resolve_service_level, where the same
    // lookup result leads to the "not joined" line.
    EXPECT_TRUE(testlog::exactly(testlog::lines(), {}));
}

// An array and not a pointer, because the failed-save test uses its sizeof as a file size limit.
// The vendor member is one the loader does not check, so it shows whether a save carries unknown
// data along.
const char OLD_STORE[] = R"({"default-level": 2, "vendor": {"kept": [1, "two"]},
    "services": {"svc": {"display-name": "S"}}})";

TEST_F(DataStoreFileTest, SaveKeepsMembersItDoesNotKnowAndTheFilesMode) {
    scratch::write_store(OLD_STORE);
    // A mode that a newly created file would hardly get by itself, so keeping it has to be the
    // work of the save.
    chmod(STORE.c_str(), 0640);
    // Left behind by a writer that died mid-write, and longer than what the next save writes.
    scratch::write_file(TEMP, std::string(4096, 'x'));

    Json::Value document = qelmtls::load_datastore();
    ASSERT_FALSE(document.isNull());
    document["services"]["svc"]["current-level"] = 1;
    ASSERT_EQ(qelmtls::save_datastore(document), 0);

    // Built from the original text and not from the loaded document, so a member lost in loading
    // is caught as well as one lost in saving.
    Json::Value expected = jsontext::parse(OLD_STORE);
    expected["services"]["svc"]["current-level"] = 1;
    EXPECT_EQ(jsontext::parse(scratch::read_store()), expected);
    EXPECT_EQ(qelmtls::load_datastore(), expected);
    struct stat st {};
    ASSERT_EQ(stat(STORE.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and keeps the permission and
    // special bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(scratch::exists(TEMP));
    EXPECT_TRUE(testlog::exactly(testlog::lines(), {}));
}

TEST_F(DataStoreFileTest, SaveThroughALinkReplacesTheLinkedFileAndKeepsTheLink) {
    const std::string kept_elsewhere = std::string(qelmtls::PATH_PREFIX) + "/admin-store.json";
    scratch::write_file(kept_elsewhere, OLD_STORE);
    // symlink fails with EEXIST if something is already there, so the test depends on starting
    // without a store.
    ASSERT_EQ(symlink(kept_elsewhere.c_str(), STORE.c_str()), 0);

    Json::Value document = qelmtls::load_datastore();
    ASSERT_FALSE(document.isNull());
    document["default-level"] = 1;
    ASSERT_EQ(qelmtls::save_datastore(document), 0);

    // Renaming a new file onto the store path would have replaced the link itself, leaving the
    // linked file with its old content. Both the link and the target's bytes are therefore
    // checked.
    EXPECT_EQ(scratch::link_target(STORE), kept_elsewhere);
    EXPECT_EQ(jsontext::parse(scratch::read_file(kept_elsewhere)), document);
    // The temporary name is worked out from the linked file's path, since that is the file being
    // replaced.
    EXPECT_FALSE(scratch::exists(QELM::AtomicTempPath(kept_elsewhere)));
}

// One way for a save to fail. The arrange function runs after the document has been loaded, so it
// is the save and not the load that meets the obstacle.
struct SaveFailureCase {
    const char* name;
    void (*arrange)();
    // The errno value whose strerror text has to appear in the log line.
    int error;
    bool limit_file_size;
};

// Takes the store away along with its directory. The save must report ENOENT and leave both paths
// absent, not create the directory.
void no_store_directory() { scratch::remove_tree(qelmtls::DATASTORE_DIR); }
void store_linked_into_other_users_directory() { otheruser::link_into_owned_directory(STORE); }
void directory_at_store_path() {
    // The file has to go first, as a directory cannot be made where a file stands.
    scratch::remove_tree(STORE);
    scratch::make_dirs(STORE);
}
// For the case whose obstacle is the size limit alone.
void nothing() {}

TEST_F(DataStoreFileTest, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
    const SaveFailureCase cases[] = {
        {"file size limit", nothing, EFBIG, true},
        {"store directory missing", no_store_directory, ENOENT, false},
        {"directory at the store path", directory_at_store_path, EISDIR, false},
        {"store linked into another user's directory", store_linked_into_other_users_directory,
         EPERM, false},
    };
    const std::string planted = std::string(qelmtls::DATASTORE_DIR) + "planted.json";
    // A lambda, because a failed ASSERT returns from the enclosing function: here it ends one case
    // and the loop goes on with the next.
    const auto check = [&](const SaveFailureCase& c) {
        SCOPED_TRACE(c.name);
        // Cases remove directories or leave links behind, so each starts from a clean root.
        scratch::reset();
        scratch::write_store(OLD_STORE);
        Json::Value document = qelmtls::load_datastore();
        ASSERT_FALSE(document.isNull());
        // Makes the new text outgrow the limit. OLD_STORE is 100 characters and its sizeof 101
        // with the closing null, while the padding alone takes 512, so the write cannot complete.
        document["vendor"]["padding"] = std::string(512, 'p');
        c.arrange();
        const std::string store_before = state_of(STORE);
        const std::string temp_before = state_of(TEMP);
        // Drops anything logged up to here, so that the lines compared below are the save's own.
        testlog::clear();

        limited::Outcome outcome;
        if (c.limit_file_size) {
            outcome = limited::run_with_file_size_limit(static_cast<long>(sizeof OLD_STORE), [&] {
                return qelmtls::save_datastore(document);
            });
            // Passing the limit also raises SIGXFSZ, which kills a process by default. A child
            // that did not finish has no result worth comparing, so the case ends here.
            ASSERT_TRUE(outcome.finished);
        } else {
            outcome.result = qelmtls::save_datastore(document);
            outcome.lines = testlog::lines();
        }

        EXPECT_EQ(outcome.result, -1);
        EXPECT_TRUE(testlog::exactly(
            outcome.lines,
            {store("Write json data failed. [" + std::string(strerror(c.error)) + "] " + STORE)}));
        EXPECT_EQ(state_of(STORE), store_before);
        // Compared with the state before and not simply expected to be absent, so that the check
        // holds whatever the arrangement left at that path.
        EXPECT_EQ(state_of(TEMP), temp_before);
        EXPECT_FALSE(scratch::exists(planted));
    };
    for (const SaveFailureCase& c : cases) check(c);
}

}  // namespace
