#include "support/fuzz_root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

#include "datastore.hpp"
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

struct Name {
    std::string name;
    unsigned char type;  // DT_REG, DT_DIR, ...; DT_UNKNOWN where the file system does not say
};

// The names in the directory fd, without "." and "..". Read with getdents64 into the stack:
// opendir's buffer is a heap block of 32 KiB, which the sanitizer fills on every call.
std::vector<Name> names_in(int fd) {
    std::vector<Name> names;
    // A directory kept open is read again from its start.
    if (lseek(fd, 0, SEEK_SET) != 0) return names;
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

// What a directory's inode says about itself: the root, which may be a link and has nothing
// watched above it, is compared by its name with the stamp it had.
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

Stamp stamp_from(const struct stat& st) {
    return Stamp{st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
}

// The root itself may be a link to a memory file system; below it, a link is never a directory.
std::optional<Stamp> stamp_of(const std::string& path) {
    struct stat st {};
    const bool root = path == qelmtls::PATH_PREFIX;
    if ((root ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return stamp_from(st);
}

// The same through a descriptor kept open on the directory: no path is walked, which on the
// layout's deep paths costs more than the look itself.
std::optional<Stamp> stamp_of(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return stamp_from(st);
}

// The directories the library writes into, each input: looked through when the watch saw
// something happen in them. Anything happening in the others of the layout is a fault's doing,
// and the root is rebuilt.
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

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A directory of the baseline, kept open from one input to the next.
struct Watched {
    Fd fd;
    Stamp stamp;
    bool written = false;
};

// A file or link of the baseline and the directory it sits in.
struct Laid {
    std::string path;
    std::string dir;
    std::string name;
    Entry entry;
};

struct Baseline {
    bool taken = false;
    std::map<std::string, Entry> entries;   // every entry below the root
    std::map<std::string, Watched> dirs;    // the root and every directory below it
    std::vector<Laid> files;                // the files and links laid down
    // Directories whose parent the library writes into: when the watch saw something happen in
    // that parent, what their names lead to is looked at.
    std::vector<std::string> exposed_dirs;
};

Baseline& baseline() {
    static Baseline kept;
    return kept;
}

// One inotify instance watching every directory of the baseline: it sees each entry made,
// removed, renamed, written or given other attributes in them, however close together in time,
// where a directory's size and times may not change (a rename within one tick of a coarse clock).
struct ChangeWatch {
    std::optional<Fd> fd;
    std::map<int, std::size_t> index_of;  // watch descriptor -> index in paths
    std::vector<std::string> paths;       // the directories watched
    // Since the last restore: whether something happened in each directory (made as large as
    // paths once: an input's events allocate nothing that the next input would free), and
    // whether the watch lost count or saw a directory itself go (either makes the root be
    // rebuilt).
    std::vector<char> touched;
    bool lost = false;
    // Since watch_changes(), while marking.
    bool marking = false;
    bool marked_complete = true;
    std::vector<Change> marked;
};

ChangeWatch& change_watch() {
    static ChangeWatch watch;
    return watch;
}

constexpr uint32_t WATCHED_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t REMOVING_EVENTS = IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

// Takes in what the watch has queued.
void pump(ChangeWatch& watch) {
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = read(watch.fd->get(), buffer, sizeof buffer);
        if (got <= 0) return;  // EAGAIN: nothing more queued
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                watch.lost = true;
                watch.marked_complete = false;
            }
            if ((event->mask & IN_IGNORED) != 0) continue;  // follows a removal already seen
            const auto index = watch.index_of.find(event->wd);
            if (index == watch.index_of.end()) continue;
            if (event->len == 0) watch.lost = true;  // the directory itself removed or moved
            watch.touched[index->second] = 1;
            if (!watch.marking) continue;
            const std::string& dir = watch.paths[index->second];
            watch.marked.push_back(Change{event->len == 0 ? dir : dir + "/" + event->name,
                                          (event->mask & REMOVING_EVENTS) != 0});
        }
    }
}

// A new watch of every directory of the baseline kept.
void start_watch(const Baseline& kept);

bool put_back_at(int dir, const std::string& name, const Entry& entry) {
    switch (entry.kind) {
        case Entry::Kind::dir:
            return mkdirat(dir, name.c_str(), entry.mode) == 0 &&
                   fchmodat(dir, name.c_str(), entry.mode, 0) == 0;
        case Entry::Kind::link: return symlinkat(entry.content.c_str(), dir, name.c_str()) == 0;
        case Entry::Kind::file: {
            Fd file(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0600));
            return file.valid() &&
                   write(file.get(), entry.content.data(), entry.content.size()) ==
                       static_cast<ssize_t>(entry.content.size()) &&
                   fchmod(file.get(), entry.mode) == 0;
        }
        case Entry::Kind::other: return false;
    }
    return false;
}

