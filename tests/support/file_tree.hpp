// Everything under a directory, as a value that two moments can be compared by.
#ifndef QELMTLS_TEST_FILE_TREE_HPP
#define QELMTLS_TEST_FILE_TREE_HPP

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace filetree {

// Full path -> "dir", "file <mode>: <bytes>", "link: <target>" or "other", for every entry below
// root (root itself left out).
using Tree = std::map<std::string, std::string>;

Tree take(const std::string& root);
// Paths of before that after no longer has, in path order.
std::vector<std::string> removed(const Tree& before, const Tree& after);
// Paths that after has new or with another entry than before, in path order.
std::vector<std::string> changed(const Tree& before, const Tree& after);
// Success when after equals before; else names each path that went, came or changed.
::testing::AssertionResult unchanged(const Tree& before, const Tree& after);

}  // namespace filetree

#endif
