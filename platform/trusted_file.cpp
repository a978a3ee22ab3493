#include "trusted_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "walked_directories.hpp"

namespace QELM {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void FileDescriptor::reset(int fd) {
    if (fd_ >= 0) {
        const int saved = errno;
        close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

namespace {

using Reason = TrustFailure::Reason;

constexpr mode_t WRITABLE_BY_OTHERS = S_IWGRP | S_IWOTH;

bool ours(uid_t owner) { return owner == 0 || owner == geteuid(); }

std::string joined(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

bool fail(TrustFailure& why, Reason reason, const std::string& path, uid_t owner, int error) {
    why = TrustFailure{reason, path, owner, error};
    errno = error;
    return false;
}

// A directory on the way: whoever may write it decides what its entries are. A sticky directory of
// root's lets others write only entries of their own, so it passes where sticky counts, and the
// entry taken from it must then be ours (sticky_writable).
bool directory_passes(const struct stat& st, const std::string& shown, bool sticky_counts,
                      TrustFailure& why) {
    if (!ours(st.st_uid)) return fail(why, Reason::not_owned, shown, st.st_uid, EPERM);
    if ((st.st_mode & WRITABLE_BY_OTHERS) == 0) return true;
    if (sticky_counts && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0) return true;
    return fail(why, Reason::writable, shown, st.st_uid, EPERM);
}

bool sticky_writable(const struct stat& st) { return (st.st_mode & WRITABLE_BY_OTHERS) != 0; }

// The target of the link name in directory; name "" for the link that directory itself is (an
// O_PATH descriptor of it, not followed).
bool read_link(int directory, const std::string& name, std::string& target) {
    char buffer[PATH_MAX];
    const ssize_t length = readlinkat(directory, name.c_str(), buffer, sizeof buffer);
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) >= sizeof buffer) {
        errno = ENAMETOOLONG;
        return false;
    }
    target.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

// The entry name in directory opened for its path only, no link followed, and looked at.
bool open_entry(int directory, const std::string& name, FileDescriptor& file, struct stat& st) {
    file.reset(openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return file.valid() && fstat(file.get(), &st) == 0;
}

// "/" itself, taken from walked when it holds it (and held there once opened), since every walk
// of a run starts there.
bool open_root(FileDescriptor& at, struct stat& st, TrustFailure& why,
               WalkedDirectories* walked = nullptr) {
    const int held = walked != nullptr ? walked->find("/") : -1;
    at.reset(held >= 0 ? fcntl(held, F_DUPFD_CLOEXEC, 0) : open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid() || fstat(at.get(), &st) != 0) return fail(why, Reason::unreachable, "/", 0, errno);
    if (walked != nullptr && held < 0) walked->hold("/", at.get());
    return true;
}

bool is_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool IsDistrust(const TrustFailure& failure) {
    return failure.reason == Reason::not_owned || failure.reason == Reason::writable;
}

std::vector<std::string> PathComponents(const std::string& path) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

namespace {

// Takes at, whose steps from "/" at_shown gives, past the longest run of the next steps in rest
// (the next one last) that ends on a held directory, leaving at least the last step to be taken.
// The directory is looked at afresh through its descriptor, as a step would look at it; what lies
// between is not looked at again, since nothing is resolved through it any more. False with why
// set when the held directory no longer passes.
bool skip_held(const WalkedDirectories& walked, FileDescriptor& at, struct stat& at_st,
               std::string& at_shown, std::vector<std::string>& rest, TrustFailure& why) {
    std::string key = at_shown, found_key;
    std::size_t found_steps = 0;
    int found = -1;
    for (std::size_t steps = 1; steps < rest.size(); ++steps) {
        const std::string& component = rest[rest.size() - steps];
        if (component == ".") break;  // a walk takes no step for it, so no key holds it
        key = joined(key, component);
        const int held = walked.find(key);
        if (held < 0) continue;
        found = held;
        found_key = key;
        found_steps = steps;
    }
    if (found < 0) return true;
    FileDescriptor directory(fcntl(found, F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    if (!directory.valid() || fstat(directory.get(), &st) != 0)
        return fail(why, Reason::unreachable, found_key, 0, errno);
    if (!directory_passes(st, found_key, true, why)) return false;
    at = std::move(directory);
    at_st = st;
    at_shown = found_key;
    rest.resize(rest.size() - found_steps);
    return true;
}

// Where a walk starts: its directory, taken over by the walk, and what that directory is when the
// caller has just looked at it through the same descriptor (nullptr: the walk looks).
struct WalkStart {
    FileDescriptor& directory;
    const struct stat* seen;
};

// Where a walk ends that names an entry: what the entry was seen to be, no link, by the look that
// told the walk it could stop there.
struct WalkEnd {
    struct stat st {};
    bool seen = false;
};

// WalkToEntry; from_root when directory is "/" as the walk itself opened it, so that shown is the
// sequence of steps from "/" and the thread's held directories may serve.
bool walk(WalkStart start, std::string& shown, std::string& name, WalkCheck check, bool from_root,
          TrustFailure& why, WalkEnd* end = nullptr) {
    FileDescriptor& directory = start.directory;
    const bool every = check == WalkCheck::every_directory;
    WalkedDirectories* const walked = every ? WalkedDirectories::current() : nullptr;
    // Whether at_shown is the steps from "/" that reached at: a link resets it to "/" or leaves
    // it where the link lies, a directory adds its own step.
    bool keyed = from_root;
    // Held directories are looked for where a walk from "/" starts: the start and each absolute
    // link.
    bool at_start = from_root;
    FileDescriptor at(std::move(directory));
    struct stat at_st {};
    if (at.valid() && start.seen != nullptr)
        at_st = *start.seen;
    else if (!at.valid() || fstat(at.get(), &at_st) != 0)
        return fail(why, Reason::unreachable, shown, 0, errno);
    std::string at_shown = shown;
    std::vector<std::string> rest = PathComponents(name);
    std::reverse(rest.begin(), rest.end());  // the next component last
    std::string entry;
    int links = 0;
    while (!rest.empty()) {
        if (at_start && walked != nullptr && !skip_held(*walked, at, at_st, at_shown, rest, why))
            return false;
        at_start = false;
        entry = rest.back();
        rest.pop_back();
        if (entry == ".") {
            entry.clear();  // "a/." ends on a itself
            continue;
        }
        const std::string entry_shown = joined(at_shown, entry);
        // The entry the walk may end on is only looked at, by its name in at: a file or directory
        // there is the caller's to open, and a link there is read by its name as well. at passes
        // the rule, or is a sticky directory where the link must be ours, before the link is read,
        // so that nobody but root or the caller can put anything else under that name meanwhile.
        const bool last = rest.empty();
        FileDescriptor file;
        struct stat st {};
        const bool seen = last ? fstatat(at.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                               : open_entry(at.get(), entry, file, st);
        if (!seen) return fail(why, Reason::unreachable, entry_shown, 0, errno);
        if (S_ISLNK(st.st_mode)) {
            if (every && sticky_writable(at_st) && !ours(st.st_uid))
                return fail(why, Reason::not_owned, entry_shown, st.st_uid, EPERM);
            if (!every && !directory_passes(at_st, at_shown, false, why)) return false;
            if (++links > MAX_LINKS) return fail(why, Reason::unreachable, entry_shown, st.st_uid, ELOOP);
            std::string target;
            if (!(last ? read_link(at.get(), entry, target) : read_link(file.get(), "", target)))
                return fail(why, Reason::unreachable, entry_shown, st.st_uid, errno);
            if (target.empty()) return fail(why, Reason::unreachable, entry_shown, st.st_uid, ENOENT);
            std::vector<std::string> parts = PathComponents(target);
            rest.insert(rest.end(), parts.rbegin(), parts.rend());
            if (target[0] == '/') {
                if (!open_root(at, at_st, why, walked)) return false;
                at_shown = "/";
                keyed = at_start = true;
                if (every && !directory_passes(at_st, at_shown, true, why)) return false;
            }
            entry.clear();  // a link to "/" ends on it
            continue;
        }
        if (last) {  // the entry the walk leads to
            if (end != nullptr) {
                end->st = st;
                end->seen = true;
            }
            break;
        }
        if (!S_ISDIR(st.st_mode)) return fail(why, Reason::unreachable, entry_shown, st.st_uid, ENOTDIR);
        if (every && !directory_passes(st, entry_shown, true, why)) return false;
        if (keyed && walked != nullptr) walked->hold(entry_shown, file.get());
        at = std::move(file);
        at_st = st;
        at_shown = entry_shown;
        entry.clear();
    }
    if (!every && !directory_passes(at_st, at_shown, false, why)) return false;
    directory = std::move(at);
    shown = at_shown;
    name = entry;
    return true;
}

}  // namespace

bool WalkToEntry(FileDescriptor& directory, std::string& shown, std::string& name, WalkCheck check,
                 TrustFailure& why) {
    return walk({directory, nullptr}, shown, name, check, false, why);
}

namespace {

// OpenTrustedDirectory, giving in st what the directory opened was seen to be.
FileDescriptor open_trusted_directory(const std::string& path, struct stat& st, TrustFailure& why) {
    std::string absolute = path;
    if (path.empty()) {
        fail(why, Reason::unreachable, path, 0, ENOENT);
        return FileDescriptor();
    }
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            fail(why, Reason::unreachable, ".", 0, errno);
            return FileDescriptor();
        }
        absolute = joined(cwd, path);
    }
    FileDescriptor at;
    std::string shown = "/", name = absolute;
    if (!open_root(at, st, why, WalkedDirectories::current()) ||
        !directory_passes(st, shown, true, why) ||
        !walk({at, &st}, shown, name, WalkCheck::every_directory, true, why))
        return FileDescriptor();
    if (name.empty()) {  // it ends on a directory the walk stepped into, looked at for st
        if (fstat(at.get(), &st) != 0) {
            fail(why, Reason::unreachable, shown, 0, errno);
            return FileDescriptor();
        }
        return at;
    }
    const std::string entry_shown = joined(shown, name);
    // The directory itself may be held as well: the walk above went from "/", so entry_shown is
    // the steps that reach it.
    WalkedDirectories* const walked = WalkedDirectories::current();
    const int held = walked != nullptr ? walked->find(entry_shown) : -1;
    FileDescriptor entry(held >= 0 ? fcntl(held, F_DUPFD_CLOEXEC, 0)
                                   : openat(at.get(), name.c_str(),
                                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid() || fstat(entry.get(), &st) != 0) {
        fail(why, Reason::unreachable, entry_shown, 0, errno);
        return FileDescriptor();
    }
    if (!directory_passes(st, entry_shown, true, why)) return FileDescriptor();
    if (walked != nullptr && held < 0) walked->hold(entry_shown, entry.get());
    return entry;
}

}  // namespace

FileDescriptor OpenTrustedDirectory(const std::string& path, TrustFailure& why) {
    struct stat st {};
    return open_trusted_directory(path, st, why);
}

bool CheckHeldDirectory(int directory, const std::string& shown, TrustFailure& why) {
    struct stat st {};
    if (fstat(directory, &st) != 0) return fail(why, Reason::unreachable, shown, 0, errno);
    if (!S_ISDIR(st.st_mode)) return fail(why, Reason::unreachable, shown, st.st_uid, ENOTDIR);
    return directory_passes(st, shown, true, why);
}

FileDescriptor ReopenForReading(int fd) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return FileDescriptor(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

namespace {

// Where a checked file lies: its trusted directory, its name there and what it was seen to be.
struct CheckedEntry {
    FileDescriptor directory;
    std::string name;
    std::string shown;
    struct stat st {};
};

// OpenTrustedRegular but for the open: the entry checked by the rule, looked at without opening
// it (fstatat, no link followed), so that nothing but a regular file is ever opened. directory is
// taken over; directory_st is what it was just seen to be, or nullptr.
bool checked_regular(FileDescriptor directory, const struct stat* directory_st,
                     const std::string& shown, const std::string& name, FinalLink links,
                     CheckedEntry& checked, TrustFailure& why) {
    if (!is_file_name(name)) return fail(why, Reason::unreachable, joined(shown, name), 0, EINVAL);
    FileDescriptor at(std::move(directory));
    std::string at_shown = shown, entry = name;
    if (!at.valid()) return fail(why, Reason::unreachable, shown, 0, errno);
    // The walk's last look at the entry is the one the rule is applied to: looking again would
    // only see what only root or the caller could have changed.
    WalkEnd end;
    if (links == FinalLink::follow &&
        !walk({at, directory_st}, at_shown, entry, WalkCheck::every_directory, false, why, &end))
        return false;
    const std::string file_shown = joined(at_shown, entry);
    if (entry.empty()) return fail(why, Reason::not_regular, file_shown, 0, EISDIR);
    struct stat st = end.st;
    if (!end.seen && fstatat(at.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(why, Reason::unreachable, file_shown, 0, errno);
    if (S_ISLNK(st.st_mode)) return fail(why, Reason::unreachable, file_shown, st.st_uid, ELOOP);
    if (!S_ISREG(st.st_mode))
        return fail(why, Reason::not_regular, file_shown, st.st_uid,
                    S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (!ours(st.st_uid)) return fail(why, Reason::not_owned, file_shown, st.st_uid, EPERM);
    if ((st.st_mode & WRITABLE_BY_OTHERS) != 0)
        return fail(why, Reason::writable, file_shown, st.st_uid, EPERM);
    checked.directory = std::move(at);
    checked.name = entry;
    checked.shown = file_shown;
    checked.st = st;
    return true;
}

// The checked entry opened for reading. Its directory passed the rule, so only root or the caller
// could put something else under its name since it was looked at; what is opened is still
// compared with what was checked, and a FIFO put there would not be waited on. This open costs a
// lookup in a directory the walk has just read, where reopening a path descriptor through
// /proc/self/fd costs a walk of /proc on every file.
FileDescriptor opened_for_reading(const CheckedEntry& checked, mode_t& mode, TrustFailure& why) {
    FileDescriptor file(openat(checked.directory.get(), checked.name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || fstat(file.get(), &st) != 0) {
        fail(why, Reason::unreachable, checked.shown, 0, errno);
        return FileDescriptor();
    }
    if (st.st_dev != checked.st.st_dev || st.st_ino != checked.st.st_ino || !S_ISREG(st.st_mode) ||
        st.st_uid != checked.st.st_uid || (st.st_mode & WRITABLE_BY_OTHERS) != 0) {
        fail(why, Reason::unreachable, checked.shown, st.st_uid, ESTALE);
        return FileDescriptor();
    }
    mode = st.st_mode & 07777;
    return file;
}

// The directory part of path and its last component.
void split(const std::string& path, std::string& directory, std::string& name) {
    const std::string::size_type slash = path.rfind('/');
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

FileDescriptor OpenTrustedRegular(int directory, const std::string& shown, const std::string& name,
                                  FinalLink links, mode_t& mode, TrustFailure& why) {
    CheckedEntry checked;
    if (!checked_regular(FileDescriptor(fcntl(directory, F_DUPFD_CLOEXEC, 0)), nullptr, shown, name,
                         links, checked, why))
        return FileDescriptor();
    return opened_for_reading(checked, mode, why);
}

bool CheckTrustedFile(const std::string& path, TrustFailure& why) {
    std::string directory, name;
    split(path, directory, name);
    if (name.empty()) return fail(why, Reason::not_regular, path, 0, EISDIR);
    struct stat st {};
    FileDescriptor at = open_trusted_directory(directory, st, why);
    CheckedEntry checked;
    return at.valid() &&
           checked_regular(std::move(at), &st, directory, name, FinalLink::follow, checked, why);
}

FileDescriptor OpenTrustedFile(const std::string& path, mode_t& mode, TrustFailure& why) {
    std::string directory, name;
    split(path, directory, name);
    if (name.empty()) {
        fail(why, Reason::not_regular, path, 0, EISDIR);
        return FileDescriptor();
    }
    struct stat st {};
    FileDescriptor at = open_trusted_directory(directory, st, why);
    if (!at.valid()) return at;
    CheckedEntry checked;
    if (!checked_regular(std::move(at), &st, directory, name, FinalLink::follow, checked, why))
        return FileDescriptor();
    return opened_for_reading(checked, mode, why);
}

}  // namespace QELM
