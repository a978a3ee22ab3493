// Writers of the data store take turns on a lock file only root may open: processes that change
// levels at once lose no change, a writer that cannot take the lock writes nothing, another user
// cannot stop the writers, and rendering shares the lock so it never renders a half-made change.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/api_provider.hpp>
#include <qelmtls/data_store_provider.hpp>
#include <qelmtls/paths.hpp>

#include "datastore.hpp"
#include "support/child_process.hpp"
#include "support/file_tree.hpp"
#include "support/json_text.hpp"
#include "support/limited_child.hpp"
#include "support/other_user.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"
#include "writer_lock.hpp"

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
        EXPECT_EQ(waitpid(children[i], &status, 0), children[i]);
        EXPECT_TRUE(WIFEXITED(status)) << "job " << i;
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "failed calls in job " << i;
        }
    }
    EXPECT_EQ(jsontext::parse(scratch::read_store()),
              store_with_services(final_level, default_level(CHANGES_PER_WRITER)));
    // The lock file stays where it is, unchanged.
    const filetree::Tree after = filetree::take(qelmtls::PATH_PREFIX);
    EXPECT_EQ(filetree::changed(before, after), std::vector<std::string>{DATASTORE_PATH});
    EXPECT_TRUE(filetree::removed(before, after).empty());
}

// A lock path that cannot be opened as the lock file (here a directory) stops the writers; only
// a lock that cannot exist at all (no directory, a read-only file system) lets them go on to the
// load and save, which then fail on their own.
TEST_F(WriterLockTest, WriterThatCannotLockWritesNothing) {
    scratch::write_store(R"({"default-level": 2, "services": {"mail": {"display-name": "M"}}})");
    scratch::remove_tree(qelmtls::writer_lock_path());
    scratch::make_dirs(qelmtls::writer_lock_path());
    const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);
    const std::string lock_failed = "Lock data store failed. " + testlog::error_part(EISDIR) +
                                    ": " + qelmtls::writer_lock_path();
    const struct {
        const char* name;
        std::function<int()> call;
        int result;
        std::vector<testlog::Expected> lines;
    } cases[] = {
        {"set_service_level",
         [] { return DataStoreProvider().set_service_level("mail", qelmtls::TLS_PROFILE_OLD); },
         -1, {testlog::store(lock_failed)}},
        {"set_default_level",
         [] { return DataStoreProvider().set_default_level(qelmtls::TLS_PROFILE_OLD); }, -1,
         {testlog::store(lock_failed)}},
        // Readers take no lock.
        {"get_default_level", [] { return DataStoreProvider().get_default_level(); }, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testlog::clear();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_TRUE(filetree::unchanged(before, filetree::take(qelmtls::PATH_PREFIX)));
        EXPECT_TRUE(testlog::exactly(testlog::lines(), c.lines));
    }
}

const std::string LOCK = qelmtls::writer_lock_path();
const char SMALL_STORE[] = R"({"default-level": 2, "services": {"web": {"display-name": "W"}}})";

int set_old_default() { return DataStoreProvider().set_default_level(qelmtls::TLS_PROFILE_OLD); }

// Runs call in a child that gives up after a few seconds: a writer that blocks fails the test
// instead of hanging it.
limited::Outcome within_seconds(const std::function<int()>& call) {
    return limited::run_with_file_size_limit(1L << 40, [&] {
        alarm(10);
        return call();
    });
}

