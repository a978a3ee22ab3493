#include "replaced_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "atomic_file.hpp"
#include "log.hpp"

namespace qelmtls {
namespace {

bool restore_link(const std::string& path, const std::string& target) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && unlink(path.c_str()) != 0)
        return false;
    return symlink(target.c_str(), path.c_str()) == 0;
}

}  // namespace

bool ReplacedFiles::kept(const std::string& path) const {
    for (const Kept& entry : kept_)
        if (entry.path == path) return true;
    return false;
}

void ReplacedFiles::keep_file(const std::string& path) {
    struct stat st {};
    std::string content;
    if (kept(path) || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (QELM::ReadFileText(path, content)) kept_.push_back({path, false, content});
}

void ReplacedFiles::keep_link(const std::string& path) {
    struct stat st {};
    if (kept(path) || lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) return;
    target.resize(static_cast<size_t>(length));
    kept_.push_back({path, true, target});
}

void ReplacedFiles::restore() const {
    for (const Kept& entry : kept_) {
        errno = 0;
        bool restored = entry.is_link ? restore_link(entry.path, entry.content)
                                      : QELM::WriteFileAtomic(entry.path, entry.content);
        if (!restored) {
            int error = errno;
            QELMTLS_LOG("Restore replaced file failed. [%d][%s]: %s", error, strerror(error),
                        entry.path.c_str());
        }
    }
}

}  // namespace qelmtls
