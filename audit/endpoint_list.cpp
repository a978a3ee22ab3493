#include "endpoint_list.hpp"

#include <optional>


namespace tls_profile {
namespace {

const char ENDPOINT_FORMS[] = "HOST:PORT, [ADDRESS]:PORT, smtp://HOST:PORT or imap://HOST:PORT";

std::optional<ListedEndpoint> parse_listed(const std::string& text) {
    ListedEndpoint listed;
    listed.text = text;
    std::string address = text;
    const std::string::size_type scheme_end = text.find("://");
    if (scheme_end != std::string::npos) {
        std::optional<Starttls> protocol = parse_starttls(text.substr(0, scheme_end));
        if (!protocol) return std::nullopt;
        listed.starttls = *protocol;
        address = text.substr(scheme_end + 3);
    }
    std::optional<Endpoint> endpoint = parse_endpoint(address);
    if (!endpoint) return std::nullopt;
    listed.endpoint = *endpoint;
    return listed;
}

void parse_service(const std::string& service, const Json::Value& endpoints,
                   std::vector<ListedEndpoint>& listed, std::vector<ListProblem>& problems) {
    using Kind = ListProblem::Kind;
    if (!endpoints.isArray()) {
        problems.push_back({Kind::not_an_array, service, -1, "", 0});
        return;
    }
    for (Json::Value::ArrayIndex i = 0; i < endpoints.size(); ++i) {
        const Json::Value& text = endpoints[i];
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

const char* endpoint_forms() { return ENDPOINT_FORMS; }

bool parse_endpoint_list(const Json::Value& document, const Json::Value& joined, EndpointList& list,
                         std::vector<ListProblem>& problems) {
    using Kind = ListProblem::Kind;
    const std::size_t before = problems.size();
    if (!document.isObject()) {
        problems.push_back({Kind::not_an_object, "", -1, "", 0});
        return false;
    }
    for (const std::string& service : document.getMemberNames()) {
        if (!joined.isObject() || !joined.isMember(service))
            problems.push_back({Kind::not_joined, service, -1, "", 0});
        else
            parse_service(service, document[service], list[service], problems);
    }
    std::size_t listed = 0;
    for (const Json::Value& endpoints : document)
        if (endpoints.isArray()) listed += endpoints.size();
    if (listed > MAX_LISTED_ENDPOINTS) problems.push_back({Kind::too_many, "", -1, "", listed});
    return problems.size() == before;
}

}  // namespace tls_profile
