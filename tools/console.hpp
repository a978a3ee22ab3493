// How the tool speaks: results on standard output, one sentence per failure on standard error,
// a JSON document instead of the text with --json, and four exit statuses.
#ifndef TLS_PROFILE_CONSOLE_HPP
#define TLS_PROFILE_CONSOLE_HPP

#include <string>
#include <vector>

#include <json/value.h>

#include "escaped_text.hpp"

namespace tls_profile {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;  // the operation failed or, for probe, the endpoint differs
constexpr int EXIT_USAGE = 2;   // the command line is wrong; nothing was done
// probe, check: an endpoint could not be audited (not reached, no answer in time, not TLS), and
// nothing that was audited differs
constexpr int EXIT_UNREACHABLE = 3;

// --quiet: finish prints a report's failures and JSON document, not its text lines; the commands
// that print their own text ask quiet_output.
void set_quiet(bool quiet);
bool quiet_output();

// Prints "tls-profile: <sentence>" on standard error and returns EXIT_FAILED.
int fail(const std::string& sentence);

// What one command has to say. Text lines go to standard output, failures (sentences with their
// full stop) to standard error in either form; with --json the document goes to standard output
// instead of the lines, with "error" (the failures joined) when there are any.
struct Report {
    explicit Report(bool as_json) : json(as_json) {}

    void line(const std::string& text) { lines.push_back(text); }
    // A line that asks the user to act: with --quiet it still goes out, on standard error.
    void warning(const std::string& text) {
        lines.push_back(text);
        warnings.push_back(text);
    }
    void failure(const std::string& sentence) { failures.push_back(sentence); }
    bool failed() const { return !failures.empty(); }

    bool json;
    std::vector<std::string> lines;
    std::vector<std::string> warnings;  // also among lines
    std::vector<std::string> failures;
    Json::Value document{Json::objectValue};
};

// From here on std::cout writes straight to descriptor 1 and remembers why a write failed.
void watch_standard_output();
// Flushes std::cout: 0, or the errno of the first failed write (EIO when none was given).
int standard_output_error();

// Prints the report; EXIT_FAILED when it holds a failure.
int finish(Report& report);

}  // namespace tls_profile

#endif
