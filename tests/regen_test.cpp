// Rebuilding the data store's service entries from the installed descriptor files.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/api_provider.hpp>
#include <qelmtls/paths.hpp>

#include "support/file_tree.hpp"
#include "support/json_text.hpp"
#include "support/other_user.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"
#include "writer_lock.hpp"

namespace {

using qelmtls::DATASTORE_PATH;
using qelmtls::SERVICES_DIR;

using testlog::api;
using testlog::store;
using testlog::validator;

// The file name is appended as it stands, so SERVICES_DIR has to end in a slash, and the caller
// gives the extension. That lets a test use names that differ from the service, such as
// proxy-a.json.
void write_descriptor(const std::string& file_name, const std::string& text) {
    scratch::write_file(SERVICES_DIR + file_name, text);
}

int regenerate() { return qelmtls::APIProvider().regen_framework_config(); }

// The level 3 differs both from the default 2 and from the 0 a new entry gets, so an entry that
// was reset would show. No test writes a descriptor for "kept", so it also has to survive without
// one.
const char BASE_STORE[] =
    R"({"default-level": 2, "services": {"kept": {"display-name": "Kept", "current-level": 3}}})";

using RegenTest = ScratchTest;

// Each service covers one rule: ldap loses the translation its descriptor no longer has, mail
// gains one, and both keep their levels. The orphan has no descriptor and keeps even its foreign
// member, while web and proxy are new and start at level 0.
TEST_F(RegenTest, AddsAndRefreshesEntriesAndRemovesNone) {
    scratch::write_store(R"({
        "default-level": 2, "site": "north",
        "services": {
            "ldap": {"display-name": "LDAP", "display-name-i18n": "ldap", "current-level": 3},
            "mail": {"display-name": "Mail", "current-level": 1},
            "orphan": {"display-name": "Orphan", "current-level": 3, "note": "hand-made"}
        }})");
    write_descriptor("ldap.conf", R"({"service": "ldap", "display-name": "Directory"})");
    write_descriptor("mail.conf", R"({"service": "mail", "display-name": "Mail",
        "display-name-i18n": "mail_name"})");
    // The two paths are not expected in the store entry below; only the names go there.
    write_descriptor("web.conf", R"({"service": "web", "display-name": "Web",
        "display-name-i18n": "web_name", "mustache-path": "/t/web", "reloader-path": "/r/web"})");
    // Named apart from their service; listed in this order, so the later one's names win.
    write_descriptor("proxy-a.json", R"({"service": "proxy", "display-name": "First"})");
    write_descriptor("proxy-b.json", R"({"service": "proxy", "display-name": "Second"})");
    // Taken after the store and the descriptors are written, so that the comparison shows only
    // what regeneration itself did.
    const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);

    EXPECT_EQ(regenerate(), 0);

    // Both sides are parsed, so layout and member order in the saved file do not matter.
    EXPECT_EQ(jsontext::parse(scratch::read_store()), jsontext::parse(R"({
        "default-level": 2, "site": "north",
        "services": {
            "ldap": {"display-name": "Directory", "current-level": 3},
            "mail": {"display-name": "Mail", "display-name-i18n": "mail_name", "current-level": 1},
            "orphan": {"display-name": "Orphan", "current-level": 3, "note": "hand-made"},
            "proxy": {"display-name": "Second", "current-level": 0},
            "web": {"display-name": "Web", "display-name-i18n": "web_name", "current-level": 0}
        }})"));
    const filetree::Tree after = filetree::take(qelmtls::PATH_PREFIX);
    EXPECT_EQ(filetree::changed(before, after), std::vector<std::string>{DATASTORE_PATH});
    EXPECT_TRUE(filetree::removed(before, after).empty());
    EXPECT_TRUE(testlog::exactly(testlog::lines(), {}));
}

struct SkippedCase {
    const char* name;
    const char* file_name;
    // Gets the full path and may create something other than a regular file there, such as a
    // directory or a link.
    std::function<void(const std::string& path)> make;
    const char* line;
};

