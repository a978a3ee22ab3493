// Runs the tls-profile tool on a pseudo-terminal, as a person at a terminal does: standard output
// and error both go to it, so what it prints for the eye (a progress line, colours) shows.
#ifndef QELMTLS_TEST_TERMINAL_RUNNER_HPP
#define QELMTLS_TEST_TERMINAL_RUNNER_HPP

#include <string>
#include <vector>

#include "support/tool_runner.hpp"

namespace tool {

// out holds every byte the terminal got, both streams together and with the terminal's "\r\n"
// for each "\n"; err stays empty. A tool still running after limit_seconds is killed and its
// status stays -1.
Run run_on_terminal(int limit_seconds, const std::vector<std::string>& arguments);

}  // namespace tool

#endif
