// The one way the library logs: one syslog line at LOG_ERR, prefixed with the logging source's own
// file name and line ("%s:%d "). The message is always a literal format with arguments, so text
// from outside (a service name holding "%n") prints as text.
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

#define QELMTLS_LOG(format, ...)                                                     \
    ::syslog(LOG_ERR, "%s:%d " format, ::qelmtls::detail::source_file_name(__FILE__), \
             __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#endif
