// Runs the tls-profile tool built beside the test suite, as a user would: arguments, standard
// input, and what it prints and returns.
#ifndef QELMTLS_TEST_TOOL_RUNNER_HPP
#define QELMTLS_TEST_TOOL_RUNNER_HPP

#include <string>
#include <vector>

namespace tool {

struct Run {
    int status = -1;  // exit status; -1 when the tool could not be run or did not exit
    int signal = 0;   // the signal that ended it, when one did
    std::string out;
    std::string err;  // library log lines as "tls-profile: file.cpp text", without line numbers
};

// A library log line as err carries it: "tls-profile: <source> <text>\n".
std::string logged(const char* source, const std::string& text);

// Whether the build made the tool (the tool's own CMake adds it to the suite).
bool available();
// The tool's path, for a test that runs it in its own way ("" when it is not built).
const char* path();

Run run(const std::vector<std::string>& arguments, const std::string& standard_input = "");

// The same with standard input read from input_path and standard output written to output_path
// (a device such as /dev/full included); out holds what output_path holds afterwards when it is a
// regular file.
Run run_with_files(const std::vector<std::string>& arguments, const std::string& input_path,
                   const std::string& output_path);

// Starts the tool without waiting for it (-1 when it cannot be started); finish waits for it.
int start(const std::vector<std::string>& arguments, const std::string& standard_input = "");
Run finish(int pid);

// The same as run, but a tool still running after limit_seconds is killed and its status stays -1.
Run run_within(int limit_seconds, const std::vector<std::string>& arguments);

// The same, run by a child that has become the nobody user (other_user.hpp); status 255 when it
// could not become nobody.
Run run_as_nobody(const std::vector<std::string>& arguments);

}  // namespace tool

#endif
