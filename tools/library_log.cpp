// See library_log.hpp. A fortified build turns the library's syslog calls into __syslog_chk, so
// both are defined here; the tool's own code does not log.
#include "library_log.hpp"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <string>

#include "console.hpp"

namespace tls_profile {
namespace {

std::atomic<bool> echo{false};

std::string formatted(const char* format, va_list args) {
    va_list measured;
    va_copy(measured, args);
    const int length = std::vsnprintf(nullptr, 0, format, measured);
    va_end(measured);
    if (length < 0) return std::string();
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void log_line(int priority, const char* format, va_list args) {
    va_list echoed;
    va_copy(echoed, args);
    vsyslog(priority, format, args);
    if (echo.load()) {
        try {
            std::cout.flush();
            std::cerr << "tls-profile: " << printable(formatted(format, echoed)) << '\n';
        } catch (...) {
            // The line is in the system log; a copy that cannot be made is no failure.
        }
    }
    va_end(echoed);
}

}  // namespace

void echo_library_log(bool on) { echo.store(on); }

}  // namespace tls_profile

extern "C" void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    tls_profile::log_line(priority, format, args);
    va_end(args);
}

extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    tls_profile::log_line(priority, format, args);
    va_end(args);
}
