/*
 * Defines syslog itself, so that calls in the test executable land in a list in memory instead of
 * the system log. Both entry points format through record(), and the testlog functions read or
 * clear the list. One mutex guards it, so threads may log while a test looks.
 */
#include "support/test_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex mutex;
std::vector<testlog::Line> captured;

void record(int priority, const char* format, va_list args) {
    char buffer[8192];
    vsnprintf(buffer, sizeof buffer, format, args);
    testlog::Line line{priority, "", -1, buffer};
    // The library's format always begins "%s:%d ": split the prefix off when it is there.
    if (std::strncmp(format, "%s:%d ", 6) == 0) {
        const char* colon = std::strchr(buffer, ':');
        const char* blank = colon ? std::strchr(colon, ' ') : nullptr;
        if (colon && blank) {
            line.source.assign(buffer, static_cast<size_t>(colon - buffer));
            line.line = std::atoi(colon + 1);
            line.text = blank + 1;
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    captured.push_back(line);
}

}  // namespace

extern "C" void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

// glibc's headers redirect syslog to this name in fortified builds.
extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

namespace testlog {

void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    captured.clear();
}

// Returns a copy, so callers iterate without holding the lock.
std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return captured;
}

std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const Line& line : lines()) out.push_back(line.text);
    return out;
}

std::string dump() {
    std::string out;
    for (const Line& line : lines()) out += "  " + line.source + ": " + line.text + "\n";
    return out;
}

}  // namespace testlog
