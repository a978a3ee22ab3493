// What every operation on a service's own files shares: the check of the service's name, the
// name as a log line shows it, and the one reader of installed descriptor files.
#ifndef QELMTLS_SERVICE_FILES_HPP
#define QELMTLS_SERVICE_FILES_HPP

#include <string>

#include <json/value.h>

namespace qelmtls {

// A name that can stand in a service's file paths: one file-name component (not empty, no "/", no
// NUL). "." and ".." are admitted, as the ".conf" suffix always follows them.
bool is_service_name(const std::string& service_name);

// The name with a NUL shown as "\0": a NUL would end the logged name early and make "a\0b" read as
// the harmless "a".
std::string loggable_name(const std::string& service_name);

// True for a service name; otherwise logs "Invalid service name for <operation>: <name>" and is
// false, before any file is touched.
bool accepted_name(const char* operation, const std::string& service_name);

enum class DescriptorRead { read, unreadable, not_an_object };

// Reads a descriptor file as a JSON document: a regular file only (a FIFO is never waited on, a
// device never opened), of at most QELM::MAX_FILE_SIZE bytes. error: the errno of a file that
// cannot be read, else 0. Logs nothing: each caller names the file in its own line.
DescriptorRead read_descriptor_file(const std::string& path, Json::Value& document, int& error);

// The installed descriptor of the named service; logs "Read service descriptor failed.
// [<errno>][<text>] <path>" when it cannot be read.
DescriptorRead read_service_descriptor_file(const std::string& service_name, Json::Value& document,
                                            int& error);

}  // namespace qelmtls

#endif
