// The endpoints file of check as an administrator may write it, read against a store in which a
// few services have joined. The file is taken whole or refused with every broken rule; what it
// lists belongs to joined services, is written in the file, speaks what its scheme says and
// reads back as the same endpoint.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "endpoint_list.hpp"
#include "json_file.hpp"
#include "starttls_dialogues.hpp"
#include "support/fuzz_root.hpp"

namespace {

using fuzzroot::check;
using tls_profile::ListProblem;

const char JOINED[] = R"({"web": {"display-name": "Web"}, "mail": {"display-name": "Mail"},
    "directory": {}, "db": {}, "chat": {}, "files": {}})";

bool same(const tls_profile::Endpoint& a, const tls_profile::Endpoint& b) {
    return a.host == b.host && a.port == b.port;
}

bool valid_port(const std::string& port) {
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long number = std::stol(port);
    return number >= 1 && number <= 65535;
}

// The listed endpoint is one of the file's strings, of its service, with its scheme's protocol.
void check_listed(const Json::Value& endpoints, const tls_profile::ListedEndpoint& listed) {
    bool written = false;
    for (const Json::Value& text : endpoints)
        written = written || (text.isString() && text.asString() == listed.text);
    check(written, "a listed endpoint is a string of its service in the file");
    check(valid_port(listed.endpoint.port), "a listed endpoint has a port from 1 to 65535");
    // Every endpoint the parser takes reads back as itself: brackets hold only an IPv6 address.
    const std::optional<tls_profile::Endpoint> again =
        tls_profile::parse_endpoint(tls_profile::endpoint_text(listed.endpoint));
    check(again && same(*again, listed.endpoint), "a listed endpoint reads back as itself");
    const std::string::size_type scheme_end = listed.text.find("://");
    if (scheme_end == std::string::npos) {
        check(listed.starttls.protocol == nullptr, "an endpoint without a scheme is plain TLS");
        return;
    }
    const std::optional<tls_profile::EndpointScheme> scheme =
        tls_profile::endpoint_scheme(listed.text.substr(0, scheme_end));
    check(scheme && scheme->starttls.protocol == listed.starttls.protocol,
          "a listed endpoint speaks what its scheme says");
}

// How many broken rules a document can have at most: one per member and one per element, and
// the count.
std::size_t most_problems(const Json::Value& document) {
    std::size_t most = 1;
    for (const Json::Value& endpoints : document) most += 1 + (endpoints.isArray() ? endpoints.size() : 0);
    return most;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Json::Value joined = [] {
        Json::Value services;
        QELM::JsonParseText(JOINED, services);
        return services;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json::Value document;
    if (!QELM::JsonParseText(text, document)) return 0;

    tls_profile::EndpointList list;
    std::vector<ListProblem> problems;
    const bool parsed = tls_profile::parse_endpoint_list(document, joined, list, problems);
    check(parsed == problems.empty(), "a file is taken exactly when it breaks no rule");
    if (!document.isObject()) {
        check(problems.size() == 1 && problems[0].kind == ListProblem::Kind::not_an_object,
              "a document that is no object is one problem");
        return 0;
    }
    check(problems.size() <= most_problems(document), "a file has a problem per member or element");

    std::size_t count = 0;
    for (const auto& [service, listed] : list) {
        check(joined.isMember(service) && document.isMember(service),
              "only joined services of the file have endpoints");
        count += listed.size();
        for (const tls_profile::ListedEndpoint& endpoint : listed)
            check_listed(document[service], endpoint);
    }
    std::size_t written = 0;
    for (const Json::Value& endpoints : document)
        if (endpoints.isArray()) written += endpoints.size();
    bool too_many = false;
    for (const ListProblem& problem : problems)
        too_many = too_many || problem.kind == ListProblem::Kind::too_many;
    check(too_many == (written > tls_profile::MAX_LISTED_ENDPOINTS),
          "a file that lists too many endpoints says so");
    if (parsed) check(count == written, "a file that is taken lists every endpoint it holds");
    return 0;
}
