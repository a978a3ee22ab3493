// The bash and zsh completion scripts the package installs, loaded by the shells themselves: what
// they offer for commands, options, level names and the services joined in the scratch root.
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <qelmtls/paths.hpp>

#include "support/scratch_root.hpp"
#include "support/tool_runner.hpp"

namespace {

const std::string COMPLETION_DIR = QELMTLS_COMPLETION_DIR;

// A status of -1 means that the pipe could not be opened or the shell did not exit normally.
struct Output {
    int status = -1;
    std::string text;
};

// Runs the shell command line and collects its standard output.
Output shell(const std::string& command) {
    Output output;
    // The deleter closes the pipe if collecting the text throws; on the normal path ownership is
    // released first, so that pclose runs once and its result can be kept.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return output;
    char buffer[4096];
    for (std::size_t read; (read = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
        output.text.append(buffer, read);
    // pclose waits for the shell to end and returns its wait status, so it has to come after the
    // reads have reached end of file.
    const int status = pclose(pipe.release());
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

bool have(const char* program) {
    // The output of command -v is discarded, so the text is either "yes\n" or empty. A pipe that
    // cannot be opened also counts as a missing program, and the calling test is skipped.
    return shell(std::string("command -v ") + program + " >/dev/null 2>&1 && echo yes").text ==
           "yes\n";
}

class CompletionTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        if (!tool::available()) GTEST_SKIP() << "tls-profile is not built";
        scratch::write_store(R"({"default-level": 2, "services": {
            "nginx": {"display-name": "Web"}, "postfix": {"display-name": "Mail"}}})");
    }
};

struct BashCase {
    const char* name;
    // Pasted unescaped into a script in single quotes, so it must hold no single quote itself. An
    // empty word to complete is written as \"\".
    std::string words;  // after the tool's path; the last is the word being completed
    std::string offered;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of its raw
// bytes.
void PrintTo(const BashCase& c, std::ostream* out) { *out << c.name; }

class BashCompletionTest : public CompletionTest, public ::testing::WithParamInterface<BashCase> {};

TEST_P(BashCompletionTest, OffersWhatFitsTheWord) {
    if (!have("bash")) GTEST_SKIP() << "no bash";
    const BashCase& c = GetParam();
    // An interactive bash fills COMP_WORDS and COMP_CWORD; here the script does. For set nginx ""
    // the array holds the tool, set, nginx and an empty word, so the index is 4 - 1 = 3.
    const Output output = shell(
        "bash --norc --noprofile -c 'source " + COMPLETION_DIR + "/tls-profile.bash && "
        "COMP_WORDS=(" + tool::path() + " " + c.words + ") && "
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _tls_profile; echo \"${COMPREPLY[*]}\"'");
    // The status is that of the final echo, which runs even when sourcing fails, so the comparison
    // of the text is what catches a script that did not load.
    EXPECT_EQ(output.status, 0);
    EXPECT_EQ(output.text, c.offered + "\n");
}

const BashCase BASH_CASES[] = {
    {"command", "st", "status"},
    {"every_level", "set-default \"\"", "modern intermediate old"},
    {"joined_services", "get \"\"", "nginx postfix"},
    {"service_then_its_level", "set nginx \"\"", "modern intermediate old default"},
    {"level_option", "--json probe 127.0.0.1:443 --level m", "modern"},
    {"command_options", "join --s", "--strict"},
    {"colour_words", "status --color \"\"", "auto always never"},
    {"help_of_a_command", "help re", "render reload regen"},
};

// The names become part of the test names, so they must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Words, BashCompletionTest, ::testing::ValuesIn(BASH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CompletionTest, BashRegistersTheScript) {
    if (!have("bash")) GTEST_SKIP() << "no bash";
    const Output output = shell("bash --norc --noprofile -c 'source " + COMPLETION_DIR +
                                "/tls-profile.bash && complete -p tls-profile'");
    EXPECT_EQ(output.text, "complete -F _tls_profile tls-profile\n");
}

// compinit in a scratch home finds the script on fpath; _describe and _arguments are replaced by
// ones that print what they are given, so that what would be offered shows as text.
TEST_F(CompletionTest, ZshCompinitFindsItAndItOffersLevelsServicesAndCommands) {
    if (!have("zsh")) GTEST_SKIP() << "no zsh (scripts/deps.sh installs it)";
    const std::string home = std::string(qelmtls::PATH_PREFIX) + "/zsh-home";
    scratch::make_dirs(home);
    // The stubs must be defined before the script's functions run. The _arguments stub sets state
    // to command and returns 1, which leads _tls-profile on to its list of commands; -u keeps
    // compinit from stopping to ask about directory permissions.
    const Output output = shell(
        "HOME=" + home + " zsh -f -c '"
        "fpath=(" + COMPLETION_DIR + " $fpath); autoload -Uz compinit; "
        "compinit -u -d $HOME/.zcompdump; print -r -- $_comps[tls-profile]; "
        "_describe() { local name=${@[-1]}; print -r -- ${(P)name} }; "
        "_arguments() { state=command; return 1 }; "
        "words=(" + std::string(tool::path()) + "); "
        "source " + COMPLETION_DIR + "/_tls-profile >/dev/null; "
        "_tls_profile_services; _tls_profile_levels service; _tls-profile'");
    EXPECT_EQ(output.status, 0);
    std::istringstream lines(output.text);
    std::string registered, services, levels, commands;
    // The lines come in the order the zsh script prints them. A missing line leaves its string
    // empty, so the comparison below fails.
    std::getline(lines, registered);
    std::getline(lines, services);
    std::getline(lines, levels);
    std::getline(lines, commands);
    EXPECT_EQ(registered, "_tls-profile");
    EXPECT_EQ(services, "nginx postfix");
    EXPECT_EQ(levels, "modern:level 1 intermediate:level 2 old:level 3 default:follow the default level");
    // With a start position of 0, rfind tests for a prefix: the first command and the name of the
    // second are fixed, while later entries may change.
    EXPECT_EQ(commands.rfind("status:show the default level and every joined service get-default:", 0), 0u)
        << commands;
    EXPECT_NE(commands.find(" levels:list the levels"), std::string::npos) << commands;
}

}  // namespace
