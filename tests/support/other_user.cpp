#include "support/other_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include <qelmtls/paths.hpp>

#include "support/child_process.hpp"
#include "support/scratch_root.hpp"

namespace otheruser {
namespace {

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

}  // namespace

uid_t uid() { return nobody().pw_uid; }
gid_t gid() { return nobody().pw_gid; }

int run_as_nobody(const std::function<int()>& attack) {
    child::Child attacker = child::start([&](int) {
        if (setgroups(0, nullptr) != 0 || setgid(gid()) != 0 || setuid(uid()) != 0) return 255;
        if (setuid(0) == 0) return 255;  // still root: the attack would prove nothing
        return attack();
    });
    return child::finish(attacker);
}

std::string owned_directory() {
    const std::string directory = std::string(qelmtls::PATH_PREFIX) + "/nobody-owns";
    scratch::make_dirs(directory);
    if (chown(directory.c_str(), uid(), gid()) != 0) std::perror("chown");
    return directory;
}

void link_into_owned_directory(const std::string& path) {
    const std::string moved = owned_directory() + "/" + path.substr(path.rfind('/') + 1);
    if (rename(path.c_str(), moved.c_str()) != 0) scratch::write_file(moved, "");
    if (symlink(moved.c_str(), path.c_str()) != 0) std::perror("symlink");
}

}  // namespace otheruser
