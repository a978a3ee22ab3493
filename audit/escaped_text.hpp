// Text from files, the data store and peers as the tool may show it: escaped for a terminal, or
// made valid UTF-8 for a JSON document.
#ifndef TLS_PROFILE_ESCAPED_TEXT_HPP
#define TLS_PROFILE_ESCAPED_TEXT_HPP

#include <string>

namespace tls_profile {

// A name from a file or the data store as text for a terminal: control characters, backslashes
// and bytes that are not UTF-8 as \n, \t, \\, \xHH.
std::string printable(const std::string& name);

// The same text as valid UTF-8 for a JSON document: every byte that is not part of a UTF-8
// character becomes U+FFFD.
std::string valid_utf8(const std::string& text);

}  // namespace tls_profile

#endif
