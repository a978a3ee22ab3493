/*
 * Builds check's results as one string of gauge families and hands such a string to an atomic
 * writer. Each family's HELP and TYPE lines go in just before its samples, so the samples of one
 * metric stay together. The two families about the run itself come first, because a failed check
 * ends the text right after them.
 */
#include "prometheus_text.hpp"

#include <cerrno>
#include <cstring>

#include "atomic_file.hpp"

namespace tls_profile {
namespace {

// A label value: backslash, double quote and line feed escaped, as the format asks.
std::string label_value(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// name and help go in unescaped, so they must hold no line feed or backslash; the callers pass
// literals.
void family(std::string& text, const char* name, const char* help) {
    text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
}

}  // namespace

// A word in a service's failing list that is not here is counted under no kind.
const char* const FINDING_KINDS[7] = {"descriptor", "rendered", "reloader", "last-reload",
                                      "effect",     "dh",       "endpoints"};

std::string prometheus_text(const std::vector<MonitoredService>& services, bool checked,
                            std::int64_t time) {
    std::string text;
    family(text, "tls_profile_check_timestamp_seconds",
           "When tls-profile check ran, in seconds since the epoch.");
    text += "tls_profile_check_timestamp_seconds " + std::to_string(time) + "\n";
    family(text, "tls_profile_check_success",
           "Whether tls-profile check could look at the services (1) or not (0).");
    text += std::string("tls_profile_check_success ") + (checked ? "1" : "0") + "\n";
    // Going on would publish zero services and zero findings, which reads like a healthy result.
    if (!checked) return text;
    family(text, "tls_profile_service_compliant",
           "Whether the service is compliant with its TLS profile level (1) or not (0).");
    int not_compliant = 0;
    for (const MonitoredService& service : services) {
        text += "tls_profile_service_compliant{service=\"" + label_value(service.service) + "\"} " +
                (service.compliant ? "1" : "0") + "\n";
        if (!service.compliant) ++not_compliant;
    }
    family(text, "tls_profile_findings",
           "How many services have a finding of this kind that makes them not compliant.");
    for (const char* kind : FINDING_KINDS) {
        // A kind that no service fails still gets a sample of 0. Each failing list must name a
        // kind at most once for this to be a number of services: {dh, effect} and {dh} give dh 2,
        // effect 1 and the other five 0.
        int count = 0;
        for (const MonitoredService& service : services)
            for (const std::string& failing : service.failing)
                if (failing == kind) ++count;
        text += std::string("tls_profile_findings{kind=\"") + kind + "\"} " + std::to_string(count) + "\n";
    }
    family(text, "tls_profile_services", "How many services have joined the framework.");
    text += "tls_profile_services " + std::to_string(services.size()) + "\n";
    family(text, "tls_profile_services_not_compliant", "How many services are not compliant.");
    text += "tls_profile_services_not_compliant " + std::to_string(not_compliant) + "\n";
    return text;
}

// The reason comes from errno, so nothing may run between the failed write and strerror.
std::string write_prometheus_file(const std::string& file, const std::string& text) {
    if (QELM::WriteFileAtomic(file, text, QELM::FileMode{0644, false})) return std::string();
    return std::strerror(errno);
}

}  // namespace tls_profile
