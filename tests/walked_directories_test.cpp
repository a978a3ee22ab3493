// The trust rule's walks while the directories they pass are held for the run: each verdict is the
// one a walk without them gives, a held directory that stops passing is refused at its next use,
// and the held descriptors stay few and are all closed at the end.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <qelmtls/paths.hpp>

#include "support/other_user.hpp"
#include "support/scratch_root.hpp"
#include "trusted_file.hpp"
#include "walked_directories.hpp"

namespace {

const std::string BASE = std::string(qelmtls::PATH_PREFIX) + "/walked";

struct Verdict {
    bool trusted;
    QELM::TrustFailure why;
};

Verdict check(const std::string& path) {
    Verdict verdict{false, {}};
    verdict.trusted = QELM::CheckTrustedFile(path, verdict.why);
    return verdict;
}

void expect_same(const Verdict& held, const Verdict& fresh, const std::string& when) {
    EXPECT_EQ(held.trusted, fresh.trusted) << when;
    EXPECT_EQ(held.why.reason, fresh.why.reason) << when;
    EXPECT_EQ(held.why.path, fresh.why.path) << when;
    EXPECT_EQ(held.why.owner, fresh.why.owner) << when;
    EXPECT_EQ(held.why.error, fresh.why.error) << when;
}

int open_descriptors() {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    while (readdir(fds) != nullptr) ++count;
    closedir(fds);
    return count;
}

// A tree under BASE laid out for one case, and the path whose verdict is compared. Every case also
// has BASE/shared/deep/ok, trusted, walked first, so that the case's own walk starts from what that
// walk left held.
struct WalkCase {
    const char* name;
    std::function<std::string()> lay_out;
    bool trusted;
};

// GoogleTest would otherwise print a case as its bytes, padding included, which valgrind reports as
// uninitialised reads, and a forked child of a later test inherits that count in its exit status.
void PrintTo(const WalkCase& c, std::ostream* out) { *out << c.name; }

// A small file at path, its directories made as needed.
void put(const std::string& path, const std::string& text) {
    scratch::make_dirs(path.substr(0, path.rfind('/')));
    scratch::write_file(path, text);
}

void chmod_or_fail(const std::string& path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

const WalkCase WALK_CASES[] = {
    {"a file beside the one walked first",
     [] {
         put(BASE + "/shared/deep/other", "x");
         return BASE + "/shared/deep/other";
     },
     true},
    {"an absolute link into another tree",
     [] {
         put(BASE + "/elsewhere/program", "x");
         scratch::make_link(BASE + "/elsewhere/program", BASE + "/shared/deep/link");
         return BASE + "/shared/deep/link";
     },
     true},
    {"a relative link that climbs with ..",
     [] {
         put(BASE + "/shared/up", "x");
         scratch::make_link("../up", BASE + "/shared/deep/climb");
         return BASE + "/shared/deep/climb";
     },
     true},
    {"a path through .. and .",
     [] { return BASE + "/shared/./deep/../deep/ok"; }, true},
    {"a group-writable directory below a held one",
     [] {
         put(BASE + "/shared/deep/open/file", "x");
         chmod(std::string(BASE + "/shared/deep/open").c_str(), 0775);
         return BASE + "/shared/deep/open/file";
     },
     false},
    {"a link into a group-writable directory",
     [] {
         put(BASE + "/loose/program", "x");
         chmod(std::string(BASE + "/loose").c_str(), 0770);
         scratch::make_link(BASE + "/loose/program", BASE + "/shared/deep/loose-link");
         return BASE + "/shared/deep/loose-link";
     },
     false},
    {"a directory another user owns",
     [] {
         const std::string theirs = otheruser::owned_directory();
         put(theirs + "/program", "x");
         scratch::make_link(theirs + "/program", BASE + "/shared/deep/theirs");
         return BASE + "/shared/deep/theirs";
     },
     false},
    {"a missing file in a held directory",
     [] { return BASE + "/shared/deep/missing"; }, false},
    {"a directory where a file is asked for",
     [] {
         scratch::make_dirs(BASE + "/shared/deep/sub");
         return BASE + "/shared/deep/sub";
     },
     false},
    {"a held directory named as a file's directory",
     [] { return BASE + "/shared/deep/ok/x"; }, false},
};

class WalkedDirectoriesTest : public ScratchTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkedDirectoriesTest, VerdictIsTheOneOfAWalkWithoutHeldDirectories) {
    put(BASE + "/shared/deep/ok", "x");
    const std::string path = GetParam().lay_out();
    const Verdict fresh = check(path);
    EXPECT_EQ(fresh.trusted, GetParam().trusted) << fresh.why.path;
    const QELM::WalkedDirectories walked;
    ASSERT_TRUE(check(BASE + "/shared/deep/ok").trusted);
    // The first walk of the path may hold more; the second starts from all of it.
    expect_same(check(path), fresh, "first walk");
    expect_same(check(path), fresh, "second walk");
    ASSERT_TRUE(check(BASE + "/shared/deep/ok").trusted);
}

INSTANTIATE_TEST_SUITE_P(Trees, WalkedDirectoriesTest, ::testing::ValuesIn(WALK_CASES),
                         [](const ::testing::TestParamInfo<WalkCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

using HeldDirectoryTest = ScratchTest;

// What a held directory is, is read again at each use: a mode or an owner changed since the walk
// that held it refuses the next walk, and the one changed back passes again.
TEST_F(HeldDirectoryTest, ChangedSinceItWasHeldIsSeenAtTheNextWalk) {
    const std::string directory = BASE + "/a/b";
    put(directory + "/file", "x");
    put(directory + "/c/file", "x");
    const QELM::WalkedDirectories walked;
    ASSERT_TRUE(check(directory + "/file").trusted);
    ASSERT_TRUE(check(directory + "/c/file").trusted);

    chmod_or_fail(directory, 0777);
    for (const std::string& path : {directory + "/file", directory + "/c/file"}) {
        const Verdict verdict = check(path);
        EXPECT_FALSE(verdict.trusted) << path;
        EXPECT_EQ(verdict.why.reason, QELM::TrustFailure::Reason::writable) << path;
        EXPECT_EQ(verdict.why.path, directory) << path;
    }
    chmod_or_fail(directory, 0755);
    EXPECT_TRUE(check(directory + "/c/file").trusted);

    ASSERT_EQ(chown(directory.c_str(), otheruser::uid(), otheruser::gid()), 0);
    const Verdict owned = check(directory + "/c/file");
    EXPECT_FALSE(owned.trusted);
    EXPECT_EQ(owned.why.reason, QELM::TrustFailure::Reason::not_owned);
    EXPECT_EQ(owned.why.path, directory);
    EXPECT_EQ(owned.why.owner, otheruser::uid());
}

// A host with more directories than are held is walked as well as one with few, and every
// descriptor held is closed with the run.
TEST_F(HeldDirectoryTest, AtMostTheBoundIsHeldAndAllAreClosedAfterTheRun) {
    const int directories = static_cast<int>(QELM::WalkedDirectories::MAX_HELD) + 40;
    for (int i = 0; i < directories; ++i)
        put(BASE + "/many/d" + std::to_string(i) + "/file", "x");
    const int before = open_descriptors();
    ASSERT_GT(before, 0);
    {
        const QELM::WalkedDirectories walked;
        for (int i = 0; i < directories; ++i)
            ASSERT_TRUE(check(BASE + "/many/d" + std::to_string(i) + "/file").trusted) << i;
        EXPECT_LE(open_descriptors(), before + static_cast<int>(QELM::WalkedDirectories::MAX_HELD));
        for (int i = directories - 1; i >= 0; --i)
            ASSERT_TRUE(check(BASE + "/many/d" + std::to_string(i) + "/file").trusted) << i;
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
