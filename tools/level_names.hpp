// The words for levels on the command line and in reports.
#ifndef TLS_PROFILE_LEVEL_NAMES_HPP
#define TLS_PROFILE_LEVEL_NAMES_HPP

#include <optional>
#include <string>

namespace tls_profile {

// "modern"/"1", "intermediate"/"2", "old"/"3", and, when follow_default is allowed,
// "default"/"0" (a service that follows the default level).
std::optional<int> parse_level(const std::string& text, bool allow_follow_default);

// The policy the library applies for an effective level: 1 modern, 3 old, every other value that
// is not negative intermediate; a negative level gets no policy at all ("none").
std::string level_name(int effective_level);

// "modern (1)", "intermediate (7)".
std::string describe_level(int effective_level);

}  // namespace tls_profile

#endif
