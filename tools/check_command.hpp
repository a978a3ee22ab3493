// check: whether what each joined service runs is what its level asks for, from its files and,
// when an endpoints file names them, its running endpoints.
#ifndef TLS_PROFILE_CHECK_COMMAND_HPP
#define TLS_PROFILE_CHECK_COMMAND_HPP

#include <string>

#include "probe_queue.hpp"

namespace tls_profile {

struct CheckOptions {
    std::string endpoints_file;  // "" for none; "-" for standard input
    double timeout_seconds = 5;  // each step of each endpoint's probe
    // The whole check: a probe still running then is cut short, and the endpoints after it are
    // not probed (reported as not reached).
    double deadline_seconds = 300;
    int jobs = DEFAULT_PROBE_JOBS;  // handshakes under way at once, over all endpoints
    bool quiet = false;          // print only what is not compliant
    // Each reloader's verify mode may take this long before it is stopped.
    double verify_timeout_seconds = 60;
    std::string prometheus_file;  // "" for none: where the verdict goes in the text format
    bool nagios = false;          // one status line and a monitoring plugin's exit status
};

// Exit status 0 when every service is compliant, 1 when one is not or nothing could be checked,
// 2 when the endpoints file cannot be used; with nagios 0, 2 and 3 (nagios_text.hpp). Changes
// nothing on disk but the Prometheus file it is given.
int run_check(const CheckOptions& options, bool as_json);

}  // namespace tls_profile

#endif
