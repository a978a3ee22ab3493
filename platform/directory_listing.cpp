#include "directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

namespace {

// VORN_ENUM_ENTRIES admits every entry but "." and "..", and the ".<name>.<slot>.tmp" files
// (".<name>.tmp" in earlier versions) that the library's atomic writers keep beside their targets
// while writing, which must never be taken for a descriptor or a reloader. Other hidden names are
// admitted: a service may be named ".web".
bool admitted(const char* name) {
    if (name[0] != '.') return true;
    const std::string text(name);
    const bool temporary = text.size() > 5 && text.compare(text.size() - 4, 4, ".tmp") == 0;
    return text != "." && text != ".." && !temporary;
}

// The admitted names of the directory fd, or false with errno set when reading it fails. Read
// straight into the stack: opendir's buffer is a heap block of 32 KiB for what is, in the
// library's directories, a few dozen names.
bool read_names(int fd, std::vector<std::string>& names) {
    alignas(8) char buffer[8192];
    for (;;) {
        const ssize_t got = getdents64(fd, buffer, sizeof buffer);
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (admitted(entry->d_name)) names.emplace_back(entry->d_name);
        }
    }
}

bool list_sorted(const char* directory, std::vector<std::string>& names) {
    const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool read = false;
    try {
        read = read_names(fd, names);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    int error = errno;
    close(fd);
    errno = error;
    if (!read) return false;
    // std::string orders by unsigned bytes, so the order does not depend on the locale.
    std::sort(names.begin(), names.end());
    return true;
}

}  // namespace

// A failure to append part way leaves the names appended so far in the list.
int VORNFileEnumDir(const char* directory, int flags, VORNSzList** list, int selector) {
    if (directory == nullptr || list == nullptr || flags != VORN_ENUM_NO_FLAGS ||
        selector != VORN_ENUM_ENTRIES) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> names;
    if (!list_sorted(directory, names)) return -1;
    int appended = 0;
    for (const std::string& name : names) {
        if (VORNSzListAdd(list, name.c_str()) != 0) return -1;
        ++appended;
    }
    return appended;
}
