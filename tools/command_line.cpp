/*
 * Takes the common options out of argv, turns CLI11's errors into sentences in the tool's style
 * and lays out its help. The words take_common_options leaves over are what CLI11 is to parse, and
 * usage_sentence searches the same words for the command being read. Help comes from CLI11 as one
 * text, which wrapped breaks line by line at a width such as output_width gives.
 */
#include "command_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <sstream>

#include <CLI/CLI.hpp>

#include "closest_word.hpp"
#include "escaped_text.hpp"

namespace tls_profile {
namespace {

// The filter that accepts everything makes CLI11 list the commands defined; without one it would
// list only those it has parsed.
std::vector<std::string> command_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
        names.push_back(command->get_name());
    return names;
}

bool is_command(const CLI::App& app, const std::string& word) {
    for (const std::string& name : command_names(app))
        if (name == word) return true;
    return false;
}

// The command CLI11 was reading when it stopped; "" before one.
std::string current_command(const CLI::App& app, const std::vector<std::string>& words) {
    // The first word that equals a command's name wins, so options before the command are passed
    // over.
    for (const std::string& word : words)
        if (is_command(app, word)) return word;
    return "";
}

std::string see_help(const std::string& command) {
    return command.empty() ? "; see tls-profile --help." : "; see tls-profile help " + command + ".";
}

// CLI11's "The following argument was not expected: --yaml" (or "arguments were"), as words.
std::string extras_sentence(const std::string& what) {
    // Without a colon the stream is empty, no word is read and the general sentence below is
    // returned. "...: --yaml extra" becomes "unknown option '--yaml', unexpected argument
    // 'extra'".
    const std::size_t colon = what.find(": ");
    std::istringstream extras(colon == std::string::npos ? std::string() : what.substr(colon + 2));
    std::string sentence, word;
    while (extras >> word) {
        sentence += sentence.empty() ? "" : ", ";
        sentence += (word[0] == '-' ? "unknown option '" : "unexpected argument '") +
                    printable(word) + "'";
    }
    return sentence.empty() ? std::string("unexpected arguments") : sentence;
}

std::string lowered_first(std::string text) {
    // A second capital means a name in capitals, which stays: "LEVEL is required" is kept,
    // "Unknown level" becomes "unknown level". Full stops at the end go, since the callers add
    // their own.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
        !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

bool take_common_options(int argc, char** argv, CommonOptions& options,
                         std::vector<std::string>& words, std::string& error) {
    bool options_end = false;
    // Starts at 1 to skip the program name.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (options_end) {
            words.push_back(word);
            continue;
        }
        // The "--" itself is not an option here, so it reaches the last branch and is kept in
        // words: CLI11 must see it too. What follows it is copied unread, even "--json".
        if (word == "--") options_end = true;
        if (word == "--json") {
            options.json = true;
        } else if (word == "-v" || word == "--verbose") {
            options.verbose = true;
        } else if (word == "-q" || word == "--quiet") {
            options.quiet = true;
        } else if (word == "--color" || word.rfind("--color=", 0) == 0) {
            // "--color" alone is 7 characters long and takes the next argument, moving i past it;
            // a longer word has its value from position 8, after the "=". A missing or empty value
            // gives "", which is refused below.
            std::string when = word.size() > 7 ? word.substr(8) : (i + 1 < argc ? argv[++i] : "");
            if (when == "auto") options.color = ColorChoice::automatic;
            else if (when == "always") options.color = ColorChoice::always;
            else if (when == "never") options.color = ColorChoice::never;
            else {
                error = "--color: '" + printable(when) + "' is not auto, always or never.";
                return false;
            }
        } else {
            words.push_back(word);
        }
    }
    return true;
}

// The cast looks at the error's dynamic type, so an error of a class derived from Kind matches as
// well.
template <class Kind>
bool is(const CLI::Error& error) {
    return dynamic_cast<const Kind*>(&error) != nullptr;
}

