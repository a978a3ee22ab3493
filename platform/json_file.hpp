// JSON documents in files.
#ifndef QELM_PLATFORM_JSON_FILE_HPP
#define QELM_PLATFORM_JSON_FILE_HPP

#include <string>

#include <json/value.h>

#include "atomic_file.hpp"

namespace QELM {

// Parses the file strictly as standard JSON (no comments, nothing after the document, no
// duplicate keys) into value. False when the file cannot be read (errno from the system) or is
// not valid JSON (errno EBADMSG); value is then unspecified. Never throws.
bool JsonLoadFile(const std::string& path, Json::Value& value);

// Writes value as JSON text, replacing the file atomically with the given mode (see
// WriteFileAtomic). False with errno set on failure, the previous file left as it was. Never
// throws.
bool JsonSaveFile(const std::string& path, const Json::Value& value, FileMode mode);

// The same with mode 0644, whatever the replaced file's mode was.
bool JsonSaveFile(const std::string& path, const Json::Value& value);

// The same strict parse from memory.
bool JsonParseText(const std::string& text, Json::Value& value);

}  // namespace QELM

#endif
