/*
 * Gives each thread a stack of descriptor tables: constructing one puts it in force and destroying
 * it brings back the one before, so they must end in reverse order. A full table or failed dup
 * leaves the directory unheld.
 */
#include "walked_directories.hpp"

#include <fcntl.h>

namespace QELM {
namespace {

thread_local WalkedDirectories* in_force = nullptr;

}  // namespace

WalkedDirectories::WalkedDirectories() : previous_(in_force) { in_force = this; }

WalkedDirectories::~WalkedDirectories() { in_force = previous_; }

WalkedDirectories* WalkedDirectories::current() { return in_force; }

int WalkedDirectories::find(const std::string& shown) const {
    const auto found = held_.find(shown);
    return found == held_.end() ? -1 : found->second.get();
}

void WalkedDirectories::hold(const std::string& shown, int directory) {
    if (held_.size() >= MAX_HELD || held_.count(shown) != 0) return;
    FileDescriptor copy(fcntl(directory, F_DUPFD_CLOEXEC, 0));
    if (copy.valid()) held_.emplace(shown, std::move(copy));
}

}  // namespace QELM
