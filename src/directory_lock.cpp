/*
 * Holds an exclusive flock through its own directory descriptor, so closing that descriptor in the
 * destructor is what gives the lock up.
 */
#include "directory_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qelmtls {

DirectoryLock::DirectoryLock(const std::string& directory)
    : fd_(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    int rc;
    do rc = flock(fd_, LOCK_EX); while (rc < 0 && errno == EINTR);
    if (rc != 0) {
        // close may change errno, which the caller reads.
        int saved = errno;
        close(fd_);
        fd_ = -1;
        errno = saved;
    }
}

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace qelmtls
