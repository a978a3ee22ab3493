// check's verdict as a monitoring plugin gives it: one status line with performance data, and
// the plugins' exit statuses (0 OK, 2 CRITICAL, 3 UNKNOWN).
#ifndef TLS_PROFILE_NAGIOS_TEXT_HPP
#define TLS_PROFILE_NAGIOS_TEXT_HPP

#include <string>
#include <vector>

#include "prometheus_text.hpp"

namespace tls_profile {

constexpr int NAGIOS_OK = 0;
constexpr int NAGIOS_CRITICAL = 2;
constexpr int NAGIOS_UNKNOWN = 3;

struct NagiosStatus {
    int exit_status = NAGIOS_UNKNOWN;
    std::string line;  // without its line feed
};

// OK when every service is compliant (or none has joined), CRITICAL naming each service that is
// not and its failing kinds; perfdata: services, not_compliant and one count per finding kind.
NagiosStatus nagios_status(const std::vector<MonitoredService>& services);

// UNKNOWN: the check could not be made; why is a sentence without its full stop.
NagiosStatus nagios_unknown(const std::string& why);

}  // namespace tls_profile

#endif
