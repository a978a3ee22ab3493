/*
 * Compares captured log lines with expected ones and, on a mismatch, prints both lists in the same
 * layout. The small builders pair a text with the source it should come from. An expected line
 * carries no priority, as LOG_ERR is implied throughout.
 */
#include "support/test_log.hpp"

#include <syslog.h>

#include <cstring>

namespace testlog {
namespace {

std::string listing(const std::vector<Line>& lines) {
    std::string text;
    for (const Line& line : lines)
        text += "  [" + std::to_string(line.priority) + "] " + line.source + ": " + line.text +
                "\n";
    return text;
}

// Prints LOG_ERR for each line, the priority same() demands, so a wrong priority shows up against
// the other list.
std::string listing(const std::vector<Expected>& lines) {
    std::string text;
    for (const Expected& line : lines)
        text += "  [" + std::to_string(LOG_ERR) + "] " + line.source + ": " + line.text + "\n";
    return text;
}

// The source line number is left out, so moving code does not break a test.
bool same(const Line& line, const Expected& expected) {
    return line.priority == LOG_ERR && line.source == expected.source &&
           line.text == expected.text;
}

}  // namespace

Expected api(const std::string& text) { return {API_PROVIDER, text}; }
Expected store(const std::string& text) { return {FRAMEWORK_CONFIG, text}; }
Expected profile(const std::string& text) { return {PROFILE_CONFIG, text}; }
Expected validator(const std::string& text) { return {VALIDATOR, text}; }
Expected lock(const std::string& text) { return {FRAMEWORK_CONFIG, text}; }

::testing::AssertionResult exactly(const std::vector<Line>& lines,
                                   const std::vector<Expected>& expected) {
    // Sizes are compared first, which keeps expected[i] in range below; the loop stops at the
    // first difference.
    bool equal = lines.size() == expected.size();
    for (size_t i = 0; equal && i < lines.size(); ++i) equal = same(lines[i], expected[i]);
    if (equal) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "logged:\n"
                                         << listing(lines) << "expected:\n"
                                         << listing(expected);
}

// For ENOENT on Linux this gives "[2][No such file or directory]".
std::string error_part(int error) {
    return "[" + std::to_string(error) + "][" + std::strerror(error) + "]";
}

}  // namespace testlog
