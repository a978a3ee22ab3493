// levels: what each level gives, without a service, and the guidelines its lists come from.
#ifndef TLS_PROFILE_LEVELS_COMMAND_HPP
#define TLS_PROFILE_LEVELS_COMMAND_HPP

#include <string>

namespace tls_profile {

// "version 4.0 of Mozilla's Server Side TLS guidelines"
extern const char GUIDELINE[];

// The sentence that says which guidelines the levels follow and what that means for
// intermediate, the default: for levels, the help and the manual page.
std::string guideline_note();

// A table of the levels: name and number, protocols, security level, DH group; --json: one
// document {"guideline", "guideline-version", "new-store-default-level" (and -name), "levels":
// [{"level", "level-name", "protocols", "security-level", "dh-bits", "dh-file"}, ...]}.
int run_levels(bool as_json);

}  // namespace tls_profile

#endif