std::string usage_sentence(const CLI::App& app, const CLI::Error& error,
                           const std::vector<std::string>& words) {
    const std::string command = current_command(app, words);
    // This test must come before those that read words[0].
    if (words.empty()) return "a command is required; see tls-profile --help.";
    if (command.empty() && words[0][0] == '-')
        return "unknown option '" + printable(words[0]) + "'; see tls-profile --help.";
    // No word names a command, so the first one is taken for a mistyped command and compared with
    // the real ones.
    if (command.empty()) {
        const std::string meant = closest_word(words[0], command_names(app));
        return "unknown command '" + printable(words[0]) + "'" +
               (meant.empty() ? "" : " (did you mean " + meant + "?)") + "; see tls-profile --help.";
    }
    // The branches below rewrite CLI11's message by the kind of error. All but the one for
    // required and validation errors only fill in sentence, which then gets the command in front
    // and the pointer to its help; that one returns its message alone.
    const std::string what = error.what();
    std::string sentence;
    if (is<CLI::ExtrasError>(error)) {
        sentence = extras_sentence(what);
    } else if (is<CLI::ExcludesError>(error) && what.find(" excludes ") != std::string::npos) {
        // " excludes " is 10 characters long, as is " requires " below, so at + 10 is where the
        // second option starts: "--a excludes --b" becomes "--a and --b cannot be given together".
        const std::size_t at = what.find(" excludes ");
        sentence = what.substr(0, at) + " and " + what.substr(at + 10) + " cannot be given together";
    } else if (is<CLI::RequiresError>(error) && what.find(" requires ") != std::string::npos) {
        const std::size_t at = what.find(" requires ");
        sentence = what.substr(0, at) + " needs " + what.substr(at + 10);
    } else if (is<CLI::ArgumentMismatch>(error)) {
        // "--stdout: 1 required TEXT missing"
        sentence = what.substr(0, what.find(':')) + " needs a value";
    } else if (is<CLI::RequiredError>(error) || is<CLI::ValidationError>(error)) {
        // Our own validators' sentences ("LEVEL: unknown level ..."), and "LEVEL is required".
        return lowered_first(what) + ".";
    } else {
        sentence = lowered_first(what);
    }
    return command + ": " + sentence + see_help(command);
}

std::string help_text(const CLI::App& app, const std::string& command, unsigned width) {
    if (command.empty()) return wrapped(app.help(), width);
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        if (sub->get_name() == command) return wrapped(sub->help(), width);
    return "";
}

unsigned output_width() {
    struct winsize size {};
    // A terminal that reports fewer than 40 columns, or 0 because it does not know its size, is
    // treated as 80 wide.
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40)
        return size.ws_col;
    return 80;
}

namespace {

// Where the continuation of a line starts: the column after "  NAME  " of an option line, or the
// line's own indentation.
std::size_t hanging_indent(const std::string& line) {
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) return 0;
    // Only an indented line can have a description column; a heading continues at its own start.
    // In "  --json      Print JSON" the first word is at 2, the gap at 8 and the description at
    // 14, so 14 is returned.
    if (first > 0) {
        const std::size_t gap = line.find("  ", first);
        if (gap != std::string::npos) {
            const std::size_t column = line.find_first_not_of(' ', gap);
            if (column != std::string::npos) return column;
        }
    }
    return first;
}

std::string wrapped_line(const std::string& line, unsigned width) {
    if (line.size() <= width) return line;
    // At most half the width goes to the indent, so that a very long option name still leaves room
    // for its description.
    const std::size_t indent = std::min<std::size_t>(hanging_indent(line), width / 2);
    std::string out, rest = line;
    while (rest.size() > width) {
        // A space at position width itself will do, since the piece before it is then exactly
        // width long.
        std::size_t cut = rest.rfind(' ', width);
        // A space inside the indent would give an empty line and no progress. The word is then too
        // long to fit, so it runs over and the break comes at the next space, or nowhere if there
        // is none.
        if (cut == std::string::npos || cut <= indent) cut = rest.find(' ', width);
        if (cut == std::string::npos) break;
        out += rest.substr(0, cut) + '\n';
        const std::size_t next = rest.find_first_not_of(' ', cut);
        // The spaces at the break are dropped and the indent put in their place. As cut lies
        // beyond indent, rest gets shorter each time round and the loop ends.
        rest = std::string(indent, ' ') + (next == std::string::npos ? "" : rest.substr(next));
    }
    return out + rest;
}

}  // namespace

std::string wrapped(const std::string& text, unsigned width) {
    std::string out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) out += wrapped_line(line, width) + '\n';
    // The loop ends each line with a newline, even a last one that had none; that extra one is
    // taken off again.
    if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
    return out;
}

}  // namespace tls_profile
