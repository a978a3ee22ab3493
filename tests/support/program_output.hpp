// Runs a program of the system (openssl, gnutls-cli, diff) as a test's witness and keeps what it
// prints.
#ifndef QELMTLS_TEST_PROGRAM_OUTPUT_HPP
#define QELMTLS_TEST_PROGRAM_OUTPUT_HPP

#include <string>
#include <vector>

namespace program {

struct Output {
    int status = -1;  // exit status; -1 when it could not be started, did not end in time or was
                      // ended by a signal
    std::string out;
    std::string err;
};

// Runs path with arguments (no shell), standard input /dev/null; a program still running after
// limit_ms is ended with its process group.
Output run(const std::string& path, const std::vector<std::string>& arguments,
           long limit_ms = 20000);

}  // namespace program

#endif
