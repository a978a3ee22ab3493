// The test executable's own syslog: every line the library logs is kept here for assertions.
#ifndef QELMTLS_TEST_LOG_CAPTURE_HPP
#define QELMTLS_TEST_LOG_CAPTURE_HPP

#include <string>
#include <vector>

namespace testlog {

struct Line {
    int priority;
    std::string source;  // "api_provider.cpp" from the "%s:%d " prefix
    int line;            // the number from the prefix
    std::string text;    // what follows the prefix
};

void clear();
std::vector<Line> lines();
// The texts only, in order.
std::vector<std::string> texts();
// Every line as "source: text", for failure messages.
std::string dump();

}  // namespace testlog

#endif
