// The trust rule (platform/trusted_file.hpp) as the library applies it to what it runs: the
// reloaders a join links and a reload runs.
#ifndef QELMTLS_FILE_TRUST_HPP
#define QELMTLS_FILE_TRUST_HPP

#include <string>
#include <vector>

#include <qelmtls/service_desc.hpp>

#include "trusted_file.hpp"

namespace qelmtls {

// Why the rule refuses, in the log's words: "is owned by another user", "may be written by its
// group or by others".
const char* distrust_words(const QELM::TrustFailure& failure);

// False when the rule refuses the file at path because someone else could change it (why says
// who and where). A missing file or one of the wrong kind passes here: what runs or reads it says
// so in its own words.
bool program_trusted(const std::string& path, QELM::TrustFailure& why);

// True when every reloader that joining the services would link is an absolute path that the rule
// trusts; otherwise logs a line for each one that is not, naming the service and why, and gives
// false.
bool join_reloaders_trusted(const std::vector<ServiceDesc>& services);

}  // namespace qelmtls

#endif
