// probe: audits a running endpoint against the level the library gives a service.
#ifndef TLS_PROFILE_PROBE_COMMAND_HPP
#define TLS_PROFILE_PROBE_COMMAND_HPP

#include <string>
#include <vector>

#include <json/value.h>

#include "endpoint_probe.hpp"

namespace tls_profile {

struct ProbeOptions {
    std::string starttls;         // "" or a protocol of starttls_protocols()
    std::string xmpp_domain;      // "" for the endpoint's host
    double timeout_seconds = 5;   // connecting, each STARTTLS reply, each handshake
    int jobs = ENDPOINT_OVERLAP;  // handshakes under way at once; 1: one after another
    int level = -1;               // --level: audit against this level, not a service's
};

// The checks as rows of a JSON document: check, expected, measured, result ("ok" or "differs").
Json::Value checks_document(const std::vector<ProbeCheck>& checks);

// What an audited endpoint came to, as probe --json and each endpoint of check --json say it:
// "failed" (it could not be audited), "matches" or "differs".
const char* probe_status_word(const ProbeFindings& findings);

// The members probe --json and each endpoint of check --json share, so that both name the same
// thing the same way: status (probe_status_word, or the caller's word), ok, message (why it
// could not be audited, worded; "" when it was, null in the document), handshakes and
// differences (null when it could not be audited).
void add_verdict_members(Json::Value& document, const char* status, bool ok,
                         const std::string& message, const ProbeFindings& findings);

// Exit status 1 also when the endpoint differs from the level in any check. service is "" when
// options.level names the level.
int run_probe(const Endpoint& endpoint, const std::string& service, const ProbeOptions& options,
              bool as_json);

}  // namespace tls_profile

#endif
