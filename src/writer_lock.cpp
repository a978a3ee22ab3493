// The writers' lock. Its lines belong to the data store's writers, whose log source they carry:
// filters written on the library's sources see them there. Leave QELMTLS_LOG_SOURCE as it is.
#define QELMTLS_LOG_SOURCE "framework_config.cpp"

#include "writer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <qelmtls/paths.hpp>

#include "log.hpp"

namespace qelmtls {
namespace {

std::chrono::milliseconds lock_wait = WRITER_LOCK_WAIT;

constexpr std::chrono::milliseconds FIRST_RETRY{1};
constexpr std::chrono::milliseconds LONGEST_RETRY{50};

constexpr int LOCK_OPEN_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A read-only file system refuses the lock file for writing, and refuses to create it, with
// EROFS: one that exists there is opened for reading; one that does not stays EROFS.
int open_lock_descriptor(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | LOCK_OPEN_FLAGS, 0600);
    if (fd >= 0 || errno != EROFS) return fd;
    fd = open(path.c_str(), O_RDONLY | LOCK_OPEN_FLAGS);
    if (fd < 0 && errno == ENOENT) errno = EROFS;
    return fd;
}

int open_lock_file(const std::string& path) {
    int fd = open_lock_descriptor(path);
    if (fd < 0) return -1;
    struct stat st {};
    int error = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    // Whatever the umask made of it, or whoever loosened it: only its owner opens it (not on a
    // read-only file system, where nobody can change it).
    if (error == 0 && (st.st_mode & 07777) != 0600 && st.st_uid == geteuid()) fchmod(fd, 0600);
    if (error == 0) return fd;
    close(fd);
    errno = error;
    return -1;
}

void pause_for(std::chrono::milliseconds pause) {
    struct timespec wait {};
    wait.tv_sec = static_cast<time_t>(pause.count() / 1000);
    wait.tv_nsec = static_cast<long>(pause.count() % 1000) * 1000000L;
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// Polls rather than blocks: a blocking flock has no deadline, and a timer signal would reach the
// caller's own handlers. 0 when locked, ETIMEDOUT past the wait, else flock's own errno.
int lock_within(int fd, int operation, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::milliseconds retry = FIRST_RETRY;
    for (;;) {
        errno = 0;
        if (flock(fd, operation | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return errno;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return ETIMEDOUT;
        pause_for(std::min(
            retry, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                       std::chrono::milliseconds(1)));
        retry = std::min(retry * 2, LONGEST_RETRY);
    }
}

}  // namespace

std::string writer_lock_path() { return std::string(DATASTORE_DIR) + ".datastore.lock"; }

WriterLock::WriterLock(Mode mode) {
    const std::string path = writer_lock_path();
    errno = 0;
    fd_ = open_lock_file(path);
    if (fd_ < 0) {
        error_ = errno;
        state_ = error_ == EROFS || error_ == ENOENT ? State::unavailable : State::not_opened;
        return;
    }
    const int error = lock_within(fd_, mode == Mode::exclusive ? LOCK_EX : LOCK_SH, lock_wait);
    if (error == 0) {
        state_ = State::held;
        return;
    }
    if (error != ETIMEDOUT) {
        error_ = error;
        state_ = State::failed;
        QELMTLS_LOG("Lock data store failed. [%d][%s]: %s", error, strerror(error), path.c_str());
        return;
    }
    state_ = State::timed_out;
    QELMTLS_LOG("Lock data store timed out after %g seconds: %s",
                std::chrono::duration<double>(lock_wait).count(), path.c_str());
}

WriterLock::~WriterLock() {
    if (fd_ >= 0) close(fd_);
}

void set_writer_lock_wait_for_tests(std::chrono::milliseconds wait) { lock_wait = wait; }

}  // namespace qelmtls