bool put_back(const std::string& path, const Entry& entry) {
    return put_back_at(AT_FDCWD, path, entry);
}

// The entry name in the directory dir as the baseline has it: nothing is done when it already is.
bool same_as(int dir, const std::string& name, const Entry& entry) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || (st.st_mode & 07777) != entry.mode)
        return false;
    switch (entry.kind) {
        case Entry::Kind::dir: return S_ISDIR(st.st_mode);
        case Entry::Kind::link:
            return S_ISLNK(st.st_mode) && link_target(dir, name.c_str()) == entry.content;
        case Entry::Kind::file: {
            if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != entry.content.size())
                return false;
            Fd file(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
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

// The name path leads to the directory kept open for it.
bool still_there(const std::string& path, const Watched& dir) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == dir.stamp.inode;
}

// The root is looked up by its name: it may be a link, and nothing above it is watched.
bool root_unchanged(const Baseline& kept) {
    const std::optional<Stamp> now = stamp_of(qelmtls::PATH_PREFIX);
    return now && *now == kept.dirs.at(qelmtls::PATH_PREFIX).stamp;
}

// Removes from a written directory what the baseline does not have. False when the directory
// itself is not the baseline's.
bool clear_strays(const std::string& path, const Watched& dir, const Entry& entry) {
    const std::optional<Stamp> now = stamp_of(dir.fd.get());
    if (!now || (now->mode & 07777) != entry.mode || !still_there(path, dir)) return false;
    for (const auto& [name, type] : names_in(dir.fd.get())) {
        const std::string stray = path + "/" + name;
        if (baseline().entries.count(stray) != 0) continue;
        if (unlinkat(dir.fd.get(), name.c_str(), 0) == 0) continue;
        std::error_code ec;
        fs::remove_all(stray, ec);
    }
    return true;
}

// Returns the root to the baseline where it can: false when it must be rebuilt. Only the
// directories the watch saw something happen in are looked at; every laid file is compared.
bool restored_in_place(Baseline& kept) {
    ChangeWatch& watch = change_watch();
    pump(watch);
    if (watch.lost || !root_unchanged(kept)) return false;
    std::set<std::string> to_clear;
    for (std::size_t i = 0; i < watch.paths.size(); ++i) {
        if (!watch.touched[i]) continue;
        // The others of the layout are only written by a fault.
        if (!kept.dirs.at(watch.paths[i]).written) return false;
        to_clear.insert(watch.paths[i]);
    }
    for (const std::string& path : kept.exposed_dirs)
        if (to_clear.count(parent_of(path)) != 0 && !still_there(path, kept.dirs.at(path)))
            return false;
    for (const Laid& laid : kept.files) {
        Watched& dir = kept.dirs.at(laid.dir);
        if (same_as(dir.fd.get(), laid.name, laid.entry)) continue;
        if (unlinkat(dir.fd.get(), laid.name.c_str(), 0) != 0 && errno != ENOENT) {
            std::error_code ec;
            fs::remove_all(laid.path, ec);
        }
        if (!put_back_at(dir.fd.get(), laid.name, laid.entry)) return false;
        if (!dir.written) return false;  // a quiet directory's file changed: rebuilt
        to_clear.insert(laid.dir);
    }
    for (const std::string& path : to_clear)
        if (!clear_strays(path, kept.dirs.at(path), kept.entries.at(path))) return false;
    // What the restore itself did is no change of the next input's.
    pump(watch);
    std::fill(watch.touched.begin(), watch.touched.end(), 0);
    return !watch.lost;
}

// Whether the watch saw anything happen in the store's directory since the last restore.
bool store_directory_touched() {
    ChangeWatch& watch = change_watch();
    pump(watch);
    const std::string dir = parent_of(qelmtls::DATASTORE_PATH);
    for (std::size_t i = 0; i < watch.paths.size(); ++i)
        if (watch.paths[i] == dir) return watch.lost || watch.touched[i] != 0;
    return true;
}

void start_watch(const Baseline& kept) {
    ChangeWatch& watch = change_watch();
    watch.fd.reset();
    watch.index_of.clear();
    watch.paths.clear();
    watch.lost = false;
    watch.marking = false;
    watch.marked.clear();
    watch.fd.emplace(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    check(watch.fd->valid(), "the scratch root can be watched");
    for (const auto& [path, dir] : kept.dirs) {
        const int wd = inotify_add_watch(watch.fd->get(), path.c_str(), WATCHED_EVENTS);
        check(wd >= 0, "every directory of the scratch root can be watched");
        watch.index_of[wd] = watch.paths.size();
        watch.paths.push_back(path);
    }
    watch.touched.assign(watch.paths.size(), 0);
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
    const std::set<std::string> written = written_directories();
    walk_root(true, [&kept](const std::string& path, const Entry& entry) { kept.entries[path] = entry; });
    auto watch = [&kept, &written](const std::string& path) {
        Watched dir{Fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), Stamp{},
                    written.count(path) != 0};
        dir.stamp = stamp_of(path).value_or(Stamp{});
        check(dir.fd.valid(), "the scratch root's directories can be kept open");
        kept.dirs.emplace(path, std::move(dir));
    };
    watch(qelmtls::PATH_PREFIX);
    for (const auto& [path, entry] : kept.entries) {
        if (entry.kind == Entry::Kind::dir) {
            watch(path);
            if (written.count(parent_of(path)) != 0) kept.exposed_dirs.push_back(path);
        } else {
            kept.files.push_back({path, parent_of(path), name_of(path), entry});
        }
    }
    kept.taken = true;
    start_watch(kept);
}

void restore_baseline() {
    Baseline& kept = baseline();
    check(kept.taken, "a target keeps a baseline before it restores one");
    if (!restored_in_place(kept)) {
        rebuild();
        keep_as_baseline();
    }
}

Fd::~Fd() {
    if (fd_ >= 0) close(fd_);
}

void write_file(const std::string& path, const std::string& bytes) {
    write_file_at(AT_FDCWD, path, bytes);
}

std::string read_file(const std::string& path) { return read_file_at(AT_FDCWD, path); }

void write_file_at(int dir, const std::string& name, const std::string& bytes) {
    Fd file(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.valid()) {
        const ssize_t written = write(file.get(), bytes.data(), bytes.size());
        (void)written;
    }
}

std::string read_file_at(int dir, const std::string& name) {
    Fd file(openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC));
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

void watch_changes() {
    ChangeWatch& watch = change_watch();
    check(watch.fd.has_value(), "a target keeps a baseline before it watches it");
    pump(watch);
    watch.marking = true;
    watch.marked_complete = true;
    watch.marked.clear();
}

std::optional<std::vector<Change>> changes_since_watch() {
    ChangeWatch& watch = change_watch();
    check(watch.marking, "changes are read after watch_changes()");
    pump(watch);
    watch.marking = false;
    if (!watch.marked_complete) return std::nullopt;
    return std::move(watch.marked);
}

namespace {

// What take_tree() shows for path now; nullopt when nothing is there.
std::optional<std::string> described_now(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    Entry entry;
    if (S_ISDIR(st.st_mode)) {
        entry.kind = Entry::Kind::dir;
    } else if (S_ISLNK(st.st_mode)) {
        entry.kind = Entry::Kind::link;
        entry.content = link_target(AT_FDCWD, path.c_str());
    } else if (S_ISREG(st.st_mode)) {
        entry.kind = Entry::Kind::file;
        Fd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.valid() || !read_fd(file.get(), entry.content)) entry.content = "<unreadable>";
    }
    return described(entry);
}

}  // namespace

