// Writers of the data store take turns: processes that change levels at once lose no change, and a
// writer that cannot take the lock writes nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/data_store_provider.hpp>
#include <qelmtls/paths.hpp>

#include "support/file_tree.hpp"
#include "support/json_text.hpp"
#include "support/log_expect.hpp"
#include "support/scratch_root.hpp"

namespace {

using qelmtls::DATASTORE_PATH;
using qelmtls::DataStoreProvider;
using qelmtls::TlsProfileLevel;

constexpr int SERVICE_WRITERS = 4;
constexpr int CHANGES_PER_WRITER = 50;

std::string service_name(int writer) { return "svc-" + std::to_string(writer); }
int service_level(int writer, int change) { return (writer + 1) * 100 + change; }
int default_level(int change) { return 1000 + change; }

// Each change is read back at once: a writer that saved a store loaded before another's save
// would have put an older level back under the other's feet.
int change_own_service(int writer) {
    DataStoreProvider provider;
    int failures = 0;
    for (int change = 1; change <= CHANGES_PER_WRITER; ++change) {
        const auto level = static_cast<TlsProfileLevel>(service_level(writer, change));
        if (provider.set_service_level(service_name(writer), level) != 0) ++failures;
        if (provider.get_service_level(service_name(writer)) != level) ++failures;
    }
    return failures;
}

int change_default_level() {
    DataStoreProvider provider;
    int failures = 0;
    for (int change = 1; change <= CHANGES_PER_WRITER; ++change) {
        const auto level = static_cast<TlsProfileLevel>(default_level(change));
        if (provider.set_default_level(level) != 0) ++failures;
        if (provider.get_default_level() != level) ++failures;
    }
    return failures;
}

// Forks one child per job; all start together once the gate opens. The child's exit status is its
// job's failure count.
std::vector<pid_t> start_together(const std::vector<std::function<int()>>& jobs) {
    int gate[2];
    if (pipe(gate) != 0) return {};
    std::vector<pid_t> children;
    for (const auto& job : jobs) {
        pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            char byte;
            while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            const int failures = job();
            _exit(failures > 255 ? 255 : failures);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    return children;
}

Json::Value store_with_services(int level_of(int writer), int default_value) {
    Json::Value document(Json::objectValue);
    document["default-level"] = default_value;
    document["site"] = "north";
    for (int writer = 0; writer < SERVICE_WRITERS; ++writer) {
        Json::Value entry(Json::objectValue);
        entry["display-name"] = "Service " + std::to_string(writer);
        entry["current-level"] = level_of(writer);
        document["services"][service_name(writer)] = entry;
    }
    return document;
}

int initial_level(int) { return 0; }
int final_level(int writer) { return service_level(writer, CHANGES_PER_WRITER); }

using WriterLockTest = ScratchTest;

TEST_F(WriterLockTest, ConcurrentWritersLoseNoChange) {
    scratch::write_store(store_with_services(initial_level, 1).toStyledString());
    const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);
    std::vector<std::function<int()>> jobs;
    for (int writer = 0; writer < SERVICE_WRITERS; ++writer)
        jobs.push_back([writer] { return change_own_service(writer); });
    jobs.push_back(change_default_level);

    const std::vector<pid_t> children = start_together(jobs);

    ASSERT_EQ(children.size(), jobs.size());
    for (size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
        ASSERT_TRUE(WIFEXITED(status)) << "job " << i;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed calls in job " << i;
    }
    EXPECT_EQ(jsontext::parse(scratch::read_store()),
              store_with_services(final_level, default_level(CHANGES_PER_WRITER)));
    // The lock is taken on the store's directory: no lock file is left beside the store.
    const filetree::Tree after = filetree::take(qelmtls::PATH_PREFIX);
    EXPECT_EQ(filetree::changed(before, after), std::vector<std::string>{DATASTORE_PATH});
    EXPECT_TRUE(filetree::removed(before, after).empty());
}

TEST_F(WriterLockTest, WriterThatCannotLockWritesNothing) {
    std::string directory = DATASTORE_PATH;
    directory.erase(directory.rfind('/') + 1);
    scratch::remove_tree(directory);
    const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);
    const std::string lock_failed =
        "Lock data store failed. " + logexpect::error_part(ENOENT) + ": " + directory;
    const struct {
        const char* name;
        std::function<int()> call;
        int result;
        std::string line;
    } cases[] = {
        {"set_service_level",
         [] { return DataStoreProvider().set_service_level("mail", qelmtls::TLS_PROFILE_OLD); },
         -1, lock_failed},
        {"set_default_level",
         [] { return DataStoreProvider().set_default_level(qelmtls::TLS_PROFILE_OLD); }, -1,
         lock_failed},
        // Readers take no lock: they fail on the load alone.
        {"get_default_level", [] { return DataStoreProvider().get_default_level(); }, -2,
         "Load json data failed. [" + std::string(std::strerror(ENOENT)) + "] " +
             DATASTORE_PATH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testlog::clear();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_TRUE(filetree::unchanged(before, filetree::take(qelmtls::PATH_PREFIX)));
        EXPECT_TRUE(logexpect::exactly(testlog::lines(), {{"framework_config.cpp", c.line}}));
    }
}

}  // namespace
