/*
 * Lets tests run code as the unprivileged nobody user and set up files which that user owns. The
 * switch of user cannot be undone, so it happens in a forked child while the test process keeps
 * its rights. Before such a run, a probe child checks that nobody can search every directory down
 * to the scratch root, since otherwise a refusal would come from the path and not from the code
 * under test.
 */
#include "support/other_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <qelmtls/paths.hpp>

#include "support/child_process.hpp"
#include "support/scratch_root.hpp"

namespace otheruser {
namespace {

// Looked up once and copied, because getpwnam reuses its storage. The copy's string pointers still
// refer to that storage, so only the numeric ids are used here. Without such a user, both ids are
// 65534.
const struct passwd& nobody() {
    static const struct passwd entry = [] {
        const struct passwd* found = getpwnam("nobody");
        struct passwd copy {};
        if (found != nullptr) copy = *found;
        else copy.pw_uid = copy.pw_gid = 65534;
        return copy;
    }();
    return entry;
}

bool become_nobody() {
    // The order matters: groups and group id go first, because after setuid the process no longer
    // has the right to change them.
    if (setgroups(0, nullptr) != 0 || setgid(nobody().pw_gid) != 0 || setuid(nobody().pw_uid) != 0)
        return false;
    return setuid(0) != 0;  // still root: an attack would prove nothing
}

// The directories from "/" down to path, each as the whole path to it.
std::vector<std::string> directories_down_to(const std::string& path) {
    std::vector<std::string> directories{"/"};
    // "/tmp/a" gives "/", "/tmp" and "/tmp/a": each round cuts at the next slash, and the last
    // one, finding none, takes the whole path.
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string directory = path.substr(0, slash);
        if (!directory.empty() && directory != "/") directories.push_back(directory);
        if (slash == std::string::npos) break;
    }
    return directories;
}

// Run by a child that has become nobody: "" when it can search every directory down to the root,
// else the first one it cannot, with the reason.
std::string first_unsearchable_directory() {
    for (const std::string& directory : directories_down_to(qelmtls::PATH_PREFIX)) {
        if (access(directory.c_str(), X_OK) == 0) continue;
        // Saved at once, since the stat below may overwrite errno.
        const int error = errno;
        struct stat st {};
        // Each group of three bits becomes one digit: mode 0750 gives 7, 5 and 0.
        const std::string mode = stat(directory.c_str(), &st) == 0
                                     ? " (mode 0" + std::to_string((st.st_mode >> 6) & 7) +
                                           std::to_string((st.st_mode >> 3) & 7) +
                                           std::to_string(st.st_mode & 7) + ")"
                                     : std::string();
        return directory + mode + ": " + std::strerror(error);
    }
    return "";
}

// The probe's exit status tells whether it could switch user and report; the text it sends is the
// directory that stopped it. Empty text means there is nothing to report.
std::string reason_nobody_cannot_reach() {
    child::Child probe = child::start([](int report_fd) {
        if (!become_nobody()) return 1;
        return child::send(report_fd, first_unsearchable_directory()) ? 0 : 1;
    });
    if (probe.pid <= 0) return "";
    const std::string unsearchable = child::receive_all(probe.report_fd);
    // A child that could not become nobody leaves the tests to fail as they would have.
    if (child::finish(probe) != 0 || unsearchable.empty()) return "";
    return "the nobody user cannot reach the scratch root " + std::string(qelmtls::PATH_PREFIX) +
           ", so a test acting as nobody would prove nothing: " + unsearchable +
           ". Configure with a QELMTLS_PATH_PREFIX every user can reach, as scripts/test does "
           "(a directory of mode 0755 under /tmp).";
}

}  // namespace

uid_t uid() { return nobody().pw_uid; }
gid_t gid() { return nobody().pw_gid; }

std::string unreachable_reason() {
    // Made on each call, in case a test has removed the root, whereas the probe below runs once
    // and its answer is kept.
    scratch::make_dirs(qelmtls::PATH_PREFIX);
    static const std::string reason = reason_nobody_cannot_reach();
    return reason;
}

bool reach_required() {
    const char* required = std::getenv("QELMTLS_TEST_REQUIRE_OTHER_USER");
    return required != nullptr && std::strcmp(required, "1") == 0;
}

int run_as_nobody(const std::function<int()>& attack) {
    const std::string unreachable = unreachable_reason();
    // Records a failure without returning, so the call below still runs.
    if (!unreachable.empty()) ADD_FAILURE() << unreachable;
    // 255 means the child could not become nobody, so the call itself should return some other
    // value.
    child::Child attacker = child::start([&](int) { return become_nobody() ? attack() : 255; });
    return child::finish(attacker);
}

std::string owned_directory() {
    const std::string directory = std::string(qelmtls::PATH_PREFIX) + "/nobody-owns";
    scratch::make_dirs(directory);
    // A failed chown is only printed; the directory is returned all the same.
    if (chown(directory.c_str(), uid(), gid()) != 0) std::perror("chown");
    return directory;
}

void link_into_owned_directory(const std::string& path) {
    // Only the last part of the path is kept: "/x/store" moves to "nobody-owns/store" under the
    // scratch root.
    const std::string moved = owned_directory() + "/" + path.substr(path.rfind('/') + 1);
    // If the rename fails, as when there is no file yet, an empty file takes its place so that the
    // link has a target.
    if (rename(path.c_str(), moved.c_str()) != 0) scratch::write_file(moved, "");
    if (symlink(moved.c_str(), path.c_str()) != 0) std::perror("symlink");
}

}  // namespace otheruser
