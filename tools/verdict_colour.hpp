// Colour for the words that carry a verdict (ok, DIFFERS, compliant, NOT COMPLIANT), on a terminal
// only: never in a pipe or a file, never with NO_COLOR set (no-color.org) or --color never.
#ifndef TLS_PROFILE_VERDICT_COLOUR_HPP
#define TLS_PROFILE_VERDICT_COLOUR_HPP

#include <string>

#include "command_line.hpp"

namespace tls_profile {

void set_color_choice(ColorChoice choice);

// Whether verdicts on standard output are coloured: --color always, or auto (the default) on a
// terminal without NO_COLOR.
bool colour_on();

// The verdict in green (good) or red, with the escape sequences when colour_on(); as given
// otherwise. pad: spaces after the word, outside the colour, so that columns stay aligned.
std::string coloured_verdict(const std::string& verdict, bool good, std::size_t pad = 0);

}  // namespace tls_profile

#endif
