// How the tool speaks: results on standard output, one sentence per failure on standard error,
// and three exit statuses.
#ifndef TLS_PROFILE_CONSOLE_HPP
#define TLS_PROFILE_CONSOLE_HPP

#include <string>

namespace tls_profile {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;  // the operation failed or, for probe, the endpoint differs
constexpr int EXIT_USAGE = 2;   // the command line is wrong; nothing was done

// Prints "tls-profile: <sentence>" on standard error and returns EXIT_FAILED.
int fail(const std::string& sentence);

}  // namespace tls_profile

#endif
