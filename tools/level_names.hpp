// The words for levels on the command line and in reports, from the library's level table.
#ifndef TLS_PROFILE_LEVEL_NAMES_HPP
#define TLS_PROFILE_LEVEL_NAMES_HPP

#include <optional>
#include <string>

#include <json/value.h>

namespace tls_profile {

// A level's name (in any case) or number ("modern"/"1", ...), and, when follow_default is allowed,
// "default"/"0" (a service that follows the default level).
std::optional<int> parse_level(const std::string& text, bool allow_follow_default);

// What parse_level takes: "modern, intermediate, old, 1, 2 or 3", with "default" last when allowed.
std::string level_choices(bool allow_follow_default);

// "modern, intermediate, old or their numbers 1, 2, 3; for a service also default (0)".
std::string level_summary();

// The name of the policy the library applies for an effective level; a negative level gets no
// policy at all ("none").
std::string level_name(int effective_level);

// "modern (1)", "intermediate (7)".
std::string describe_level(int effective_level);

// A level in a JSON document, as every command names one: key ("effective-level",
// "default-level", "level") with the number, key + "-name" with its word.
void add_level_members(Json::Value& document, const std::string& key, int level);

}  // namespace tls_profile

#endif
