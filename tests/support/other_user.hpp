// Another local user on the host: the tests run as root, and an attack is made by a forked child
// that has become "nobody". The parent then checks that nothing changed.
#ifndef QELMTLS_TEST_OTHER_USER_HPP
#define QELMTLS_TEST_OTHER_USER_HPP

#include <sys/types.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace otheruser {

uid_t uid();
gid_t gid();

// Runs attack in a child that has dropped every privilege to the nobody user. Its result, or
// 128 + a signal, or 255 when the child could not become nobody.
int run_as_nobody(const std::function<int()>& attack);

// "" when nobody can reach the scratch root; otherwise the sentence that says why not, naming the
// first directory on the way that other users may not search (a home directory of mode 0700 that
// holds the build, say). Asked once, of a child that has become nobody.
std::string unreachable_reason();
// True when QELMTLS_TEST_REQUIRE_OTHER_USER=1: a scratch root nobody cannot reach is then a
// failure, as in scripts/test, which makes one every user can reach, rather than a skip.
bool reach_required();

// A directory under the scratch root that nobody owns, created when missing.
std::string owned_directory();

// Puts the file at path (an empty one when there is none) into owned_directory() and leaves a
// link to it at path: readers still reach it, and nobody decides what a write through the link
// replaces.
void link_into_owned_directory(const std::string& path);

}  // namespace otheruser

// At the start of a test whose child acts as nobody in the scratch root: a root nobody cannot reach
// would make the attack fail for that reason alone, and the test prove nothing.
#define QELMTLS_NEEDS_OTHER_USER()                                                \
    do {                                                                          \
        const std::string otheruser_unreachable = otheruser::unreachable_reason(); \
        if (!otheruser_unreachable.empty()) {                                     \
            if (otheruser::reach_required()) FAIL() << otheruser_unreachable;     \
            GTEST_SKIP() << otheruser_unreachable;                                \
        }                                                                         \
    } while (false)

#endif
