// Running the reloaders of the system and local reloader directories.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/api_provider.hpp>
#include <qelmtls/paths.hpp>

#include "support/scratch_root.hpp"
#include "support/test_log.hpp"

namespace {

using qelmtls::LOCAL_RELOADER_DIR;
using qelmtls::SYSTEM_RELOADER_DIR;

using testlog::api;

// Keeps the log and the linked programs under the path prefix, outside both reloader directories,
// so that they are not listed as reloaders.
std::string in_scratch(const std::string& name) {
    return std::string(qelmtls::PATH_PREFIX) + "/" + name;
}

// Every reloader appends its label here, so the file shows which ran and in which order.
std::string run_log() { return in_scratch("runs.log"); }

std::string sys(const std::string& name) { return SYSTEM_RELOADER_DIR + name; }
std::string local(const std::string& name) { return LOCAL_RELOADER_DIR + name; }

// The label is written before the ending runs, so a reloader that fails or kills itself still
// shows in the run log. Appending gives one line per run, so a second run would show too.
void write_reloader(const std::string& path, const std::string& label, const std::string& ending) {
    scratch::write_script(path, "echo " + label + " >> " + run_log() + "\n" + ending);
}

// The program itself lies in bin and only the link is in the reloader directory. The ASSERT leaves
// just this helper when it fails; the calling test goes on.
void link_reloader(const std::string& link, const std::string& label, const std::string& ending) {
    scratch::make_dirs(in_scratch("bin"));
    const std::string program = in_scratch("bin/" + label);
    write_reloader(program, label, ending);
    ASSERT_EQ(symlink(program.c_str(), link.c_str()), 0);
}

int run_reloaders() { return qelmtls::APIProvider().execute_service_reloader(); }

using ReloadTest = ScratchTest;

TEST_F(ReloadTest, RunsSystemReloadersFirstAndReportsEachFailingOne) {
    // Written out of order: the run order comes from the listing, not from creation.
    link_reloader(local("web.conf"), "web", "exit 0");
    write_reloader(local("zz.conf"), "zz", "exit 255");
    // The script sends SIGTERM to its own shell. A death by signal is reported as 128 plus the
    // signal number, so 128 + 15 gives the 143 expected below.
    link_reloader(local("mail.conf"), "mail", "kill -TERM $$");
    write_reloader(sys("b-restart"), "b-restart", "exit 0");
    write_reloader(sys("a-flush"), "a-flush", "exit 3");

    // Failing reloaders do not change the result; they only leave a line each.
    EXPECT_EQ(run_reloaders(), 0);

    // Within a directory the order is by name, and all of the system directory comes before the
    // local one. a-flush fails first and the other four still run.
    EXPECT_EQ(scratch::read_file(run_log()), "a-flush\nb-restart\nmail\nweb\nzz\n");
    EXPECT_TRUE(testlog::exactly(
        testlog::lines(), {
                              api("Reload service return error code. [3]: " + sys("a-flush")),
                              api("Reload service return error code. [143]: " + local("mail.conf")),
                              api("Reload service return error code. [255]: " + local("zz.conf")),
                          }));
}

struct UnstartableCase {
    const char* name;
    // Puts something at the path that is listed as a reloader but cannot be executed.
    std::function<void(const std::string& path)> make;
    const char* error;  // "[errno][text]" of the line
};

const UnstartableCase unstartable_cases[] = {
    {"dangling link",
     [](const std::string& path) {
         // The link itself is listed, but executing follows it to a program that does not exist.
         EXPECT_EQ(symlink(in_scratch("bin/gone").c_str(), path.c_str()), 0);
     },
     "[2][No such file or directory]"},
    {"no execute bit",
     [](const std::string& path) {
         scratch::write_file(path, "#!/bin/sh\nexit 0\n");
         // Sets the mode outright. With no execute bit at all the kernel refuses even root, so the
         // case holds for any user running the tests.
         chmod(path.c_str(), 0644);
     },
     "[13][Permission denied]"},
    {"directory", [](const std::string& path) { scratch::make_dirs(path); },
     "[13][Permission denied]"},
    {"missing interpreter",
     [](const std::string& path) {
         // The file exists and is executable; the error is about the interpreter named in its
         // first line.
         scratch::write_file(path, "#!/no/such/shell\nexit 0\n");
         chmod(path.c_str(), 0755);
     },
     "[2][No such file or directory]"},
    {"text that is no program",
     [](const std::string& path) {
         // With neither a "#!" line nor a binary format the kernel refuses the file. execvp would
         // hand such a text to a shell instead, so the expected error also shows that this does
         // not happen.
         scratch::write_file(path, "restart web\n");
         chmod(path.c_str(), 0755);
     },
     "[8][Exec format error]"},
};

TEST_F(ReloadTest, ProgramThatCannotStartIsReportedAndTheNextStillRuns) {
    for (const UnstartableCase& c : unstartable_cases) {
        SCOPED_TRACE(c.name);
        scratch::reset();
        testlog::clear();
        c.make(local("a-broken.conf"));
        // Sorts after a-broken.conf, so its line in the run log shows that the run went on after
        // the failure.
        write_reloader(local("b-good.conf"), "b-good", "exit 0");

        EXPECT_EQ(run_reloaders(), 0);

        EXPECT_EQ(scratch::read_file(run_log()), "b-good\n");
        EXPECT_TRUE(testlog::exactly(testlog::lines(),
                                       {api(std::string("VORNExec failed. ") + c.error + ": " +
                                            local("a-broken.conf"))}));
    }
}

struct UnlistableCase {
    const char* name;
    std::function<void()> break_directory;
    std::string directory;  // the one named in the line
};

TEST_F(ReloadTest, DirectoryThatCannotBeListedRunsNoReloaderAtAll) {
    const UnlistableCase cases[] = {
        {"system directory missing", [] { scratch::remove_tree(SYSTEM_RELOADER_DIR); },
         SYSTEM_RELOADER_DIR},
        {"local directory missing", [] { scratch::remove_tree(LOCAL_RELOADER_DIR); },
         LOCAL_RELOADER_DIR},
        {"system directory is a file",
         [] {
             // The constant ends in a slash, and a path with one cannot name a regular file. The
             // slash is cut off before the directory is replaced by an empty file.
             std::string directory = SYSTEM_RELOADER_DIR;
             directory.pop_back();
             scratch::remove_tree(directory);
             scratch::write_file(directory, "");
         },
         SYSTEM_RELOADER_DIR},
    };
    for (const UnlistableCase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch::reset();
        testlog::clear();
        // Each directory holds a working reloader. With the local directory missing, the system
        // one must not run either, so both directories have to be listed before the first program
        // is started.
        write_reloader(sys("restart"), "sys-restart", "exit 0");
        write_reloader(local("web.conf"), "web", "exit 0");
        c.break_directory();

        EXPECT_EQ(run_reloaders(), -1);

        // The first reloader to run would create the log, so its absence means that none did.
        EXPECT_FALSE(scratch::exists(run_log()));
        EXPECT_TRUE(
            testlog::exactly(testlog::lines(), {api("Fail to list dir " + c.directory)}));
    }
}

// Directories that exist but are empty are a success, unlike missing ones, which give -1.
TEST_F(ReloadTest, EmptyDirectoriesRunNothingAndLogNothing) {
    EXPECT_EQ(run_reloaders(), 0);
    EXPECT_TRUE(testlog::exactly(testlog::lines(), {}));
}

}  // namespace
