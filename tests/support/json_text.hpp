// JSON documents written in tests as text.
#ifndef QELMTLS_TEST_JSON_TEXT_HPP
#define QELMTLS_TEST_JSON_TEXT_HPP

#include <string>
#include <vector>

#include <json/value.h>

namespace jsontext {

// The parsed document; a test's own text that does not parse fails the test and yields null.
Json::Value parse(const std::string& text);

// count members of a "services" object, "filler-0" up, comma-separated, for a data store that must
// be large.
std::string filler_entries(int count);

// The display name the registration configs below give a service: "The <service> service".
std::string display_name(const std::string& service);

// A registration config of the services, each with its display name and /bin/true as reloader.
Json::Value registration_config(const std::vector<std::string>& services);

}  // namespace jsontext

#endif
