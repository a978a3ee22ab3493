// Whole-file reads and crash-safe whole-file replacement.
#ifndef QELM_PLATFORM_ATOMIC_FILE_HPP
#define QELM_PLATFORM_ATOMIC_FILE_HPP

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace QELM {

// The largest file read whole; WriteFileAtomic writes nothing larger, so whatever it wrote can be
// read back.
constexpr std::size_t MAX_FILE_SIZE = 64 << 20;

// Reads the whole file. False with errno set when it cannot be opened or read, or is no regular
// file (EISDIR for a directory, EINVAL for anything else: a FIFO is never waited on, nor a device
// opened), or holds more than MAX_FILE_SIZE bytes (EFBIG).
bool ReadFileText(const std::string& path, std::string& text);

enum class Links { follow, refuse };

// The same; with Links::refuse a symbolic link at path fails with ELOOP. mode receives the file's
// permission bits.
bool ReadFileText(const std::string& path, std::string& text, Links links, mode_t& mode);

// The regular file at path opened for reading, as ReadFileText opens it: opened for its path only
// (O_PATH), looked at, and opened for reading through that descriptor only when it is a regular
// file, so that nothing else (a FIFO, a device) is ever opened for reading, whatever is swapped in
// meanwhile. The descriptor, or -1 with errno set as ReadFileText sets it.
int OpenRegularFile(const std::string& path, Links links, mode_t& mode);

// The whole text of fd, closed after (also on failure). False with errno set as ReadFileText sets
// it.
bool ReadOpenedText(int fd, std::string& text);

// At most limit bytes from the start of the regular file at path, opened as ReadFileText opens it,
// whatever its size: enough to compare a file with a text of limit - 1 bytes. False with errno set
// as ReadFileText sets it, EFBIG aside.
bool ReadFileHead(const std::string& path, std::size_t limit, std::string& text);

// The permission bits WriteFileAtomic gives the file: bits, or with keep_replaced those of the
// regular file it replaces (bits when there is none). Group and others never get write permission,
// whatever the umask.
struct FileMode {
    mode_t bits;
    bool keep_replaced;
};

// Replaces the file's whole content, or leaves the file as it was. The text goes to a new
// temporary file beside the target (".<name>.<slot>.tmp", slot 0 to 7, one per writer of the
// same file at once, created exclusively with mode 0600), is flushed to disk, given its final mode
// and the replaced file's owner, and renamed over the target, so a reader sees the old content or
// the new one, never a part, and nobody else ever holds a handle to the new file. A temporary
// that a writer killed mid-write left is never reused: a successful write removes those of the
// same target (never one that a live writer holds), and ".<name>.tmp" as earlier versions named
// them.
// A symbolic link at path is written through (its final target is replaced, the link kept) only
// when the target's directory, and every directory that holds a link on the way, belongs to root
// or the caller and no one else may write it: anyone who may change such a directory could
// otherwise send the write anywhere. Else EPERM, nothing written. A link that leads to nothing is
// replaced by the file.
// False with errno set by the failing call, EFBIG for a text over MAX_FILE_SIZE, EAGAIN when 8
// writers of the file are at work; the temporary file is removed on failure.
bool WriteFileAtomic(const std::string& path, const std::string& text, FileMode mode);

// The temporary file name that writers of earlier versions used for path, removed like the
// temporaries of a killed writer.
std::string AtomicTempPath(const std::string& path);

}  // namespace QELM

#endif
