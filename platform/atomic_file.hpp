// Whole-file reads and crash-safe whole-file replacement.
#ifndef QELM_PLATFORM_ATOMIC_FILE_HPP
#define QELM_PLATFORM_ATOMIC_FILE_HPP

#include <string>

namespace QELM {

// Reads the whole file. False with errno set when it cannot be opened or read, or is no regular
// file (EISDIR for a directory, EINVAL for anything else: a FIFO is never waited on, nor a device
// opened), or holds more than 64 MiB (EFBIG).
bool ReadFileText(const std::string& path, std::string& text);

// Replaces the file's whole content, or leaves the file as it was. The text goes to a temporary
// file beside the target (".<name>.tmp"), is flushed to disk and renamed over the target, so a
// reader sees the old content or the new one, never a part. A replaced file keeps its mode.
// A symbolic link at path is written through: its final target is replaced, the link kept.
// False with errno set by the failing call; the temporary file is removed on failure, and one left
// by a process killed mid-write is reused by the next write of the same target.
bool WriteFileAtomic(const std::string& path, const std::string& text);

// The name of the temporary file that WriteFileAtomic uses for path.
std::string AtomicTempPath(const std::string& path);

}  // namespace QELM

#endif
