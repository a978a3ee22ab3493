/*
 * Turns a JSON document of service names and endpoint texts into a list of endpoints per service,
 * gathering a sentence for each problem instead of stopping at the first. parse_endpoint_list
 * checks the document, the services and the total; parse_service checks one service's array, and
 * parse_listed reads one text. Success means that the call added no problem.
 */
#include "endpoint_list.hpp"

#include <optional>

#include "console.hpp"
#include "starttls_dialogues.hpp"

namespace tls_profile {
namespace {

std::string endpoint_forms() {
    return "HOST:PORT, [ADDRESS]:PORT or SCHEME://HOST[:PORT] with SCHEME " + scheme_list();
}

// The text is kept as written, scheme included, beside the parsed endpoint. An unknown scheme is
// refused rather than taken for part of a host.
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
        // With a default port of 25, "[::1]" becomes "[::1]:25". A bad port is not hidden by this:
        // "host:99999" becomes "host:99999:25", whose host then holds a colon without brackets and
        // is refused.
        if (!endpoint) endpoint = parse_endpoint(address + ":" + scheme->default_port);
    } else {
        endpoint = parse_endpoint(address);
    }
    if (!endpoint) return std::nullopt;
    listed.endpoint = *endpoint;
    return listed;
}

// Good entries are appended even when others in the same array are bad, so listed may be partly
// filled when problems are reported.
void parse_service(const std::string& where, const Json::Value& endpoints,
                   std::vector<ListedEndpoint>& listed, std::vector<std::string>& problems) {
    if (!endpoints.isArray()) {
        problems.push_back(where + " must be an array of endpoints.");
        return;
    }
    for (Json::Value::ArrayIndex i = 0; i < endpoints.size(); ++i) {
        // Names the entry by its index from 0, as in hosts.json: "mail"[2] for the third.
        const std::string at = where + "[" + std::to_string(i) + "]";
        const Json::Value& text = endpoints[i];
        std::optional<ListedEndpoint> endpoint =
            text.isString() ? parse_listed(text.asString()) : std::nullopt;
        if (endpoint)
            listed.push_back(*endpoint);
        else if (text.isString())
            problems.push_back(at + ": '" + printable(text.asString()) + "' is not " + endpoint_forms() + ".");
        else
            problems.push_back(at + " must be a string: " + endpoint_forms() + ".");
    }
}

}  // namespace

bool parse_endpoint_list(const Json::Value& document, const std::string& file,
                         const Json::Value& joined, EndpointList& list,
                         std::vector<std::string>& problems) {
    // The caller may pass in problems found earlier; only those added after this point make the
    // result false.
    const std::size_t before = problems.size();
    const std::string shown = printable(file);
    if (!document.isObject()) {
        problems.push_back(shown + " must be a JSON object: service name -> list of endpoints.");
        return false;
    }
    for (const std::string& service : document.getMemberNames()) {
        const std::string where = shown + ": \"" + printable(service) + "\"";
        // A joined that is not an object counts as no service having joined, which also keeps
        // isMember from being called on a value of another type.
        if (!joined.isObject() || !joined.isMember(service))
            problems.push_back(where + ": service " + printable(service) +
                               " has not joined the framework.");
        else
            parse_service(where, document[service], list[service], problems);
    }
    // Counts the array elements of all services, including malformed entries and services that
    // have not joined, so the limit applies to what the document lists and not to what was
    // accepted.
    std::size_t listed = 0;
    for (const Json::Value& endpoints : document)
        if (endpoints.isArray()) listed += endpoints.size();
    if (listed > MAX_LISTED_ENDPOINTS)
        problems.push_back(shown + " lists " + std::to_string(listed) + " endpoints; at most " +
                           std::to_string(MAX_LISTED_ENDPOINTS) + " are allowed.");
    return problems.size() == before;
}

}  // namespace tls_profile
