// A data store whose directory is mounted read-only, with and without the writers' lock file in
// it, and a store directory that does not exist: every writer goes on to its own load and save and
// reports their failure with its own lines, and nothing changes on disk.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/qelmtls.hpp>

#include "support/file_tree.hpp"
#include "support/json_text.hpp"
#include "support/limited_child.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"
#include "writer_lock.hpp"

namespace {

using testlog::Expected;

// The child's answer when it may not mount: the test is skipped, saying so.
constexpr int kCannotMount = -100;

std::string without_slash(const std::string& dir) { return dir.substr(0, dir.size() - 1); }

// The store's directory read-only in a mount namespace of the calling child's own; the services
// and config directories below it stay writable, as when they live on a file system of their
// own, so that join gets as far as its save. False when the child may not mount.
bool mount_store_directory_read_only() {
    const std::string store_dir = without_slash(qelmtls::DATASTORE_DIR);
    const std::string view = std::string(qelmtls::PATH_PREFIX) + "-rw-view";
    mkdir(view.c_str(), 0700);
    return unshare(CLONE_NEWNS) == 0 &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(store_dir.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(store_dir.c_str(), store_dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, store_dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                 nullptr) == 0 &&
           mount((view + "/services").c_str(), without_slash(qelmtls::SERVICES_DIR).c_str(),
                 nullptr, MS_BIND, nullptr) == 0 &&
           mount((view + "/config").c_str(), without_slash(qelmtls::CONFIG_DIR).c_str(), nullptr,
                 MS_BIND, nullptr) == 0;
}

Json::Value config_of(const std::string& service) {
    return jsontext::parse(R"({"services": [{"service": ")" + service +
                           R"(", "display-name": "D", "reloader-path": "/bin/true"}]})");
}

void lay_out_joined_service() {
    scratch::write_store(R"({"default-level": 1, "services": {"web": {"display-name": "Web",
                           "current-level": 3}}})");
    scratch::write_file(scratch::descriptor_path("web"),
                        R"({"service": "web", "display-name": "Web", "reloader-path": "/bin/true"})");
    scratch::make_link("/bin/true", scratch::reloader_link_path("web"));
}

struct Writer {
    const char* name;
    std::function<int()> call;
    int result;
    std::vector<Expected> after_write_failed;  // the writer's own lines after the save's
};

std::vector<Writer> writers() {
    using qelmtls::APIProvider;
    using qelmtls::DataStoreProvider;
    return {
        {"set_default_level",
         [] { return DataStoreProvider().set_default_level(qelmtls::TLS_PROFILE_OLD); }, -1, {}},
        {"set_service_level",
         [] { return DataStoreProvider().set_service_level("web", qelmtls::TLS_PROFILE_MODERN); },
         -1, {}},
        {"join", [] { return APIProvider().join_framework(config_of("mail")); }, -1,
         {testlog::api("Saving to framework config failed.")}},
        {"leave", [] { return APIProvider().leave_framework(config_of("web")); }, -1,
         {testlog::api("Save service config failed.")}},
        {"regen", [] { return APIProvider().regen_framework_config(); }, -1,
         {testlog::api("Regen framework config failed.")}},
    };
}

using ReadOnlyStore = ScratchTest;

TEST_F(ReadOnlyStore, WritersReportTheFailedSaveAndChangeNothing) {
    const std::string write_failed = "Write json data failed. [" +
                                     std::string(std::strerror(EROFS)) + "] " +
                                     qelmtls::DATASTORE_PATH;
    for (const bool with_lock_file : {true, false}) {
        for (const Writer& writer : writers()) {
            SCOPED_TRACE(std::string(writer.name) +
                         (with_lock_file ? ", lock file present" : ", no lock file"));
            scratch::reset();
            lay_out_joined_service();
            if (!with_lock_file) scratch::remove_tree(qelmtls::writer_lock_path());
            const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);
            const limited::Outcome outcome = limited::run_in_child([&] {
                if (!mount_store_directory_read_only()) return kCannotMount;
                testlog::clear();
                return writer.call();
            });
            ASSERT_TRUE(outcome.finished);
            if (outcome.result == kCannotMount)
                GTEST_SKIP() << "this process may not mount (no CAP_SYS_ADMIN)";
            std::vector<Expected> expected{testlog::store(write_failed)};
            expected.insert(expected.end(), writer.after_write_failed.begin(),
                            writer.after_write_failed.end());
            EXPECT_EQ(outcome.result, writer.result);
            EXPECT_TRUE(testlog::exactly(outcome.lines, expected));
            EXPECT_EQ(before, filetree::take(qelmtls::PATH_PREFIX));
        }
    }
}

// No directory, no lock: the setters meet the missing store where they load it.
TEST_F(ReadOnlyStore, LevelSettersWithoutTheStoreDirectoryCannotLoadIt) {
    const Expected load_failed = testlog::store("Load json data failed. [" +
                                                std::string(std::strerror(ENOENT)) + "] " +
                                                qelmtls::DATASTORE_PATH);
    const struct {
        const char* name;
        std::function<int()> call;
    } setters[] = {
        {"set_default_level",
         [] { return qelmtls::DataStoreProvider().set_default_level(qelmtls::TLS_PROFILE_OLD); }},
        {"set_service_level",
         [] {
             return qelmtls::DataStoreProvider().set_service_level("web",
                                                                   qelmtls::TLS_PROFILE_OLD);
         }},
    };
    for (const auto& setter : setters) {
        SCOPED_TRACE(setter.name);
        scratch::reset();
        scratch::remove_tree(qelmtls::DATASTORE_DIR);
        const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);
        testlog::clear();
        EXPECT_EQ(setter.call(), -2);
        EXPECT_TRUE(testlog::exactly(testlog::lines(), {load_failed}));
        EXPECT_EQ(before, filetree::take(qelmtls::PATH_PREFIX));
    }
}

}  // namespace
