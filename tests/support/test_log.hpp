// The test executable's own syslog: every line the library logs is kept here, and compared with
// the lines a test expects, priority and source included.
#ifndef QELMTLS_TEST_LOG_HPP
#define QELMTLS_TEST_LOG_HPP

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testlog {

// The sources the library's lines name in their "%s:%d " prefix.
inline constexpr char API_PROVIDER[] = "api_provider.cpp";
inline constexpr char FRAMEWORK_CONFIG[] = "framework_config.cpp";
inline constexpr char PROFILE_CONFIG[] = "profile_config.cpp";
inline constexpr char VALIDATOR[] = "validator.cpp";

struct Line {
    int priority;
    std::string source;  // API_PROVIDER, ... from the "%s:%d " prefix
    int line;            // the number from the prefix
    std::string text;    // what follows the prefix
};

void clear();
std::vector<Line> lines();
// The texts only, in order.
std::vector<std::string> texts();
// Every line as "source: text", for failure messages.
std::string dump();

struct Expected {
    std::string source;  // API_PROVIDER, ...
    std::string text;
};

// A line as each source logs it.
Expected api(const std::string& text);        // API_PROVIDER: installers, join, leave, rendering
Expected store(const std::string& text);      // FRAMEWORK_CONFIG: the data store
Expected profile(const std::string& text);    // PROFILE_CONFIG: the context factory
Expected validator(const std::string& text);  // VALIDATOR: the store's format
Expected lock(const std::string& text);       // FRAMEWORK_CONFIG: the writers' lock

// Every line at LOG_ERR, in this order, with these sources and texts, and no other line.
::testing::AssertionResult exactly(const std::vector<Line>& lines,
                                   const std::vector<Expected>& expected);

// "[<errno>][<strerror text>]", as failure lines carry it.
std::string error_part(int error);

}  // namespace testlog

#endif
