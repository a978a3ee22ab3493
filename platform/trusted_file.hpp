// What the library may read or run on someone else's word: the one trust rule, and the opening of
// files by it.
#ifndef QELM_PLATFORM_TRUSTED_FILE_HPP
#define QELM_PLATFORM_TRUSTED_FILE_HPP

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace QELM {

// A file descriptor, closed when it goes, errno kept across the close.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The trust rule. A file is trusted when it is a regular file and it and every directory on its
// resolved path (each directory a link passes through, and each one the link's target names)
// belong to root or to the caller (the effective user) and none of them may be written by its
// group or by others. Whoever may change any of them decides what the path names: a root-owned
// directory with the sticky bit (as /tmp) is the one exception, for an entry in it that root or the
// caller owns, since no one else may rename or remove that entry.
//
// Why a file is not trusted, as data: the caller says it in its own words.
struct TrustFailure {
    enum class Reason {
        none,
        not_owned,    // path belongs to owner, who is neither root nor the caller
        writable,     // path may be written by its group or by others (owner: its owner)
        not_regular,  // the file is no regular file: error EISDIR for a directory, else EINVAL
        unreachable,  // path cannot be examined: error says why (ENOENT, EACCES, ELOOP, ...)
    };
    Reason reason = Reason::none;
    std::string path;  // the file or directory that breaks the rule
    uid_t owner = 0;
    int error = 0;  // errno: EPERM for not_owned and writable
};

// True for not_owned and writable: what another user could change. Callers that leave missing
// files and wrong kinds of file to their own checks test this.
bool IsDistrust(const TrustFailure& failure);

// The directory at path, checked by the rule on the way (every component from "/", links read and
// followed here, at most 40), opened for its path only (O_PATH | O_DIRECTORY). A relative path is
// taken from the current directory, whose own path is checked too. Invalid on failure, with why
// filled in and errno set.
FileDescriptor OpenTrustedDirectory(const std::string& path, TrustFailure& why);

// A directory that OpenTrustedDirectory opened and the caller kept (shown names it in why),
// looked at afresh by the rule through its descriptor, as a walk looks at a directory it holds,
// before anything more is read from it. False with why and errno set.
bool CheckHeldDirectory(int directory, const std::string& shown, TrustFailure& why);

enum class FinalLink { follow, refuse };

// The regular file name in directory (a descriptor from OpenTrustedDirectory; shown names it in
// why), checked by the rule, opened for reading. name is one file-name component; with
// FinalLink::follow a link there is followed as OpenTrustedDirectory follows links, with refuse it
// fails with ELOOP. mode receives the file's permission bits. Opens only what it has seen to be a
// regular file, by its name in a directory that passed the rule, so that nobody but root or the
// caller can put anything else there in between; a FIFO is never waited on, and a file that is not
// the one checked fails with ESTALE.
FileDescriptor OpenTrustedRegular(int directory, const std::string& shown, const std::string& name,
                                  FinalLink links, mode_t& mode, TrustFailure& why);

// The regular file at path, checked as a whole by the rule (OpenTrustedDirectory for its
// directory, then OpenTrustedRegular, links followed), opened for reading.
FileDescriptor OpenTrustedFile(const std::string& path, mode_t& mode, TrustFailure& why);

// The check of OpenTrustedFile alone: nothing is opened for reading. False with why and errno set.
bool CheckTrustedFile(const std::string& path, TrustFailure& why);

// The file that fd (O_PATH) refers to, opened again for reading without resolving any name:
// through /proc/self/fd. Used once fd has been seen to be a regular file.
FileDescriptor ReopenForReading(int fd);

// ---- The walk below the rule, shared with the writers of atomic_file ----

// How many links one resolution follows, as the kernel allows for a path.
constexpr int MAX_LINKS = 40;

// The non-empty components of path.
std::vector<std::string> PathComponents(const std::string& path);

// Which directories a walk checks: every one it passes (the rule above), or only those that hold
// a link it follows and the one it ends in (what a write through a link needs, atomic_file.hpp),
// without the sticky exception.
enum class WalkCheck { every_directory, link_directories };

// Resolves name from directory (an O_PATH directory descriptor, trusted already with
// every_directory; shown names it in why), following every link without letting the kernel follow
// anything, up to the entry that is no link. directory then holds that entry's directory and name
// its name ("" when the walk ends on a directory itself, as "a/."). False with why and errno set,
// and directory closed.
bool WalkToEntry(FileDescriptor& directory, std::string& shown, std::string& name, WalkCheck check,
                 TrustFailure& why);

}  // namespace QELM

#endif