std::optional<std::vector<std::string>> differing_from_baseline() {
    const std::optional<std::vector<Change>> changes = changes_since_watch();
    if (!changes) return std::nullopt;
    std::vector<std::string> differing;
    std::set<std::string> looked_at;
    for (const Change& change : *changes) {
        if (!looked_at.insert(change.path).second) continue;
        const std::optional<std::string> now = described_now(change.path);
        const auto kept = baseline().entries.find(change.path);
        if (kept == baseline().entries.end() ? now.has_value()
                                             : !now || *now != described(kept->second))
            differing.push_back(change.path);
    }
    return differing;
}

bool in_baseline(const std::string& path) { return baseline().entries.count(path) != 0; }

std::vector<std::string> names_in_directory(const std::string& path) {
    std::vector<std::string> names;
    Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        for (Name& name : names_in(dir.get())) names.push_back(std::move(name.name));
    return names;
}

void settle_store_parse() {
    const auto laid = baseline().entries.find(qelmtls::DATASTORE_PATH);
    if (laid == baseline().entries.end()) {
        write_file(qelmtls::DATASTORE_PATH, "0");
        check(qelmtls::load_datastore().isNull(), "a store of 0 does not load");
        return;
    }
    if (!store_directory_touched()) return;  // only the baseline's store was there to load
    // Its bytes, for the next restore_baseline() to find in place.
    write_file(qelmtls::DATASTORE_PATH, laid->second.content);
    qelmtls::load_datastore();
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
