// The rules a file a service names must pass before the tool relies on it, each in one place:
// join asks them of a registration config's paths, check of the installed files.
#ifndef TLS_PROFILE_FILE_CHECKS_HPP
#define TLS_PROFILE_FILE_CHECKS_HPP

#include <cstddef>
#include <string>

#include <qelmtls/outcomes.hpp>

namespace tls_profile {

// Why a file cannot serve, as data: the tool says it in its own words.
enum class FileUse {
    usable,
    missing,         // nothing at the path (ENOENT)
    unreachable,     // the path cannot be examined or the file read: error says why
    not_regular,     // a directory, FIFO, device or socket
    not_executable,  // a program that is no regular file, or one the caller may not run
};

struct FileCheck {
    FileUse use = FileUse::usable;
    int error = 0;  // errno for unreachable
};

// A reloader: a regular file the caller may execute, links followed.
FileCheck check_program(const std::string& path);

// A reloader that the trust rule has just found to be a regular file, links followed: whether the
// caller may execute it, without looking at what it is again.
FileCheck check_trusted_program(const std::string& path);

// A template: a regular file that opens for reading. Opened as the library opens what it reads,
// for its path first, so a FIFO there is never opened for reading.
FileCheck check_template(const std::string& path);

// At most limit bytes of the regular file at path into text, read as the library reads; usable, or
// why not.
FileCheck read_file_head(const std::string& path, std::size_t limit, std::string& text);

// The whole regular file at path into text, read as the library reads (at most its size cap).
FileCheck read_file(const std::string& path, std::string& text);

// True when the finding says another user could change the file: not_owned or writable.
bool distrusted(const qelmtls::TrustFinding& finding);

}  // namespace tls_profile

#endif
