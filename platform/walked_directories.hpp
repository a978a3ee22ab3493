// The directories the trust rule's walk has stepped into, held open for the walks after it on the
// same thread. A check of every service walks the same long directory paths for each one (the
// template's, the reloader links', the programs'); holding each directory once saves resolving it
// again and again, and a held directory is looked at through its own descriptor every time.
#ifndef QELM_PLATFORM_WALKED_DIRECTORIES_HPP
#define QELM_PLATFORM_WALKED_DIRECTORIES_HPP

#include <string>
#include <unordered_map>

#include "trusted_file.hpp"

namespace QELM {

// While one lives, the walks of this thread (OpenTrustedDirectory and the walks below it) take the
// directories they pass from it and add to it. Only a walk that began at "/" uses it: its key is
// the sequence of components stepped from "/", none a link, so a directory is found under the
// steps that reached it and never under a name that might now mean something else. Nothing about a
// held directory is taken on trust: its owner and mode are read again through its descriptor at
// every use, as a new step would read them. Not to be shared between threads.
class WalkedDirectories {
public:
    WalkedDirectories();
    ~WalkedDirectories();
    WalkedDirectories(const WalkedDirectories&) = delete;
    WalkedDirectories& operator=(const WalkedDirectories&) = delete;

    // The one in force on this thread, or nullptr.
    static WalkedDirectories* current();

    // The held O_PATH descriptor of the directory reached by the steps shown (still held: dup it
    // to keep it), or -1 when none is held.
    int find(const std::string& shown) const;

    // Keeps a descriptor of directory (O_PATH) as the one the steps shown reach. A host with many
    // directories costs at most MAX_HELD descriptors: past that nothing more is held.
    void hold(const std::string& shown, int directory);

    static constexpr std::size_t MAX_HELD = 256;

private:
    std::unordered_map<std::string, FileDescriptor> held_;
    WalkedDirectories* previous_;
};

}  // namespace QELM

#endif
