#include "support/fuzz_root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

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

// A descriptor closed on every path.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

struct Name {
    std::string name;
    unsigned char type;  // DT_REG, DT_DIR, ...; DT_UNKNOWN where the file system does not say
};

// The names in the directory fd, without "." and "..". Read with getdents64 into the stack:
// opendir's buffer is a heap block of 32 KiB, which the sanitizer fills on every call.
std::vector<Name> names_in(int fd) {
    std::vector<Name> names;
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got <= 0) return names;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back({entry->d_name, entry->d_type});
        }
    }
}

bool read_fd(int fd, std::string& bytes) {
    bytes.clear();
    char chunk[16384];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0) return false;
        if (got == 0) return true;
        bytes.append(chunk, static_cast<size_t>(got));
    }
}

std::string link_target(int at, const char* name) {
    char target[PATH_MAX];
    const ssize_t length = readlinkat(at, name, target, sizeof target);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

// One entry of the root as take_tree() and the baseline see it.
struct Entry {
    enum class Kind { dir, file, link, other } kind = Kind::other;
    mode_t mode = 0;
    std::string content;  // a file's bytes, a link's target
};

// Walks the tree below the directory fd (shown as path), calling visit for every entry.
// Without with_modes, only what take_tree() shows is read: the kind from the listing where it
// says one, saving a stat per entry.
void walk(int fd, const std::string& path, bool with_modes,
          const std::function<void(const std::string&, const Entry&)>& visit) {
    for (const auto& [name, type] : names_in(fd)) {
        struct stat st {};
        if (!with_modes && type == DT_DIR) st.st_mode = S_IFDIR;
        else if (!with_modes && type == DT_REG) st.st_mode = S_IFREG;
        else if (!with_modes && type == DT_LNK) st.st_mode = S_IFLNK;
        else if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        Entry entry;
        entry.mode = st.st_mode & 07777;
        const std::string full = path + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            entry.kind = Entry::Kind::dir;
            visit(full, entry);
            Fd below(openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (below.valid()) walk(below.get(), full, with_modes, visit);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            entry.kind = Entry::Kind::link;
            entry.content = link_target(fd, name.c_str());
        } else if (S_ISREG(st.st_mode)) {
            entry.kind = Entry::Kind::file;
            Fd file(openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!file.valid() || !read_fd(file.get(), entry.content)) entry.content = "<unreadable>";
        }
        visit(full, entry);
    }
}

void walk_root(bool with_modes,
               const std::function<void(const std::string&, const Entry&)>& visit) {
    Fd root(open(qelmtls::PATH_PREFIX, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.valid()) walk(root.get(), qelmtls::PATH_PREFIX, with_modes, visit);
}

std::string described(const Entry& entry) {
    switch (entry.kind) {
        case Entry::Kind::dir: return "dir";
        case Entry::Kind::link: return "link: " + entry.content;
        case Entry::Kind::file: return "file: " + entry.content;
        case Entry::Kind::other: return "other";
    }
    return "other";
}

// What a directory's inode says about its entries: any entry made, removed or renamed in it
// changes its size (on tmpfs, where the scripts put the root) or its times.
struct Stamp {
    ino_t inode = 0;
    mode_t mode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const Stamp& other) const {
        return inode == other.inode && mode == other.mode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// The root itself may be a link to a memory file system; below it, a link is never a directory.
std::optional<Stamp> stamp_of(const std::string& path) {
    struct stat st {};
    const bool root = path == qelmtls::PATH_PREFIX;
    if ((root ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return Stamp{st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
}

// The directories the library writes into, each input: looked through on every restore. The
// others of the layout are only written by a fault, which their stamps show.
std::set<std::string> written_directories() {
    std::set<std::string> dirs;
    for (const char* dir :
         {qelmtls::DATASTORE_DIR, qelmtls::SERVICES_DIR, qelmtls::CONFIG_DIR,
          qelmtls::SYSTEM_RELOADER_DIR, qelmtls::LOCAL_RELOADER_DIR, qelmtls::DHPARAM_DIR}) {
        std::string path = dir;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        dirs.insert(path);
    }
    return dirs;
}

struct Baseline {
    bool taken = false;
    std::map<std::string, Entry> entries;        // every entry below the root
    std::map<std::string, Stamp> quiet_dirs;     // the directories no input should write into
    std::set<std::string> written_dirs;          // and those the library writes into
};

Baseline& baseline() {
    static Baseline kept;
    return kept;
}

bool put_back(const std::string& path, const Entry& entry) {
    switch (entry.kind) {
        case Entry::Kind::dir:
            return mkdir(path.c_str(), entry.mode) == 0 && chmod(path.c_str(), entry.mode) == 0;
        case Entry::Kind::link: return symlink(entry.content.c_str(), path.c_str()) == 0;
        case Entry::Kind::file: {
            Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            return file.valid() &&
                   write(file.get(), entry.content.data(), entry.content.size()) ==
                       static_cast<ssize_t>(entry.content.size()) &&
                   fchmod(file.get(), entry.mode) == 0;
        }
        case Entry::Kind::other: return false;
    }
    return false;
}

// The entry at path as the baseline has it: nothing is done when it already is.
bool same_as(const std::string& path, const Entry& entry) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != entry.mode) return false;
    switch (entry.kind) {
        case Entry::Kind::dir: return S_ISDIR(st.st_mode);
        case Entry::Kind::link:
            return S_ISLNK(st.st_mode) && link_target(AT_FDCWD, path.c_str()) == entry.content;
        case Entry::Kind::file: {
            if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != entry.content.size())
                return false;
            Fd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            std::string bytes;
            return file.valid() && read_fd(file.get(), bytes) && bytes == entry.content;
        }
        case Entry::Kind::other: return false;
    }
    return false;
}

void rebuild() {
    reset();
    for (const auto& [path, entry] : baseline().entries) {
        std::error_code ec;
        if (entry.kind == Entry::Kind::dir && fs::is_directory(fs::symlink_status(path, ec))) {
            chmod(path.c_str(), entry.mode);
            continue;
        }
        fs::remove_all(path, ec);
        check(put_back(path, entry), "the scratch root takes its baseline back");
    }
}

bool quiet_dirs_unchanged() {
    for (const auto& [path, stamp] : baseline().quiet_dirs) {
        const std::optional<Stamp> now = stamp_of(path);
        if (!now || !(*now == stamp)) return false;
    }
    return true;
}

// Removes from a written directory what the baseline does not have. False when the directory
// itself is not the baseline's.
bool clear_strays(const std::string& dir, const Entry& entry) {
    Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || (st.st_mode & 07777) != entry.mode) return false;
    for (const auto& [name, type] : names_in(fd.get())) {
        const std::string path = dir + "/" + name;
        if (baseline().entries.count(path) != 0) continue;
        if (unlinkat(fd.get(), name.c_str(), 0) == 0) continue;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    return true;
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

void keep_as_baseline() {
    Baseline& kept = baseline();
    kept = Baseline{};
    kept.written_dirs = written_directories();
    walk_root(true, [&kept](const std::string& path, const Entry& entry) { kept.entries[path] = entry; });
    kept.quiet_dirs[qelmtls::PATH_PREFIX] = stamp_of(qelmtls::PATH_PREFIX).value_or(Stamp{});
    for (const auto& [path, entry] : kept.entries)
        if (entry.kind == Entry::Kind::dir && kept.written_dirs.count(path) == 0)
            kept.quiet_dirs[path] = stamp_of(path).value_or(Stamp{});
    kept.taken = true;
}

void restore_baseline() {
    Baseline& kept = baseline();
    check(kept.taken, "a target keeps a baseline before it restores one");
    bool whole = !quiet_dirs_unchanged();
    for (const std::string& dir : kept.written_dirs) {
        if (whole) break;
        auto entry = kept.entries.find(dir);
        whole = entry == kept.entries.end() || !clear_strays(dir, entry->second);
    }
    // The directories are accounted for above; what is left are the files and links laid down.
    for (const auto& [path, entry] : kept.entries) {
        if (whole) break;
        if (entry.kind == Entry::Kind::dir || same_as(path, entry)) continue;
        std::error_code ec;
        fs::remove_all(path, ec);
        whole = !put_back(path, entry);
    }
    if (whole) {
        rebuild();
        keep_as_baseline();
    }
}

void write_file(const std::string& path, const std::string& bytes) {
    Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.valid()) {
        const ssize_t written = write(file.get(), bytes.data(), bytes.size());
        (void)written;
    }
}

std::string read_file(const std::string& path) {
    Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string bytes;
    if (!file.valid() || !read_fd(file.get(), bytes)) return "<missing>";
    return bytes;
}

Tree take_tree() {
    Tree tree;
    walk_root(false,
              [&tree](const std::string& path, const Entry& entry) { tree[path] = described(entry); });
    return tree;
}

std::string work_dir() {
    // Beside the root, on the same (memory) file system when the root is a link to one.
    static const std::string dir = [] {
        std::error_code ec;
        const fs::path root = fs::canonical(qelmtls::PATH_PREFIX, ec);
        return (ec ? std::string(qelmtls::PATH_PREFIX) : root.string()) + "-work";
    }();
    return dir;
}

void check(bool holds, const char* promise) {
    if (holds) return;
    fprintf(stderr, "broken promise: %s\n", promise);
    abort();
}

}  // namespace fuzzroot
