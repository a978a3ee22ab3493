#include "atomic_file.hpp"

#include "trusted_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <vector>

namespace QELM {
namespace {

// Keeps errno of the failing call across the clean-up calls that follow it.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }

private:
    int saved_;
};

using Descriptor = FileDescriptor;

constexpr mode_t WRITABLE_BY_OTHERS = S_IWGRP | S_IWOTH;
constexpr char TEMP_SUFFIX[] = ".tmp";
// Writers of one file at once each take a slot of their own. A fixed set of names lets a save find
// what killed writers left without listing the directory, which would make each save cost as
// much as the directory is large.
constexpr int TEMP_SLOTS = 8;

bool write_all(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool lock(int fd, int operation) {
    int rc;
    do rc = flock(fd, operation); while (rc < 0 && errno == EINTR);
    return rc == 0;
}

bool still_named(int directory, const std::string& name, int fd) {
    struct stat held {}, named {};
    return fstat(fd, &held) == 0 &&
           fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

// ---- Where the file goes ----

struct Target {
    std::string directory;
    std::string name;
};

Target split(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return Target{".", path};
    return Target{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Walks the link at name in directory to the file it finally names, a component at a time and
// without letting the kernel follow anything, so that each link is read where it was checked.
// Whoever may change a directory that holds a link, or the file a link leads to, decides what a
// write through the link replaces: every directory that holds a link on the way, and the one
// holding the final file, must be trusted. directory then holds the final file's directory (a path
// descriptor) and name its name; a link that leads to no file leaves both as they were, for the
// link itself to be replaced.
bool follow_link(int& directory, std::string& name) {
    FileDescriptor at(fcntl(directory, F_DUPFD_CLOEXEC, 0));
    if (!at.valid()) return false;
    std::string shown, entry = name;
    TrustFailure why;
    if (!WalkToEntry(at, shown, entry, WalkCheck::link_directories, why))
        return errno == ENOENT;  // a link to nothing: the link itself is replaced
    if (entry.empty()) {
        errno = EISDIR;
        return false;
    }
    close(directory);
    directory = at.release();
    name = entry;
    return true;
}

// The directory of the file that a write of path replaces (path's own, or, for a link, its final
// target's) and that file's name in it.
int open_target_directory(const std::string& path, std::string& name) {
    const Target target = split(path);
    name = target.name;
    int directory = open(target.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (directory < 0 || fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode))
        return directory;
    if (!follow_link(directory, name)) {
        ErrnoKeeper keep;
        close(directory);
        return -1;
    }
    return directory;
}

// A directory opened for its path only, opened again so that it can be synced.
int reopen_directory(int path_fd) {
    int fd = openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ErrnoKeeper keep;
    close(path_fd);
    return fd;
}

// ---- Temporary files ----

// A temporary of name's: ".<name>.<slot>.tmp", or ".<name>.tmp" as earlier versions named it.
std::string temp_name(const std::string& name, int slot) {
    return "." + name + (slot < 0 ? std::string() : "." + std::to_string(slot)) + TEMP_SUFFIX;
}

// Removes the temporary if it is a regular file that no live writer holds: a writer holds the lock
// on its temporary until the rename. True when the name is free for a new file.
bool remove_if_stale(int directory, const std::string& temp) {
    struct stat st {};
    // Most slots are free: looking costs less than trying to open.
    if (fstatat(directory, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode)) return false;
    Descriptor fd(openat(directory, temp.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return errno == ENOENT;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !lock(fd.get(), LOCK_EX | LOCK_NB))
        return false;
    return still_named(directory, temp, fd.get()) && unlinkat(directory, temp.c_str(), 0) == 0;
}

// A new file of the writer's own, created exclusively in the first free slot and locked for as
// long as it is written, so that no other writer takes it for a stale one.
int create_temp(int directory, const std::string& name, std::string& temp) {
    int attempts = 4 * TEMP_SLOTS;
    for (int slot = 0; slot < TEMP_SLOTS && attempts-- > 0; ++slot) {
        temp = temp_name(name, slot);
        int fd = openat(directory, temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            // Left by a killed writer: a new file takes its place, the old one is never reused.
            if (remove_if_stale(directory, temp)) --slot;
            continue;
        }
        if (fd < 0) return -1;
        const bool locked = lock(fd, LOCK_EX);
        if (locked && still_named(directory, temp, fd)) return fd;
        const int error = errno;
        close(fd);
        if (!locked) {
            errno = error;
            return -1;
        }
        --slot;  // another writer's clean-up took it for a stale one before the lock was held
    }
    errno = EAGAIN;  // as many writers of this one file at once as there are slots
    return -1;
}

void remove_stale_temps(int directory, const std::string& name) {
    ErrnoKeeper keep;
    for (int slot = -1; slot < TEMP_SLOTS; ++slot) remove_if_stale(directory, temp_name(name, slot));
}

// ---- The write ----

// The bits the new file gets, and the file it replaces if that is a regular file.
mode_t final_bits(int directory, const std::string& name, FileMode mode, struct stat& replaced,
                  bool& replaces_file) {
    replaces_file = fstatat(directory, name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(replaced.st_mode);
    const mode_t bits = mode.keep_replaced && replaces_file ? replaced.st_mode : mode.bits;
    return bits & 0777 & ~WRITABLE_BY_OTHERS;
}

bool fill_temp(int fd, const std::string& text, mode_t bits, const struct stat* replaced) {
    if (!write_all(fd, text)) return false;
    if (replaced != nullptr && fchown(fd, replaced->st_uid, replaced->st_gid) != 0) {
        // Only root may give a file away; the mode is what matters to readers.
    }
    return fchmod(fd, bits) == 0 && fsync(fd) == 0;
}

bool write_atomic(const std::string& path, const std::string& text, FileMode mode) {
    std::string name;
    int path_fd = open_target_directory(path, name);
    Descriptor directory(path_fd >= 0 ? reopen_directory(path_fd) : -1);
    if (directory.get() < 0) return false;
    struct stat replaced {};
    bool replaces_file = false;
    const mode_t bits = final_bits(directory.get(), name, mode, replaced, replaces_file);
    std::string temp;
    bool written = false;
    {
        Descriptor file(create_temp(directory.get(), name, temp));
        if (file.get() < 0) return false;
        written = fill_temp(file.get(), text, bits, replaces_file ? &replaced : nullptr) &&
                  renameat(directory.get(), temp.c_str(), directory.get(), name.c_str()) == 0;
        if (!written) {
            ErrnoKeeper keep;
            unlinkat(directory.get(), temp.c_str(), 0);
        }
    }
    if (!written) return false;
    remove_stale_temps(directory.get(), name);
    ErrnoKeeper keep;
    fsync(directory.get());
    return true;
}

}  // namespace

std::string AtomicTempPath(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    std::string::size_type name_start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, name_start) + "." + path.substr(name_start) + TEMP_SUFFIX;
}

bool WriteFileAtomic(const std::string& path, const std::string& text, FileMode mode) {
    if (text.size() > MAX_FILE_SIZE) {
        errno = EFBIG;  // it could not be read back
        return false;
    }
    try {
        return write_atomic(path, text, mode);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

namespace {

// 0, or why the file is not one to read (whole, when size_limit is MAX_FILE_SIZE).
int unreadable_kind(const struct stat& st, std::size_t size_limit) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    return static_cast<std::size_t>(st.st_size) > size_limit ? EFBIG : 0;
}

// A path named from outside (a template, a descriptor, a DH file) may be a FIFO that would block
// the caller for good or a device whose open alone does something: it is opened for its path only,
// looked at through that descriptor, and opened for reading only once it is seen to be a regular
// file, through the descriptor, so no swap between the look and the open can change what is read.
int open_regular(const std::string& path, Links links, mode_t& mode,
                 std::size_t size_limit = MAX_FILE_SIZE) {
    const int flags = O_PATH | O_CLOEXEC | (links == Links::follow ? 0 : O_NOFOLLOW);
    FileDescriptor named(open(path.c_str(), flags));
    struct stat st {};
    if (!named.valid() || fstat(named.get(), &st) != 0) return -1;
    const int error = unreadable_kind(st, size_limit);
    if (error != 0) {
        errno = error;
        return -1;
    }
    FileDescriptor readable = ReopenForReading(named.get());
    if (readable.valid()) mode = st.st_mode & 07777;
    return readable.release();
}

bool read_all(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        if (text.size() + static_cast<size_t>(n) > MAX_FILE_SIZE) {
            errno = EFBIG;  // it grew while being read
            return false;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

bool read_head(int fd, std::size_t limit, std::string& text) {
    char buffer[65536];
    while (text.size() < limit) {
        ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        text.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

bool ReadFileText(const std::string& path, std::string& text, Links links, mode_t& mode) {
    int fd = open_regular(path, links, mode);
    if (fd < 0) return false;
    return ReadOpenedText(fd, text);
}

int OpenRegularFile(const std::string& path, Links links, mode_t& mode) {
    return open_regular(path, links, mode);
}

bool ReadOpenedText(int fd, std::string& text) {
    bool read = false;
    try {
        text.clear();
        read = read_all(fd, text);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    ErrnoKeeper keep;
    close(fd);
    return read;
}

bool ReadFileHead(const std::string& path, std::size_t limit, std::string& text) {
    mode_t mode = 0;
    const int fd = open_regular(path, Links::follow, mode, static_cast<std::size_t>(-1));
    if (fd < 0) return false;
    bool read = false;
    try {
        text.clear();
        read = read_head(fd, limit, text);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    ErrnoKeeper keep;
    close(fd);
    return read;
}

bool ReadFileText(const std::string& path, std::string& text) {
    mode_t mode = 0;
    return ReadFileText(path, text, Links::follow, mode);
}

}  // namespace QELM
