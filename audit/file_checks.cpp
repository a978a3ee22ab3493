/*
 * Turns the outcome of system calls and library reads into a FileCheck, so callers get a reason as
 * data instead of errno. Programs are judged by stat and access without being opened; templates
 * and other files by reading them, with failures sorted in one place.
 */
#include "file_checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "atomic_file.hpp"

namespace tls_profile {
namespace {

// The platform's readers fail with EISDIR, EINVAL or ELOOP for what is no regular file.
FileCheck read_failure(int error) {
    if (error == ENOENT) return {FileUse::missing, error};
    if (error == EISDIR || error == EINVAL || error == ELOOP) return {FileUse::not_regular, error};
    return {FileUse::unreachable, error};
}

}  // namespace

FileCheck check_program(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return errno == ENOENT ? FileCheck{FileUse::missing, ENOENT}
                               : FileCheck{FileUse::unreachable, errno};
    // A directory can pass X_OK too, since there it means search permission, so the file type is
    // tested first.
    if (!S_ISREG(status.st_mode) || access(path.c_str(), X_OK) != 0)
        return {FileUse::not_executable, 0};
    return {};
}

FileCheck check_trusted_program(const std::string& path) {
    if (access(path.c_str(), X_OK) == 0) return {};
    return errno == ENOENT ? FileCheck{FileUse::missing, ENOENT} : FileCheck{FileUse::not_executable, 0};
}

FileCheck check_template(const std::string& path) {
    std::string nothing;
    // With a limit of 0 only the verdict counts, and the text is dropped.
    return read_file_head(path, 0, nothing);
}

FileCheck read_file_head(const std::string& path, std::size_t limit, std::string& text) {
    if (QELM::ReadFileHead(path, limit, text)) return {};
    // errno must still be the reader's own, so no other call may come between.
    return read_failure(errno);
}

FileCheck read_file(const std::string& path, std::string& text) {
    if (QELM::ReadFileText(path, text)) return {};
    return read_failure(errno);
}

bool distrusted(const qelmtls::TrustFinding& finding) {
    return finding.reason == qelmtls::TrustReason::not_owned ||
           finding.reason == qelmtls::TrustReason::writable;
}

}  // namespace tls_profile
