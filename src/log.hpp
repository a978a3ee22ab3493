// The one way the library logs: one syslog line at LOG_ERR, prefixed with the logging source's own
// file name and line ("%s:%d "). The message is always a literal format with arguments, so text
// from outside (a service name holding "%n") prints as text.
//
// The source name is what administrators' filters and the tests match, so it must not change when
// code moves. A file split out of another keeps the name its lines have always carried by defining
// QELMTLS_LOG_SOURCE as that name before it includes this header (and says so at its top); a
// definition after the include is a redefinition, which the build refuses.
#ifndef QELMTLS_LOG_HPP
#define QELMTLS_LOG_HPP

#include <syslog.h>

namespace qelmtls::detail {

// __FILE__ carries the build machine's path; the log shows only the file name.
constexpr const char* source_file_name(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/') name = p + 1;
    return name;
}

}  // namespace qelmtls::detail

#ifndef QELMTLS_LOG_SOURCE
#define QELMTLS_LOG_SOURCE ::qelmtls::detail::source_file_name(__FILE__)
#endif

#define QELMTLS_LOG(format, ...) \
    ::syslog(LOG_ERR, "%s:%d " format, QELMTLS_LOG_SOURCE, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#endif
