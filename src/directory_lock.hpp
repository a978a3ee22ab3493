// An exclusive flock on a directory, held for the lifetime of the object.
#ifndef QELMTLS_DIRECTORY_LOCK_HPP
#define QELMTLS_DIRECTORY_LOCK_HPP

#include <string>

namespace qelmtls {

class DirectoryLock {
public:
    // Blocks until the lock is held; locked() is false (errno set) when it cannot be taken.
    explicit DirectoryLock(const std::string& directory);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    bool locked() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace qelmtls

#endif
