/*
 * Clears and rebuilds the library's directory tree under the test prefix, and reads and writes
 * files in it. The fixture does this before each test, so no test sees another's files or log
 * lines. Errors while removing or creating directories are dropped here, and show only when a
 * later step needs the path.
 */
#include "support/scratch_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <qelmtls/paths.hpp>

#include "support/test_log.hpp"
#include "writer_lock.hpp"

namespace fs = std::filesystem;

namespace scratch {

void remove_tree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

void make_dirs(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
}

void reset() {
    // The size counts the closing NUL, so an empty prefix has size 1 and does not compile. With
    // one, the directories below would be the host's real ones.
    static_assert(sizeof(qelmtls::PATH_PREFIX) > 1, "tests need a scratch root prefix");
    remove_tree(qelmtls::PATH_PREFIX);
    make_dirs(qelmtls::DATASTORE_DIR);
    make_dirs(qelmtls::SERVICES_DIR);
    make_dirs(qelmtls::CONFIG_DIR);
    make_dirs(qelmtls::SYSTEM_RELOADER_DIR);
    make_dirs(qelmtls::LOCAL_RELOADER_DIR);
    make_dirs(qelmtls::DHPARAM_DIR);
    // As on a host where a writer has run: the lock file, once made, stays.
    write_file(qelmtls::writer_lock_path(), "");
    chmod(qelmtls::writer_lock_path().c_str(), 0600);
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool is_symlink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_target(const std::string& path) {
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    // readlink adds no NUL, so the length has to come from its result.
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

void make_link(const std::string& target, const std::string& path) {
    EXPECT_EQ(0, symlink(target.c_str(), path.c_str())) << "cannot link " << path << " to " << target;
}

void write_store(const std::string& json_text) { write_file(qelmtls::DATASTORE_PATH, json_text); }

std::string read_store() { return read_file(qelmtls::DATASTORE_PATH); }

void write_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    // A newly written file has no execute bit, so the mode is set afterwards.
    chmod(path.c_str(), 0755);
}

}  // namespace scratch

void ScratchTest::SetUp() {
    scratch::reset();
    // Cleared last, so lines logged before the test body starts do not count.
    testlog::clear();
}
