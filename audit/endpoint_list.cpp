/*
 * Turns a JSON object of service names and endpoint arrays into an EndpointList, gathering
 * problems instead of stopping at the first bad entry. parse_endpoint_list checks the document and
 * each service's name, parse_service goes through one array, and parse_listed reads one string.
 * Good entries are kept beside bad ones, so the return value, not the list, tells whether the
 * document was sound.
 */
#include "endpoint_list.hpp"

#include <optional>

#include "starttls_dialogues.hpp"

namespace tls_profile {
namespace {

std::optional<ListedEndpoint> parse_listed(const std::string& text) {
    ListedEndpoint listed;
    listed.text = text;
    std::string address = text;
    const std::string::size_type scheme_end = text.find("://");
    std::optional<Endpoint> endpoint;
    if (scheme_end != std::string::npos) {
        std::optional<EndpointScheme> scheme = endpoint_scheme(text.substr(0, scheme_end));
        if (!scheme) return std::nullopt;
        listed.starttls = scheme->starttls;
        address = text.substr(scheme_end + 3);
        // A port may be left out where the scheme has one.
        endpoint = parse_endpoint(address);
        // With a default port of 25, "mail" fails the first parse and succeeds as "mail:25". A bad
        // port is not hidden by this: "mail:x" becomes "mail:x:25", whose host has a colon without
        // brackets and is refused.
        if (!endpoint) endpoint = parse_endpoint(address + ":" + scheme->default_port);
    } else {
        endpoint = parse_endpoint(address);
    }
    if (!endpoint) return std::nullopt;
    listed.endpoint = *endpoint;
    return listed;
}

void parse_service(const std::string& service, const Json::Value& endpoints,
                   std::vector<ListedEndpoint>& listed, std::vector<ListProblem>& problems) {
    using Kind = ListProblem::Kind;
    if (!endpoints.isArray()) {
        // An index of -1 marks a problem of the whole service or document, not of one entry.
        problems.push_back({Kind::not_an_array, service, -1, "", 0});
        return;
    }
    for (Json::Value::ArrayIndex i = 0; i < endpoints.size(); ++i) {
        const Json::Value& text = endpoints[i];
        // The type is checked first because asString would also convert a number to text.
        std::optional<ListedEndpoint> endpoint =
            text.isString() ? parse_listed(text.asString()) : std::nullopt;
        if (endpoint)
            listed.push_back(*endpoint);
        else if (text.isString())
            problems.push_back({Kind::not_an_endpoint, service, static_cast<int>(i), text.asString(), 0});
        else
            problems.push_back({Kind::not_a_string, service, static_cast<int>(i), "", 0});
    }
}

}  // namespace

std::string endpoint_forms() {
    return "HOST:PORT, [ADDRESS]:PORT or SCHEME://HOST[:PORT] with SCHEME " + scheme_list();
}

bool parse_endpoint_list(const Json::Value& document, const Json::Value& joined, EndpointList& list,
                         std::vector<ListProblem>& problems) {
    using Kind = ListProblem::Kind;
    // The caller's vector may already hold problems; only those added here make the result false.
    const std::size_t before = problems.size();
    if (!document.isObject()) {
        problems.push_back({Kind::not_an_object, "", -1, "", 0});
        return false;
    }
    for (const std::string& service : document.getMemberNames()) {
        // isObject comes first, as isMember is meant for objects. If joined is something else,
        // each service is reported as not joined.
        if (!joined.isObject() || !joined.isMember(service))
            problems.push_back({Kind::not_joined, service, -1, "", 0});
        else
            parse_service(service, document[service], list[service], problems);
    }
    std::size_t listed = 0;
    // Counts array entries across the whole document, including bad ones and those of services not
    // joined. Exactly MAX_LISTED_ENDPOINTS is still accepted.
    for (const Json::Value& endpoints : document)
        if (endpoints.isArray()) listed += endpoints.size();
    if (listed > MAX_LISTED_ENDPOINTS) problems.push_back({Kind::too_many, "", -1, "", listed});
    return problems.size() == before;
}

}  // namespace tls_profile
