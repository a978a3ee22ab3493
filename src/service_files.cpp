// Split out of api_provider.cpp: its log lines keep the source name "api_provider.cpp" that they
// have always carried and that log filters and the tests match. Leave QELMTLS_LOG_SOURCE as it is.
#define QELMTLS_LOG_SOURCE "api_provider.cpp"

#include "service_files.hpp"

#include <cerrno>
#include <cstring>

#include <qelmtls/paths.hpp>

#include "file_name.hpp"
#include "json_file.hpp"
#include "log.hpp"

namespace qelmtls {

bool is_service_name(const std::string& service_name) {
    return QELM::IsFileName(service_name, QELM::DotNames::admit);
}

std::string loggable_name(const std::string& service_name) {
    std::string text;
    // The loop runs over the string's length, so it passes an embedded NUL: the three bytes a,
    // NUL, b come out as the four characters a\0b.
    for (char c : service_name) text += c == '\0' ? std::string("\\0") : std::string(1, c);
    return text;
}

bool accepted_name(const char* operation, const std::string& service_name) {
    if (is_service_name(service_name)) return true;
    QELMTLS_LOG("Invalid service name for %s: %s", operation, loggable_name(service_name).c_str());
    return false;
}

DescriptorRead read_descriptor_file(const std::string& path, Json::Value& document, int& error) {
    // Cleared so that a load which fails without setting errno reports 0, not a stale value from
    // an earlier call.
    errno = 0;
    if (!QELM::JsonLoadFile(path, document)) {
        error = errno;
        return DescriptorRead::unreadable;
    }
    error = 0;
    return document.isObject() ? DescriptorRead::read : DescriptorRead::not_an_object;
}

// The name goes into the path unchecked, so it has to pass accepted_name first. Only unreadable is
// logged here; not_an_object comes back silently with error 0, and the caller has to tell it apart
// from read.
DescriptorRead read_service_descriptor_file(const std::string& service_name, Json::Value& document,
                                            int& error) {
    const std::string path = descriptor_path(service_name);
    const DescriptorRead read = read_descriptor_file(path, document, error);
    if (read == DescriptorRead::unreadable)
        QELMTLS_LOG("Read service descriptor failed. [%d][%s] %s", error, strerror(error),
                    path.c_str());
    return read;
}

}  // namespace qelmtls
