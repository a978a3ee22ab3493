// The endpoints file of check: which running endpoints serve which joined service.
//
//   {"web": ["127.0.0.1:443", "[::1]:443"], "mail": ["smtp://127.0.0.1:25", "imap://mail:143"]}
//
// An endpoint is HOST:PORT, or [ADDRESS]:PORT for IPv6; a protocol's scheme ("smtp://", "pop3://",
// starttls_dialogues.hpp) before it speaks that protocol up to TLS first, and an implicit TLS
// scheme ("smtps://") is TLS from the first byte. Behind a scheme the port may be left out.
#ifndef TLS_PROFILE_ENDPOINT_LIST_HPP
#define TLS_PROFILE_ENDPOINT_LIST_HPP

#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "endpoint.hpp"
#include "starttls.hpp"

namespace tls_profile {

struct ListedEndpoint {
    std::string text;  // as the file gives it
    Endpoint endpoint;
    Starttls starttls = Starttls::none;
};

// The most endpoints one file may list, all services together: each may take a probe's bound.
constexpr std::size_t MAX_LISTED_ENDPOINTS = 1000;

// Service name -> its endpoints, in file order.
using EndpointList = std::map<std::string, std::vector<ListedEndpoint>>;

// The forms an endpoint may take, for a sentence: "HOST:PORT, [ADDRESS]:PORT or SCHEME://...".
std::string endpoint_forms();

// One broken rule of an endpoints file.
struct ListProblem {
    enum class Kind {
        not_an_object,    // the document is not a JSON object
        not_joined,       // service has not joined the framework
        not_an_array,     // service's member is not an array
        not_an_endpoint,  // element index of service is text, which is none of endpoint_forms()
        not_a_string,     // element index of service is not a string
        too_many,         // the file lists count endpoints, more than MAX_LISTED_ENDPOINTS
    };
    Kind kind;
    std::string service;
    int index = -1;
    std::string text;
    std::size_t count = 0;
};

// The endpoints of a document. False with every broken rule in problems, in document order; a
// service must be a member of joined (the data store's services object), and there may be at most
// MAX_LISTED_ENDPOINTS.
bool parse_endpoint_list(const Json::Value& document, const Json::Value& joined, EndpointList& list,
                         std::vector<ListProblem>& problems);

}  // namespace tls_profile

#endif