// The returned function keeps only the pointer, so the content must outlive it. The string
// literals passed here do.
std::function<void(const std::string&)> text(const char* content) {
    return [content](const std::string& path) { scratch::write_file(path, content); };
}

TEST_F(RegenTest, UnusableDescriptorIsSkippedByNameAndTheOthersApplied) {
    const SkippedCase cases[] = {
        {"not JSON", "junk.conf", text(R"({"service": "junk")"),
         "Load json data failed. [74][Bad message] junk.conf"},
        {"a directory", "sub.conf", [](const std::string& path) { scratch::make_dirs(path); },
         "Load json data failed. [21][Is a directory] sub.conf"},
        {"a dangling link", "gone.conf",
         [](const std::string& path) {
             EXPECT_EQ(symlink("/nowhere/gone.conf", path.c_str()), 0);
         },
         "Load json data failed. [2][No such file or directory] gone.conf"},
        {"an array", "list.conf", text(R"([{"service": "list", "display-name": "List"}])"),
         "Service descriptor is not a JSON object. list.conf"},
        {"a string", "name.conf", text(R"("name")"),
         "Service descriptor is not a JSON object. name.conf"},
        {"null", "null.conf", text("null"), "Service descriptor is not a JSON object. null.conf"},
        {"service empty", "empty.conf", text(R"({"service": "", "display-name": "Empty"})"),
         "Invalid service name in service descriptor. empty.conf"},
        {"service absent", "anon.conf", text(R"({"display-name": "Anonymous"})"),
         "Invalid service name in service descriptor. anon.conf"},
        {"service a number", "num.conf", text(R"({"service": 5, "display-name": "Five"})"),
         "Invalid service name in service descriptor. num.conf"},
        {"service with a slash", "up.conf", text(R"({"service": "../up", "display-name": "Up"})"),
         "Invalid service name in service descriptor. up.conf"},
        {"service with a NUL", "nul.conf", text(R"({"service": "a\u0000b", "display-name": "N"})"),
         "Invalid service name in service descriptor. nul.conf"},
    };
    // Every case starts from a fresh scratch tree and an empty log, so neither files nor lines of
    // one case reach the next.
    for (const SkippedCase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch::reset();
        testlog::clear();
        scratch::write_store(BASE_STORE);
        c.make(SERVICES_DIR + std::string(c.file_name));
        // Each faulty file's name sorts before web.conf, so the web entry in the result shows that
        // reading went on after the faulty one.
        write_descriptor("web.conf", R"({"service": "web", "display-name": "Web"})");

        // A skipped descriptor is no failure of the whole run: the result stays 0 and only the log
        // tells of it.
        EXPECT_EQ(regenerate(), 0);

        EXPECT_EQ(jsontext::parse(scratch::read_store()), jsontext::parse(R"({"default-level": 2,
            "services": {"kept": {"display-name": "Kept", "current-level": 3},
                         "web": {"display-name": "Web", "current-level": 0}}})"));
        EXPECT_TRUE(testlog::exactly(testlog::lines(), {api(c.line)}));
    }
}

struct FailureCase {
    const char* name;
    const char* store_text;  // nullptr: no data store file
    // Runs after the store and the descriptors are written, so it can damage what is already
    // there.
    std::function<void()> break_something;
    std::vector<testlog::Expected> lines;
};

