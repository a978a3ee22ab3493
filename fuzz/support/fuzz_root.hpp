// What every fuzz target shares: a scratch root under the compiled-in prefix, returned between
// inputs to the state the target laid down, files read and written whole, and the check that
// turns a broken promise into a finding.
#ifndef QELMTLS_FUZZ_ROOT_HPP
#define QELMTLS_FUZZ_ROOT_HPP

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fuzzroot {

// Empties the scratch root and creates the library's directories again, without a data store.
void reset();

// Takes the scratch root as it is now (after reset() and what the target laid down) as the state
// every input starts from.
void keep_as_baseline();
// Returns the scratch root to the baseline, touching only what the last input changed: a
// rebuild per input costs more than most of what the targets look at. Anything it cannot account
// for (a directory of the layout replaced or written into) makes it rebuild the whole root.
void restore_baseline();

void write_file(const std::string& path, const std::string& bytes);
// The file's bytes; "<missing>" when it cannot be read.
std::string read_file(const std::string& path);
// The same for the file name in the directory fd.
void write_file_at(int dir, const std::string& name, const std::string& bytes);
std::string read_file_at(int dir, const std::string& name);

// A descriptor closed on every path.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Every entry below the scratch root (hidden ones included): path -> kind and content.
using Tree = std::map<std::string, std::string>;
Tree take_tree();

// From now on, notes what changes in the directories of the baseline: each is watched through
// inotify, which sees every entry made, removed, renamed, written or given other attributes,
// however close together in time, where a look at the tree before and after would read it whole
// twice.
void watch_changes();

// A path below the root (a directory itself for its own removal or move) that changed since
// watch_changes(), and whether it was taken away there.
struct Change {
    std::string path;
    bool removed;
};
// Every change since watch_changes(), in order; nullopt when the watch lost count (its queue ran
// over), so that nothing can be said of what changed.
std::optional<std::vector<Change>> changes_since_watch();

// The paths that changed since watch_changes() and are not now what the baseline has there
// (kind and content as take_tree() shows them; a path the baseline lacks counts when it exists
// now), in order; nullopt when the watch lost count. What no change touched is as the baseline
// has it, so this is take_tree() compared with the baseline's, without reading the whole tree.
std::optional<std::vector<std::string>> differing_from_baseline();
// Whether the baseline holds path.
bool in_baseline(const std::string& path);

// The names in the directory path (hidden ones included), without "." and "..".
std::vector<std::string> names_in_directory(const std::string& path);

// Leaves the library's last parse of the data store (kept for a load of the same bytes) as every
// input finds it: a parse of the baseline's store, written back, or where the baseline has none,
// of a store of "0" (which leaves nothing on the heap). What an input left there would be freed
// by the next input, and libFuzzer runs every input that allocates more than it frees a second
// time to look for a leak: half the inputs twice. Nothing is done when the watch saw nothing
// happen in the store's directory. For the end of an input.
void settle_store_parse();

// The directory of helper files (templates) that descriptors may name by a relative path; it is
// also the working directory of the target.
std::string work_dir();

// A promise that the input broke: printed, then abort() so that libFuzzer keeps the input.
void check(bool holds, const char* promise);

}  // namespace fuzzroot

#endif
