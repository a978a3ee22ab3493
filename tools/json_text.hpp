// JSON documents in and out of the tool.
#ifndef TLS_PROFILE_JSON_TEXT_HPP
#define TLS_PROFILE_JSON_TEXT_HPP

#include <string>

#include <json/value.h>

namespace tls_profile {

// The most a JSON document given to the tool may hold: a registration config is a few hundred
// bytes per service.
constexpr std::size_t MAX_DOCUMENT_BYTES = 1 << 20;

// Reads one strict JSON document (an object or an array, nothing after it, at most
// MAX_DOCUMENT_BYTES) from a regular file at path, or from standard input for "-". On failure
// returns false and says why in error, as a sentence without its full stop. Never throws.
bool read_json_document(const std::string& path, Json::Value& document, std::string& error);

// The same with comments, // to the end of the line and /* */, where JSON allows white space:
// for a file an administrator keeps by hand (check's endpoints file, shipped as an example whose
// lines say what it is for). What the tool writes or hands to the library stays strict.
bool read_commented_json_document(const std::string& path, Json::Value& document,
                                  std::string& error);

// The same, for a document that root acts on (a registration config to join): a file is read
// only when the library's trust rule lets it (APIProvider::open_trusted_file), and what is read
// is what was checked.
bool read_trusted_json_document(const std::string& path, Json::Value& document,
                                std::string& error);

// The member, or a null value when object is not an object or has no such member: JsonCpp throws
// when it is asked for a member of anything but an object.
const Json::Value& member(const Json::Value& object, const std::string& key);

// Standard output, on one line, members in name order, text as valid UTF-8 (see valid_utf8).
void print_json(const Json::Value& document);

}  // namespace tls_profile

#endif
