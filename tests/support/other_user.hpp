// Another local user on the host: the tests run as root, and an attack is made by a forked child
// that has become "nobody". The parent then checks that nothing changed.
#ifndef QELMTLS_TEST_OTHER_USER_HPP
#define QELMTLS_TEST_OTHER_USER_HPP

#include <sys/types.h>

#include <functional>
#include <string>

namespace otheruser {

uid_t uid();
gid_t gid();

// Runs attack in a child that has dropped every privilege to the nobody user. Its result, or
// 128 + a signal, or 255 when the child could not become nobody.
int run_as_nobody(const std::function<int()>& attack);

// A directory under the scratch root that nobody owns, created when missing.
std::string owned_directory();

// Puts the file at path (an empty one when there is none) into owned_directory() and leaves a
// link to it at path: readers still reach it, and nobody decides what a write through the link
// replaces.
void link_into_owned_directory(const std::string& path);

}  // namespace otheruser

#endif
