// The library's own log lines, as the tool shows them with --verbose.
//
// The library reports through syslog(3) and nothing else. openlog's LOG_PERROR would copy each
// line to standard error byte for byte, and a line may carry a path or a name from a registration
// config, control characters and all, straight to the administrator's terminal. So the tool
// defines syslog itself: a program's own definition comes before the C library's for every library
// it loads. Each line still goes to the system log unchanged (vsyslog); with echo on it is also
// printed on standard error, "tls-profile: " and the line escaped as console.hpp's printable does.
#ifndef TLS_PROFILE_LIBRARY_LOG_HPP
#define TLS_PROFILE_LIBRARY_LOG_HPP

namespace tls_profile {

// Off until called; the tool turns it on for --verbose after openlog (without LOG_PERROR).
void echo_library_log(bool on);

}  // namespace tls_profile

#endif