TEST_F(RegenTest, FailureReturnsMinusOneAndLeavesTheStoreAsItWas) {
    const std::string store_path = DATASTORE_PATH;
    // The junk.conf line is the trace of descriptors being read. It is expected only where saving
    // fails, so a services directory that cannot be listed, or a store that cannot be loaded, has
    // to end the run before any descriptor is opened.
    const FailureCase cases[] = {
        {"services directory missing", BASE_STORE, [] { scratch::remove_tree(SERVICES_DIR); },
         {api(std::string("Fail to list dir ") + SERVICES_DIR)}},
        {"data store missing", nullptr, [] {},
         {store("Load json data failed. [No such file or directory] " + store_path)}},
        {"data store breaks a format rule", R"({"services": {}})", [] {},
         {validator("Invalid format: no default-level"),
          store("Json format invalid. " + store_path)}},
        {"save fails",
         BASE_STORE,
         // Another user decides where a write through the link would go: it is refused.
         [store_path] { otheruser::link_into_owned_directory(store_path); },
         {api("Load json data failed. [74][Bad message] junk.conf"),
          store("Write json data failed. [Operation not permitted] " + store_path),
          api("Regen framework config failed.")}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch::reset();
        testlog::clear();
        if (c.store_text != nullptr) scratch::write_store(c.store_text);
        // Logs a line whenever descriptors are read.
        write_descriptor("junk.conf", "not JSON");
        // Gives regeneration an entry to add, so that a save which went through would alter the
        // store text.
        write_descriptor("web.conf", R"({"service": "web", "display-name": "Web"})");
        c.break_something();

        EXPECT_EQ(regenerate(), -1);

        // A store that was missing must not be created by the failed run.
        EXPECT_EQ(scratch::exists(store_path), c.store_text != nullptr);
        // Compared as raw text, not parsed, so that even a rewrite with the same content but
        // another layout would fail.
        EXPECT_EQ(scratch::read_store(), c.store_text != nullptr ? c.store_text : "");
        EXPECT_TRUE(testlog::exactly(testlog::lines(), c.lines));
    }
}

// True once a descriptor of this process other than held has the inode open: the writer opens the
// lock file before it waits for the lock, and loads the store only once it holds it.
bool opened_again(ino_t inode, int held) {
    // Each entry is a link named after the descriptor's number, and stat follows it to the opened
    // file. A descriptor closed between listing and stat makes stat fail and is passed over.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        const std::string name = entry.path().filename().string();
        // The test's own descriptor has the same inode and would match at once, so it is left out
        // by its number.
        if (name != std::to_string(held) && stat(entry.path().c_str(), &st) == 0 &&
            st.st_ino == inode)
            return true;
    }
    return false;
}

TEST_F(RegenTest, LoadsTheStoreOnlyOnceItHoldsTheWritersLock) {
    scratch::write_store(BASE_STORE);
    write_descriptor("web.conf", R"({"service": "web", "display-name": "Web"})");
    // There is no O_CREAT, so the path must already exist. Read access is enough, as flock does
    // not ask for a descriptor open for writing.
    int held = open(qelmtls::writer_lock_path().c_str(), O_RDONLY | O_CLOEXEC);
    // A flock lock belongs to the open file description, not to the process. The thread's own open
    // of the same file therefore has to wait, although both are in one process.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    struct stat lock_file {};
    ASSERT_EQ(fstat(held, &lock_file), 0);

    // Neither 0 nor -1, so the value checked at the end can only come from the thread.
    int result = 1;
    std::thread regeneration([&] { result = regenerate(); });
    bool waiting = false;
    // Polls up to 10000 times with a pause of 1 ms, so a writer that never opens the lock file
    // fails the test after ten seconds or a little more instead of hanging it.
    for (int i = 0; i < 10000 && !(waiting = opened_again(lock_file.st_ino, held)); ++i) usleep(1000);
    // Not fatal on purpose: leaving the test here would destroy a thread that has not been joined,
    // which ends the whole program.
    EXPECT_TRUE(waiting);
    // Another writer's change, made while regeneration waits for the lock, must not be lost.
    scratch::write_store(R"({"default-level": 2, "services": {
        "kept": {"display-name": "Kept", "current-level": 3},
        "late": {"display-name": "Late", "current-level": 1}}})");
    // Closing the only descriptor of this open gives up the lock. It has to come before the join,
    // or the thread would wait for the lock and the test for the thread.
    close(held);
    regeneration.join();

    // Read only after the join, which makes the thread's write to it visible here.
    EXPECT_EQ(result, 0);
    // "late" is there only if the store was loaded after the lock was obtained; a copy loaded
    // earlier would have overwritten it.
    EXPECT_EQ(jsontext::parse(scratch::read_store()), jsontext::parse(R"({"default-level": 2,
        "services": {"kept": {"display-name": "Kept", "current-level": 3},
                     "late": {"display-name": "Late", "current-level": 1},
                     "web": {"display-name": "Web", "current-level": 0}}})"));
}

}  // namespace
