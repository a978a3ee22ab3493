#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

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

std::string directory_of(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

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

bool lock_exclusive(int fd) {
    int rc;
    do rc = flock(fd, LOCK_EX); while (rc < 0 && errno == EINTR);
    return rc == 0;
}

bool still_named(int fd, const std::string& path) {
    struct stat held {}, named {};
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

// Opens and locks the temporary file. Two writers of one target take turns on it; a writer that
// got the lock on a file that was renamed over the target meanwhile opens the name again.
int open_locked_temp(const std::string& temp) {
    for (;;) {
        // A FIFO left at the temporary name must fail the write, not hang it.
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
        if (fd < 0) return -1;
        if (!lock_exclusive(fd)) {
            ErrnoKeeper keep;
            close(fd);
            return -1;
        }
        if (still_named(fd, temp)) return fd;
        close(fd);
    }
}

// The new file takes the mode and owner of the one it replaces.
void copy_mode_of(const std::string& path, int fd) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;
    ErrnoKeeper keep;
    if (fchmod(fd, st.st_mode & 07777) == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Only root may give a file away; the mode copy is what matters to readers.
    }
}

void sync_directory(const std::string& directory) {
    ErrnoKeeper keep;
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// A file an administrator keeps elsewhere behind a symbolic link is written where it lives; the
// rename would otherwise put a file in place of the link and leave the linked file behind.
std::string final_target(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    ErrnoKeeper keep;
    char* resolved = realpath(path.c_str(), nullptr);
    std::string target = resolved != nullptr ? resolved : path;
    free(resolved);
    return target;
}

bool replace_with_temp(int fd, const std::string& temp, const std::string& path,
                       const std::string& text) {
    if (ftruncate(fd, 0) != 0 || !write_all(fd, text) || fsync(fd) != 0) return false;
    copy_mode_of(path, fd);
    return rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

std::string AtomicTempPath(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    std::string::size_type name_start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, name_start) + "." + path.substr(name_start) + ".tmp";
}

bool WriteFileAtomic(const std::string& link_or_path, const std::string& text) {
    const std::string path = final_target(link_or_path);
    const std::string temp = AtomicTempPath(path);
    int fd = open_locked_temp(temp);
    if (fd < 0) return false;
    bool written = replace_with_temp(fd, temp, path, text);
    if (!written) {
        ErrnoKeeper keep;
        unlink(temp.c_str());
    }
    {
        ErrnoKeeper keep;
        close(fd);
    }
    if (written) sync_directory(directory_of(path));
    return written;
}

namespace {

// Files read whole are configuration: nothing legitimate comes near this.
constexpr off_t MAX_READ_SIZE = 64 << 20;

// 0, or why the file is not one to read whole.
int unreadable_kind(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    return st.st_size > MAX_READ_SIZE ? EFBIG : 0;
}

// A path named from outside (a template, a partial) may be a FIFO that would block the caller for
// good or a device that never ends: it is looked at before it is opened, and once more after,
// without waiting, in case it was swapped meanwhile.
int open_regular(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    int error = unreadable_kind(st);
    int fd = error == 0 ? open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    if (fd >= 0) error = fstat(fd, &st) != 0 ? errno : unreadable_kind(st);
    if (error == 0) return fd;
    if (fd >= 0) close(fd);
    if (error > 0) errno = error;
    return -1;
}

bool read_all(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        if (text.size() + static_cast<size_t>(n) > static_cast<size_t>(MAX_READ_SIZE)) {
            errno = EFBIG;  // it grew while being read
            return false;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

bool ReadFileText(const std::string& path, std::string& text) {
    int fd = open_regular(path);
    if (fd < 0) return false;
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

}  // namespace QELM
