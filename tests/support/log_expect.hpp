// Comparing the captured log with the lines a test expects, priority and source included.
#ifndef QELMTLS_TEST_LOG_EXPECT_HPP
#define QELMTLS_TEST_LOG_EXPECT_HPP

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace logexpect {

struct Expected {
    std::string source;  // "api_provider.cpp"
    std::string text;
};

// Every line at LOG_ERR, in this order, with these sources and texts, and no other line.
::testing::AssertionResult exactly(const std::vector<testlog::Line>& lines,
                                   const std::vector<Expected>& expected);

// "[<errno>][<strerror text>]", as failure lines carry it.
std::string error_part(int error);

}  // namespace logexpect

#endif
