// check's verdict for node exporter's textfile collector: the Prometheus text exposition format,
// written atomically so that the collector never reads half a file.
#ifndef TLS_PROFILE_PROMETHEUS_TEXT_HPP
#define TLS_PROFILE_PROMETHEUS_TEXT_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace tls_profile {

// What monitoring is told of one service: its verdict and the kinds of finding that are not ok.
struct MonitoredService {
    std::string service;
    bool compliant = true;
    std::vector<std::string> failing;  // finding kinds, FINDING_KINDS' words
};

// Every kind of finding check makes, in the order of its table.
extern const char* const FINDING_KINDS[7];

// The exposition: tls_profile_check_timestamp_seconds, tls_profile_check_success (0 when the
// services could not be checked at all, and then nothing per service),
// tls_profile_service_compliant{service}, tls_profile_findings{kind} (how many services have a
// finding of the kind that is not ok), tls_profile_services and tls_profile_services_not_compliant.
std::string prometheus_text(const std::vector<MonitoredService>& services, bool checked,
                            std::int64_t time);

// Writes the text to file atomically (mode 0644): "" or why not, in words.
std::string write_prometheus_file(const std::string& file, const std::string& text);

}  // namespace tls_profile

#endif
