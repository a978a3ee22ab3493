// The command line before CLI11 reads it: the options every command takes wherever they stand,
// "help [COMMAND]", and CLI11's usage errors said in the tool's own words.
#ifndef TLS_PROFILE_COMMAND_LINE_HPP
#define TLS_PROFILE_COMMAND_LINE_HPP

#include <string>
#include <vector>

namespace CLI {
class App;
class Error;
}  // namespace CLI

namespace tls_profile {

enum class ColorChoice { automatic, always, never };

// The options that mean the same to every command, as GNU tools take them: anywhere on the
// command line up to a "--".
struct CommonOptions {
    bool json = false;
    bool verbose = false;
    bool quiet = false;
    ColorChoice color = ColorChoice::automatic;
};

// The words of argv less the common options, which it records in options; false with a sentence
// (with its full stop) in error when --color has no value it knows.
bool take_common_options(int argc, char** argv, CommonOptions& options,
                         std::vector<std::string>& words, std::string& error);

// The sentence for a usage error CLI11 found: one style for all, lower case, a full stop, and
// where to read more; words are the command line as CLI11 got it (without the program name).
std::string usage_sentence(const CLI::App& app, const CLI::Error& error,
                           const std::vector<std::string>& words);

// The help of the command named, or of the tool for "", wrapped at width; "" when no command has
// that name.
std::string help_text(const CLI::App& app, const std::string& command, unsigned width);

// The terminal's width when standard output is one, 80 otherwise.
unsigned output_width();

// The text wrapped at width: a line too long breaks at spaces, its continuation indented as far
// as its description column (two spaces or more after the first word of an indented line) or its
// own first word.
std::string wrapped(const std::string& text, unsigned width);

}  // namespace tls_profile

#endif
