/*
 * Turns a list of services and their verdicts into one plugin status line and its exit status. A
 * single pass counts the services that are not compliant and words their names; that count then
 * picks the status and also goes into the performance data, so the figures on both sides of the
 * bar agree. A check that could not be made has its own path, whose line carries no performance
 * data.
 */
#include "nagios_text.hpp"

#include "escaped_text.hpp"

namespace tls_profile {
namespace {

// A plugin's line ends at a line feed and its perfdata begin at "|": a service's name may hold
// neither.
std::string plugin_text(const std::string& text) {
    std::string shown = printable(text);
    for (char& c : shown)
        if (c == '|') c = '/';
    return shown;
}

// After each value come warning, critical, minimum and maximum. With 3 services of which 1 fails,
// this starts "services=3;;;0 not_compliant=1;;0;0;3": critical 0 makes a single failing service
// critical, as the exit status does.
std::string performance_data(const std::vector<MonitoredService>& services, int not_compliant) {
    const std::string total = std::to_string(services.size());
    std::string data = "services=" + total + ";;;0 not_compliant=" + std::to_string(not_compliant) +
                       ";;0;0;" + total;
    for (const char* kind : FINDING_KINDS) {
        // Kinds at zero are still written, so the set of labels is the same on each run.
        int count = 0;
        for (const MonitoredService& service : services)
            for (const std::string& failing : service.failing)
                if (failing == kind) ++count;
        std::string label = kind;
        for (char& c : label)
            if (c == '-') c = '_';
        data += " " + label + "=" + std::to_string(count) + ";;;0;" + total;
    }
    return data;
}

}  // namespace

NagiosStatus nagios_status(const std::vector<MonitoredService>& services) {
    NagiosStatus status;
    std::string named;
    int not_compliant = 0;
    for (const MonitoredService& service : services) {
        if (service.compliant) continue;
        ++not_compliant;
        std::string kinds;
        for (const std::string& kind : service.failing) kinds += (kinds.empty() ? "" : ", ") + kind;
        // Two failing services read "web (a, b); mail (c)".
        named += (named.empty() ? "" : "; ") + plugin_text(service.service) + " (" + kinds + ")";
    }
    const std::string total = std::to_string(services.size());
    const std::string noun = services.size() == 1 ? " service" : " services";
    // An empty list lands here too and is OK, with wording of its own.
    if (not_compliant == 0) {
        status.exit_status = NAGIOS_OK;
        status.line = "TLS-PROFILE OK - " + (services.empty() ? std::string("no service has joined")
                                                              : total + " of " + total + noun + " compliant");
    } else {
        status.exit_status = NAGIOS_CRITICAL;
        status.line = "TLS-PROFILE CRITICAL - " + std::to_string(not_compliant) + " of " + total + noun +
                      " not compliant: " + named;
    }
    status.line += " | " + performance_data(services, not_compliant);
    return status;
}

NagiosStatus nagios_unknown(const std::string& why) {
    NagiosStatus status;
    status.exit_status = NAGIOS_UNKNOWN;
    status.line = "TLS-PROFILE UNKNOWN - " + plugin_text(why);
    return status;
}

}  // namespace tls_profile
