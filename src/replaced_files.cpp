// Its lines belong to the join and leave operations that replace and restore files, whose log
// source they carry. Leave QELMTLS_LOG_SOURCE as it is.
#define QELMTLS_LOG_SOURCE "api_provider.cpp"

#include "replaced_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "atomic_file.hpp"
#include "log.hpp"

namespace qelmtls {
namespace {

bool read_link(const std::string& path, const struct stat& st, std::string& target) {
    target.assign(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) return false;
    target.resize(static_cast<size_t>(length));
    return true;
}

bool restore_file(const std::string& path, const std::string& content, mode_t mode) {
    return QELM::WriteFileAtomic(path, content, QELM::FileMode{mode, false}) && chmod(path.c_str(), mode) == 0;
}

// Only what an install may have left in the way is removed; a directory makes symlink fail.
bool restore_link(const std::string& path, const std::string& target) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) &&
        unlink(path.c_str()) != 0)
        return false;
    return symlink(target.c_str(), path.c_str()) == 0;
}

// A file rewritten with the same bytes would still be a new file to anyone holding the old one.
bool still_as_kept(const std::string& path, bool is_link, const std::string& content, mode_t mode) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    std::string now;
    if (is_link) return S_ISLNK(st.st_mode) && read_link(path, st, now) && now == content;
    return S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode && QELM::ReadFileText(path, now) &&
           now == content;
}

}  // namespace

bool ReplacedFiles::kept(const std::string& path) const { return kept_paths_.count(path) != 0; }

void ReplacedFiles::keep(const std::string& path) {
    struct stat st {};
    if (kept(path) || lstat(path.c_str(), &st) != 0) return;
    Kept entry{path, S_ISLNK(st.st_mode), std::string(), st.st_mode & 07777};
    bool read = entry.is_link ? read_link(path, st, entry.content)
                              : S_ISREG(st.st_mode) && QELM::ReadFileText(path, entry.content);
    if (!read) return;
    kept_.push_back(entry);
    kept_paths_.insert(path);
}

void ReplacedFiles::restore() const {
    for (const Kept& entry : kept_) {
        if (still_as_kept(entry.path, entry.is_link, entry.content, entry.mode)) continue;
        errno = 0;
        bool restored = entry.is_link ? restore_link(entry.path, entry.content)
                                      : restore_file(entry.path, entry.content, entry.mode);
        if (!restored) {
            int error = errno;
            QELMTLS_LOG("Restore replaced file failed. [%d][%s]: %s", error, strerror(error),
                        entry.path.c_str());
        }
    }
}

}  // namespace qelmtls
