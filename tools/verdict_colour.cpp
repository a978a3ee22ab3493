/*
 * Decides whether verdicts are coloured and wraps them in escape sequences. The choice is shared
 * by the whole process, so it must be set before the first verdict is printed.
 */
#include "verdict_colour.hpp"

#include <unistd.h>

#include <cstdlib>

namespace tls_profile {
namespace {

ColorChoice choice = ColorChoice::automatic;

}  // namespace

void set_color_choice(ColorChoice chosen) { choice = chosen; }

bool colour_on() {
    // An explicit choice wins over the environment and the terminal test.
    if (choice != ColorChoice::automatic) return choice == ColorChoice::always;
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset.
    if (no_color != nullptr && no_color[0] != '\0') return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string(term) == "dumb") return false;
    return isatty(STDOUT_FILENO) == 1;
}

std::string coloured_verdict(const std::string& verdict, bool good, std::size_t pad) {
    const std::string spaces(pad, ' ');
    if (!colour_on()) return verdict + spaces;
    return std::string(good ? "\033[32m" : "\033[1;31m") + verdict + "\033[0m" + spaces;
}

}  // namespace tls_profile
