#include "support/log_expect.hpp"

#include <syslog.h>

#include <cstring>

namespace logexpect {
namespace {

std::string listing(const std::vector<testlog::Line>& lines) {
    std::string text;
    for (const testlog::Line& line : lines)
        text += "  [" + std::to_string(line.priority) + "] " + line.source + ": " + line.text +
                "\n";
    return text;
}

std::string listing(const std::vector<Expected>& lines) {
    std::string text;
    for (const Expected& line : lines)
        text += "  [" + std::to_string(LOG_ERR) + "] " + line.source + ": " + line.text + "\n";
    return text;
}

bool same(const testlog::Line& line, const Expected& expected) {
    return line.priority == LOG_ERR && line.source == expected.source &&
           line.text == expected.text;
}

}  // namespace

::testing::AssertionResult exactly(const std::vector<testlog::Line>& lines,
                                   const std::vector<Expected>& expected) {
    bool equal = lines.size() == expected.size();
    for (size_t i = 0; equal && i < lines.size(); ++i) equal = same(lines[i], expected[i]);
    if (equal) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "logged:\n"
                                         << listing(lines) << "expected:\n"
                                         << listing(expected);
}

std::string error_part(int error) {
    return "[" + std::to_string(error) + "][" + std::strerror(error) + "]";
}

}  // namespace logexpect
