/*
 * Checks what VORNExec returns, which errno it leaves, and what of the caller's arguments,
 * environment, descriptors and signal state reaches the program. The tests write small shell
 * scripts into a directory under the scratch root, run them, and read back the status or the files
 * they wrote. Tests that change the environment, umask or signal handling undo it afterwards, as
 * this state belongs to the whole process.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/paths.hpp>

#include "process_runner.hpp"
#include "support/scratch_root.hpp"

namespace {

class PlatformExec : public ScratchTest {
protected:
    // The base set-up goes first, so that the directory is made after whatever it does to the
    // scratch root.
    void SetUp() override {
        ScratchTest::SetUp();
        scratch::make_dirs(dir_);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Writes an executable shell script and runs it with the given arguments, its output to "out".
    int run_script(const std::string& body, const std::vector<const char*>& args = {}) {
        // Each call overwrites the same script, but "out" is appended to, so after several runs in
        // one test it holds the output of them all.
        scratch::write_script(path("script"), body);
        std::vector<const char*> argv(args);
        // The array must end in a null pointer. It starts with the first real argument, since
        // VORNExec supplies argv[0] itself.
        argv.push_back(nullptr);
        return VORNExec(path("script").c_str(), argv.data(), nullptr, path("out").c_str(), nullptr);
    }

    const std::string dir_ = std::string(qelmtls::PATH_PREFIX) + "/platform-tests/exec";
};

// SIGTERM is 15 and SIGKILL 9, so the last two cases expect 143 and 137.
TEST_F(PlatformExec, GivesTheExitCodeOr128PlusTheSignalAndKeepsErrno) {
    const struct {
        const char* body;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // An unrelated value set beforehand; finding it again shows that a program which did start
        // leaves errno alone, whatever its exit code.
        errno = EDOM;
        EXPECT_EQ(c.status, run_script(c.body));
        EXPECT_EQ(EDOM, errno);
    }
}

TEST_F(PlatformExec, ProgramThatCannotStartGivesMinusOneAndErrno) {
    scratch::make_dirs(path("a-directory"));
    scratch::write_file(path("not-executable"), "#!/bin/sh\nexit 0\n");
    chmod(path("not-executable").c_str(), 0644);
    // No "#!" line: posix_spawn does not fall back to running it with /bin/sh.
    scratch::write_file(path("no-interpreter-line"), "exit 0\n");
    chmod(path("no-interpreter-line").c_str(), 0755);
    // The script itself exists and is executable; the ENOENT is about the interpreter it names.
    scratch::write_file(path("missing-interpreter"), "#!/nonexistent/sh\nexit 0\n");
    chmod(path("missing-interpreter").c_str(), 0755);
    scratch::write_script(path("fine"), "exit 0");
    const struct {
        std::string program;
        // Empty means that a null pointer is passed and output is not redirected. The last case
        // fails on this path, not on the program.
        std::string output;
        int error;
    } cases[] = {
        {path("missing"), "", ENOENT},
        {path("a-directory"), "", EACCES},
        {path("not-executable"), "", EACCES},
        {path("no-interpreter-line"), "", ENOEXEC},
        {path("missing-interpreter"), "", ENOENT},
        {path("fine"), path("missing-dir/out"), ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " > " + c.output);
        // Cleared for each case, so that a value left by the one before cannot pass for this
        // one's.
        errno = 0;
        EXPECT_EQ(-1, VORNExec(c.program.c_str(), nullptr, nullptr,
                               c.output.empty() ? nullptr : c.output.c_str(), nullptr));
        EXPECT_EQ(c.error, errno);
    }
}

TEST_F(PlatformExec, ArgumentsReachTheProgramUntouchedByAnyShell) {
    // printf repeats its format for each argument, so the brackets show that the blank does not
    // split a word, "$HOME;*" is not expanded, and the empty argument survives.
    EXPECT_EQ(0, run_script("printf '[%s]' \"$@\"", {"two words", "$HOME;*", ""}));
    EXPECT_EQ("[two words][$HOME;*][]", scratch::read_file(path("out")));

    // With -c and no further operand, $0 is the shell's own argv[0], which shows that it is the
    // program path. The script writes to the file named in OUT because no output file is given.
    const char* const args[] = {"-c", "printf '%s' \"$0\" > \"$OUT\"", nullptr};
    const std::string out = "OUT=" + path("argv0");
    const char* const env[] = {out.c_str(), nullptr};
    EXPECT_EQ(0, VORNExec("/bin/sh", args, env, nullptr, nullptr));
    EXPECT_EQ("/bin/sh", scratch::read_file(path("argv0")));
}

// A given environment is complete, so the inherited variable is gone and the script prints
// "unset"; a null pointer passes on the caller's own.
TEST_F(PlatformExec, GivenEnvironmentReplacesTheCallers) {
    ASSERT_EQ(0, setenv("QELM_EXEC_TEST", "inherited", 1));
    scratch::write_script(path("script"),
                          "printf '%s|%s' \"$GREETING\" \"${QELM_EXEC_TEST-unset}\"");
    const char* const env[] = {"GREETING=hello world", nullptr};
    EXPECT_EQ(0, VORNExec(path("script").c_str(), nullptr, env, path("given").c_str(), nullptr));
    EXPECT_EQ(
        0, VORNExec(path("script").c_str(), nullptr, nullptr, path("inherited").c_str(), nullptr));
    unsetenv("QELM_EXEC_TEST");
    EXPECT_EQ("hello world|unset", scratch::read_file(path("given")));
    EXPECT_EQ("|inherited", scratch::read_file(path("inherited")));
}

TEST_F(PlatformExec, OutputIsAppendedToTheGivenFiles) {
    scratch::write_file(path("out"), "old out\n");
    scratch::write_script(path("script"), "echo out; echo err >&2");
    // Fixed so that the mode expected of the newly created file does not depend on the umask the
    // tests are run with.
    const mode_t mask = umask(022);
    EXPECT_EQ(0, VORNExec(path("script").c_str(), nullptr, nullptr, path("out").c_str(),
                          path("err").c_str()));
    umask(mask);
    EXPECT_EQ("old out\nout\n", scratch::read_file(path("out")));
    EXPECT_EQ("err\n", scratch::read_file(path("err")));
    struct stat st {};
    ASSERT_EQ(0, stat(path("err").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
}

TEST_F(PlatformExec, ProgramDoesNotInheritTheCallersDescriptors) {
    int fd = open(path("held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_LE(0, fd);
    ASSERT_EQ(0, fcntl(fd, F_SETFD, 0));  // as a caller that forgot close-on-exec
    const std::string number = std::to_string(fd);
    // The check of descriptor 1 is a control: without it, an unreadable /proc would look like a
    // descriptor that was properly closed.
    int status =
        run_script("[ -e /proc/$$/fd/1 ] || exit 2\n[ -e /proc/$$/fd/$1 ] && exit 1\nexit 0",
                   {number.c_str()});
    close(fd);
    EXPECT_EQ(0, status) << "1: descriptor " << fd << " reached the program; 2: no stdout";
}

// Ignored signals and the signal mask both survive exec. If either were passed on, the script
// would outlive its own SIGTERM and return 0 instead of 143.
TEST_F(PlatformExec, ProgramStartsWithDefaultSignalHandling) {
    sigset_t term, old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    struct sigaction ignore {
    }, old_action{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, sigaction(SIGTERM, &ignore, &old_action));
    EXPECT_EQ(128 + SIGTERM, run_script("kill -TERM $$\nexit 0"))
        << "SIGTERM ignored by the caller";
    // Restored before the second half, so that blocking is tested on its own.
    ASSERT_EQ(0, sigaction(SIGTERM, &old_action, nullptr));

    ASSERT_EQ(0, sigprocmask(SIG_BLOCK, &term, &old_mask));
    EXPECT_EQ(128 + SIGTERM, run_script("kill -TERM $$\nexit 0"))
        << "SIGTERM blocked by the caller";
    ASSERT_EQ(0, sigprocmask(SIG_SETMASK, &old_mask, nullptr));
}

}  // namespace
