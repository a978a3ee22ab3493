// A scratch root under QELMTLS_PATH_PREFIX, rebuilt empty for every test.
#ifndef QELMTLS_TEST_SCRATCH_ROOT_HPP
#define QELMTLS_TEST_SCRATCH_ROOT_HPP

#include <string>

#include <gtest/gtest.h>

#include <qelmtls/paths.hpp>

namespace scratch {

// Removes the whole root and creates the library's directories again, with the writers' lock file
// but without a data store.
void reset();
// Removes a file, link or whole directory tree; a missing path is fine.
void remove_tree(const std::string& path);
void make_dirs(const std::string& path);

void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);  // "" when missing
bool exists(const std::string& path);            // lstat: links count, dangling ones too
bool is_symlink(const std::string& path);
std::string link_target(const std::string& path);  // "" when not a link
// Creates the symbolic link path -> target; a link that cannot be made fails the test.
void make_link(const std::string& target, const std::string& path);

void write_store(const std::string& json_text);
std::string read_store();

// Paths of a service's three files, as the library forms them.
using qelmtls::descriptor_path;
using qelmtls::reloader_link_path;
inline std::string rendered_path(const std::string& service) {
    return qelmtls::rendered_config_path(service);
}

// Writes a small executable shell script.
void write_script(const std::string& path, const std::string& body);

}  // namespace scratch

// Base fixture: a fresh scratch root and an empty captured log for every test.
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override;
};

#endif
