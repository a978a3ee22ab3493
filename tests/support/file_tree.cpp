/*
 * Takes snapshots of a directory tree as text and compares them. Each path maps to a description
 * of its type, with permissions and contents for files and the target for links, so comparing two
 * strings finds any of these changes. Owners and times are not part of it.
 */
#include "support/file_tree.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "support/scratch_root.hpp"

namespace fs = std::filesystem;

namespace filetree {
namespace {

std::string describe(const std::string& path) {
    struct stat st {};
    // lstat describes a link itself, so a dangling one is not "missing".
    if (lstat(path.c_str(), &st) != 0) return "missing";
    if (S_ISDIR(st.st_mode)) return "dir";
    if (S_ISLNK(st.st_mode)) return "link: " + scratch::link_target(path);
    // The mode is printed in decimal: 0644 appears as 420.
    if (S_ISREG(st.st_mode))
        return "file " + std::to_string(st.st_mode & 07777) + ": " + scratch::read_file(path);
    return "other";
}

}  // namespace

// The root itself gets no entry. An error ends the walk without a report, so a missing root gives
// an empty tree.
Tree take(const std::string& root) {
    Tree tree;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        tree[it->path().string()] = describe(it->path().string());
    return tree;
}

std::vector<std::string> removed(const Tree& before, const Tree& after) {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : before)
        if (after.count(path) == 0) paths.push_back(path);
    return paths;
}

// New paths count as changed too.
std::vector<std::string> changed(const Tree& before, const Tree& after) {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : after) {
        auto old = before.find(path);
        if (old == before.end() || old->second != entry) paths.push_back(path);
    }
    return paths;
}

::testing::AssertionResult unchanged(const Tree& before, const Tree& after) {
    if (before == after) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    for (const std::string& path : removed(before, after))
        failure << "gone: " << path << " (was " << before.at(path) << ")\n";
    for (const std::string& path : changed(before, after)) {
        auto old = before.find(path);
        failure << "now: " << path << " = " << after.at(path) << " (was "
                << (old == before.end() ? std::string("missing") : old->second) << ")\n";
    }
    return failure;
}

}  // namespace filetree
