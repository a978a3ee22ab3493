#include "support/fuzz_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <qelmtls/paths.hpp>

#include "writer_lock.hpp"

namespace fs = std::filesystem;

// The library logs every failure, and fuzzing is mostly failures: the lines are formatted (so that
// a bad argument still shows) and dropped.
extern "C" void syslog(int, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
}

extern "C" void __syslog_chk(int, int, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
}

// Durability is not what the targets look at, and a flush per save would make them crawl.
extern "C" int fsync(int) { return 0; }

namespace fuzzroot {
namespace {

std::string describe(const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "missing";
    if (S_ISDIR(st.st_mode)) return "dir";
    if (S_ISLNK(st.st_mode)) return "link: " + fs::read_symlink(path).string();
    if (S_ISREG(st.st_mode)) return "file: " + read_file(path.string());
    return "other";
}

}  // namespace

void reset() {
    static_assert(sizeof(qelmtls::PATH_PREFIX) > 1, "the fuzz targets need a scratch prefix");
    std::error_code ec;
    // The root itself stays: it may be a link to a faster file system.
    for (const fs::directory_entry& entry : fs::directory_iterator(qelmtls::PATH_PREFIX, ec))
        fs::remove_all(entry.path(), ec);
    for (const char* dir :
         {qelmtls::SERVICES_DIR, qelmtls::CONFIG_DIR, qelmtls::SYSTEM_RELOADER_DIR,
          qelmtls::LOCAL_RELOADER_DIR, qelmtls::DHPARAM_DIR})
        fs::create_directories(dir, ec);
    // As on a host where a writer has run: the lock file, once made, stays.
    write_file(qelmtls::writer_lock_path(), "");
    chmod(qelmtls::writer_lock_path().c_str(), 0600);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Tree take_tree() {
    Tree tree;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(qelmtls::PATH_PREFIX, ec), end; !ec && it != end;
         it.increment(ec))
        tree[it->path().string()] = describe(it->path());
    return tree;
}

std::string work_dir() { return std::string(qelmtls::PATH_PREFIX) + "-work"; }

void check(bool holds, const char* promise) {
    if (holds) return;
    fprintf(stderr, "broken promise: %s\n", promise);
    abort();
}

}  // namespace fuzzroot
