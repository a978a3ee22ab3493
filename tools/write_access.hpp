// Whether the caller may make the changes a writing command makes, asked before it starts: a
// user who is not root gets one plain sentence up front rather than a failure halfway through
// (and a system log line that names a file they never heard of).
#ifndef TLS_PROFILE_WRITE_ACCESS_HPP
#define TLS_PROFILE_WRITE_ACCESS_HPP

#include <optional>
#include <string>

namespace tls_profile {

// "permission denied: this user may not write PATH (run as root)." for the first directory or
// file the command changes that the caller's effective ids may not write; nullopt when it may
// write them all, when the command writes nothing (writes_files false, as for render --stdout),
// or when a path is missing or read-only for everyone: the command then fails in its own words.
std::optional<std::string> write_denied(const std::string& command, bool writes_files = true);

}  // namespace tls_profile

#endif