struct Pipe {
    Pipe() {
        if (pipe(fds) != 0) fds[0] = fds[1] = -1;
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    void close_end(int end) {
        close(fds[end]);
        fds[end] = -1;
    }
    int fds[2];
};

bool wait_for_byte(int fd) {
    char byte;
    ssize_t n;
    while ((n = read(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

TEST_F(WriterLockTest, LockFileIsMadeForRootAloneAndNeverFollowed) {
    struct Case {
        const char* name;
        void (*arrange)();
        int result;
        int error;  // of the line, 0 for none
    };
    const Case cases[] = {
        {"missing lock file", [] { scratch::remove_tree(LOCK); }, 0, 0},
        {"lock file loosened by hand", [] { chmod(LOCK.c_str(), 0666); }, 0, 0},
        {"link at the lock path",
         [] {
             scratch::remove_tree(LOCK);
             scratch::make_link("planted", LOCK);
         },
         -1, ELOOP},
        {"FIFO at the lock path",
         [] {
             scratch::remove_tree(LOCK);
             mkfifo(LOCK.c_str(), 0600);
         },
         -1, EINVAL},
    };
    const std::string planted = std::string(qelmtls::DATASTORE_DIR) + "planted";
    const auto check = [&](const Case& c) {
        SCOPED_TRACE(c.name);
        scratch::reset();
        scratch::write_store(SMALL_STORE);
        c.arrange();
        testlog::clear();
        const mode_t saved_mask = umask(0);
        const int result = set_old_default();
        umask(saved_mask);

        EXPECT_EQ(result, c.result);
        struct stat st {};
        ASSERT_EQ(lstat(LOCK.c_str(), &st), 0);
        if (c.error == 0) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_TRUE(testlog::exactly(testlog::lines(), {}));
        } else {
            EXPECT_FALSE(scratch::exists(planted));
            EXPECT_TRUE(testlog::exactly(
                testlog::lines(), {testlog::store("Lock data store failed. " +
                                                  testlog::error_part(c.error) +
                                                  ": " + LOCK)}));
        }
    };
    for (const Case& c : cases) check(c);
}

// The old lock was the store's directory, which everyone may open; the lock file is not.
TEST_F(WriterLockTest, AnotherUserCannotStopTheWriters) {
    QELMTLS_NEEDS_OTHER_USER();
    scratch::write_store(SMALL_STORE);
    const std::string directory = qelmtls::DATASTORE_DIR;
    Pipe release;
    child::Child attacker = child::start([&](int report_fd) {
        release.close_end(1);
        if (setgroups(0, nullptr) != 0 || setgid(otheruser::gid()) != 0 ||
            setuid(otheruser::uid()) != 0)
            return 255;
        int lock_file = open(LOCK.c_str(), O_RDONLY | O_CLOEXEC);
        const int lock_file_error = lock_file < 0 ? errno : 0;
        int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool holds_directory = dir >= 0 && flock(dir, LOCK_EX) == 0;
        child::send(report_fd, std::string(1, static_cast<char>(lock_file_error)) +
                                   (holds_directory ? "d" : "-"));
        wait_for_byte(release.fds[0]);
        return 0;
    });
    ASSERT_GT(attacker.pid, 0);
    release.close_end(0);
    char report[2] = {};
    ASSERT_TRUE(child::receive(attacker.report_fd, report, sizeof report));
    EXPECT_EQ(report[0], EACCES);
    EXPECT_EQ(report[1], 'd');

    const limited::Outcome outcome = within_seconds(set_old_default);

    release.close_end(1);
    EXPECT_EQ(child::finish(attacker), 0);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(jsontext::parse(scratch::read_store())["default-level"], 3);
}

// A holder of the lock that loaded the store before another writer asked for the lock saves its
// change first; the waiting writer then loads that change and keeps it.
TEST_F(WriterLockTest, WriterWaitsForTheHolderAndKeepsItsChange) {
    scratch::write_store(SMALL_STORE);
    child::Child holder = child::start([](int report_fd) {
        qelmtls::WriterLock lock(qelmtls::WriterLock::Mode::exclusive);
        Json::Value document = qelmtls::load_datastore();
        if (!lock.locked() || document.isNull() || !child::send(report_fd, "l")) return 1;
        usleep(300 * 1000);
        document["services"]["late"]["display-name"] = "Late";
        return qelmtls::save_datastore(document);
    });
    ASSERT_GT(holder.pid, 0);
    char locked = 0;
    ASSERT_TRUE(child::receive(holder.report_fd, &locked, 1));

    const limited::Outcome outcome = within_seconds(set_old_default);

    EXPECT_EQ(child::finish(holder), 0);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.result, 0);
    const Json::Value stored = jsontext::parse(scratch::read_store());
    EXPECT_EQ(stored["default-level"], 3);
    EXPECT_EQ(stored["services"]["late"]["display-name"], "Late");
}

TEST_F(WriterLockTest, WriterGivesUpWhenTheLockStaysTaken) {
    scratch::write_store(SMALL_STORE);
    const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);
    int held = open(LOCK.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    qelmtls::set_writer_lock_wait_for_tests(std::chrono::milliseconds(200));

    const int result = set_old_default();

    qelmtls::set_writer_lock_wait_for_tests(qelmtls::WRITER_LOCK_WAIT);
    close(held);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(filetree::unchanged(before, filetree::take(qelmtls::PATH_PREFIX)));
    EXPECT_TRUE(testlog::exactly(
        testlog::lines(),
        {testlog::lock("Lock data store timed out after 0.2 seconds: " + LOCK)}));
}

// A service whose template renders, as a join leaves it.
void lay_out_rendered_service(const std::string& service) {
    const std::string template_path = std::string(qelmtls::PATH_PREFIX) + "/" + service + ".mustache";
    scratch::write_file(template_path, "ssl on;\n");
    scratch::write_file(scratch::descriptor_path(service),
                        R"({"service": ")" + service + R"(", "display-name": "S", "mustache-path": ")" +
                            template_path + R"("})");
}

int render() { return qelmtls::APIProvider().render_service_template(); }

// A leave holds the lock from its save to the removal of the service's files: a render that ran
// in between would write the rendered file of a service that has left.
TEST_F(WriterLockTest, RenderWaitsForALeaveAndRendersNothingForTheServiceThatLeft) {
    scratch::write_store(SMALL_STORE);
    lay_out_rendered_service("web");
    child::Child leaver = child::start([](int report_fd) {
        qelmtls::WriterLock lock(qelmtls::WriterLock::Mode::exclusive);
        Json::Value document = qelmtls::load_datastore();
        if (!lock.locked() || document.isNull() || !child::send(report_fd, "l")) return 1;
        usleep(300 * 1000);
        document["services"].removeMember("web");
        if (qelmtls::save_datastore(document) != 0) return 1;
        unlink(scratch::descriptor_path("web").c_str());
        return 0;
    });
    ASSERT_GT(leaver.pid, 0);
    char locked = 0;
    ASSERT_TRUE(child::receive(leaver.report_fd, &locked, 1));

    const limited::Outcome outcome = within_seconds(render);

    EXPECT_EQ(child::finish(leaver), 0);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_FALSE(scratch::exists(scratch::rendered_path("web")));
    EXPECT_TRUE(testlog::exactly(outcome.lines, {}));
}

TEST_F(WriterLockTest, RenderThatCannotTakeTheLockInTimeRendersNothing) {
    scratch::write_store(SMALL_STORE);
    lay_out_rendered_service("web");
    int held = open(LOCK.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    qelmtls::set_writer_lock_wait_for_tests(std::chrono::milliseconds(200));

    const int result = render();
    const std::vector<testlog::Line> render_lines = testlog::lines();
    testlog::clear();
    std::string text;
    qelmtls::RenderOutcome outcome;
    const int text_result = qelmtls::APIProvider().render_service_text("web", text, outcome);

    qelmtls::set_writer_lock_wait_for_tests(qelmtls::WRITER_LOCK_WAIT);
    close(held);
    EXPECT_EQ(result, -1);  // nothing rendered is a failure, not a success
    EXPECT_FALSE(scratch::exists(scratch::rendered_path("web")));
    const testlog::Expected timed_out =
        testlog::lock("Lock data store timed out after 0.2 seconds: " + LOCK);
    EXPECT_TRUE(testlog::exactly(render_lines, {timed_out}));
    // One service's text waits the same way, and says so.
    EXPECT_EQ(text_result, -1);
    EXPECT_EQ(outcome.reason, qelmtls::RenderReason::store_locked);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(testlog::exactly(testlog::lines(), {timed_out}));
}

// A user who may not open the lock file renders as before, whoever holds the lock.
TEST_F(WriterLockTest, CallerThatMayNotOpenTheLockRendersWithoutIt) {
    QELMTLS_NEEDS_OTHER_USER();
    scratch::write_store(SMALL_STORE);
    lay_out_rendered_service("web");
    int held = open(LOCK.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    const int status = otheruser::run_as_nobody([] {
        alarm(10);
        // The config directory is root's: the render is tried, and its write refused.
        const std::vector<std::string> expected{"Failed to update " +
                                                scratch::rendered_path("web")};
        return render() == 0 && testlog::texts() == expected ? 0 : 1;
    });

    close(held);
    EXPECT_EQ(status, 0);
}

}  // namespace
