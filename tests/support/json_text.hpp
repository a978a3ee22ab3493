// JSON documents written in tests as text.
#ifndef QELMTLS_TEST_JSON_TEXT_HPP
#define QELMTLS_TEST_JSON_TEXT_HPP

#include <string>

#include <json/value.h>

namespace jsontext {

// The parsed document; a test's own text that does not parse fails the test and yields null.
Json::Value parse(const std::string& text);

// count members of a "services" object, "filler-0" up, comma-separated, for a data store that must
// be large.
std::string filler_entries(int count);

}  // namespace jsontext

#endif
