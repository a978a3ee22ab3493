// What rendering, reloading and the registration check say they did, case by case.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/qelmtls.hpp>

#include "mustache_render.hpp"
#include "support/child_process.hpp"
#include "support/json_text.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"

namespace {

using qelmtls::ReloadStatus;
using qelmtls::RenderReason;
using qelmtls::RenderStatus;

// Puts a name under the compiled-in scratch prefix, so the case tables can name files relatively
// and stay plain literals.
std::string in_scratch(const std::string& name) {
    return std::string(qelmtls::PATH_PREFIX) + "/" + name;
}

// ---------------------------------------------------------------------------------------------
// Rendering

struct RenderCase {
    const char* name;
    // Runs after the store and descriptor exist, so a case can also take away something the set-up
    // needs, as output_not_written does with the configuration directory.
    std::function<void()> arrange;  // after the store and the descriptor are written
    const char* descriptor;         // "": none; TEMPLATE stands for the template's path
    int current_level;
    RenderStatus status;
    RenderReason reason;
    // The errno expected in the outcome; -1 accepts any non-zero value, for cases where the exact
    // code is not fixed here.
    int error;
    // Counted from 1 within the file named below; 0 where the outcome has no line to give.
    int line;
    const char* file;  // the file named, relative to the scratch root; "" none
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.name; }

// The scratch prefix is only joined at run time, so the test body replaces the word TEMPLATE
// before it writes the descriptor.
const char WITH_TEMPLATE[] = R"({"service": "web", "display-name": "Web", "mustache-path": "TEMPLATE"})";

const RenderCase RENDER_CASES[] = {
    {"rendered", [] { scratch::write_file(in_scratch("web.mustache"), "ok\n"); }, WITH_TEMPLATE, 0,
     RenderStatus::rendered, RenderReason::none, 0, 0, ""},
    {"template_missing", [] {}, WITH_TEMPLATE, 0, RenderStatus::failed,
     RenderReason::template_missing, ENOENT, 0, "web.mustache"},
    {"syntax_error_with_its_line",
     [] { scratch::write_file(in_scratch("web.mustache"), "a\nb\n{{#mozilla_modern}}\nc\n"); },
     WITH_TEMPLATE, 0, RenderStatus::failed, RenderReason::syntax_error, EINVAL, 3,
     "web.mustache"},
    {"unopened_section_line",
     [] { scratch::write_file(in_scratch("web.mustache"), "a\n{{/x}}\n"); }, WITH_TEMPLATE, 0,
     RenderStatus::failed, RenderReason::syntax_error, EINVAL, 2, "web.mustache"},
    {"unclosed_tag_line",
     [] { scratch::write_file(in_scratch("web.mustache"), "a\n\n\nb {{x\n"); }, WITH_TEMPLATE, 0,
     RenderStatus::failed, RenderReason::syntax_error, EINVAL, 4, "web.mustache"},
    {"syntax_error_in_a_partial",
     [] {
         scratch::write_file(in_scratch("web.mustache"), "{{>part}}\n");
         scratch::write_file(in_scratch("part"), "x\n{{/y}}\n");
     },
     WITH_TEMPLATE, 0, RenderStatus::failed, RenderReason::syntax_error, EINVAL, 2, "part"},
    {"template_over_the_size_cap",
     [] {
         // One byte over the cap. Newlines hold no tag, so nothing but the size can make this
         // template fail.
         scratch::write_file(in_scratch("web.mustache"),
                             std::string(QELM::MAX_TEMPLATE_SIZE + 1, '\n'));
     },
     WITH_TEMPLATE, 0, RenderStatus::failed, RenderReason::limit_exceeded, EFBIG, 0,
     "web.mustache"},
    {"partial_over_the_size_cap",
     [] {
         // The template itself is tiny here, so the cap has to be applied to the partial as well,
         // and the outcome names the partial.
         scratch::write_file(in_scratch("web.mustache"), "{{>part}}\n");
         scratch::write_file(in_scratch("part"), std::string(QELM::MAX_TEMPLATE_SIZE + 1, 'x'));
     },
     WITH_TEMPLATE, 0, RenderStatus::failed, RenderReason::limit_exceeded, EFBIG, 0, "part"},
    // Root reads through mode 000; a directory or a FIFO at the path cannot be read by anyone.
    {"template_is_a_directory", [] { scratch::make_dirs(in_scratch("web.mustache")); },
     WITH_TEMPLATE, 0, RenderStatus::failed, RenderReason::template_unreadable, -1, 0,
     "web.mustache"},
    {"template_is_a_fifo", [] { ASSERT_EQ(mkfifo(in_scratch("web.mustache").c_str(), 0644), 0); },
     WITH_TEMPLATE, 0, RenderStatus::failed, RenderReason::template_unreadable, -1, 0,
     "web.mustache"},
    {"output_not_written",
     [] {
         // The template renders well, and only then is the output directory removed, so the
         // failure comes from writing. No file is named in the outcome, as the template is not at
         // fault.
         scratch::write_file(in_scratch("web.mustache"), "ok\n");
         scratch::remove_tree(qelmtls::CONFIG_DIR);
     },
     WITH_TEMPLATE, 0, RenderStatus::failed, RenderReason::output_not_written, ENOENT, 0, ""},
    {"negative_level", [] { scratch::write_file(in_scratch("web.mustache"), "ok\n"); },
     WITH_TEMPLATE, -1, RenderStatus::skipped, RenderReason::negative_level, 0, 0, ""},
    {"no_template", [] {}, R"({"service": "web", "display-name": "Web"})", 0,
     RenderStatus::skipped, RenderReason::no_template, 0, 0, ""},
    {"descriptor_missing", [] {}, "", 0, RenderStatus::skipped,
     RenderReason::descriptor_unreadable, ENOENT, 0, ""},
    {"descriptor_not_an_object", [] {}, "[1]", 0, RenderStatus::skipped,
     RenderReason::descriptor_unreadable, 0, 0, ""},
};

// ScratchTest is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RenderOutcomeTest : public ScratchTest, public ::testing::WithParamInterface<RenderCase> {};

// Builds a store with the one service "web", adds what the case asks for, renders, and compares
// each field of the single outcome. The rendered file is checked as well, so the status cannot
// claim something the disk does not show.
TEST_P(RenderOutcomeTest, SaysWhatBecameOfTheService) {
    const RenderCase& c = GetParam();
    scratch::write_store(R"({"default-level": 2, "services": {"web": {"display-name": "Web",
        "current-level": )" + std::to_string(c.current_level) + "}}}");
    std::string descriptor = c.descriptor;
    // The 8 below is the length of "TEMPLATE". Descriptors without the word, such as "[1]" or the
    // empty one, pass through unchanged.
    const std::string::size_type at = descriptor.find("TEMPLATE");
    if (at != std::string::npos) descriptor.replace(at, 8, in_scratch("web.mustache"));
    // An empty text means that no file is written at all, which is how descriptor_missing gets its
    // ENOENT; "[1]" is written and fails only when its content is looked at.
    if (!descriptor.empty()) scratch::write_file(scratch::descriptor_path("web"), descriptor);
    c.arrange();

    std::vector<qelmtls::RenderOutcome> outcomes;
    // The call returns 0 for failed and skipped services too, so a caller has to read the outcomes
    // to learn about them.
    EXPECT_EQ(qelmtls::APIProvider().render_service_templates(outcomes), 0);

    // Stops the test here if the count is wrong, because the next line reads the first element.
    ASSERT_EQ(outcomes.size(), 1u);
    const qelmtls::RenderOutcome& outcome = outcomes[0];
    EXPECT_EQ(outcome.service, "web");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.reason, c.reason);
    // A negative value in the table stands for some errno that must be set, as with the directory
    // and the FIFO.
    if (c.error >= 0)
        EXPECT_EQ(outcome.error, c.error);
    else
        EXPECT_NE(outcome.error, 0);
    EXPECT_EQ(outcome.line, c.line);
    // The empty case needs its own branch: in_scratch("") would give the prefix with a slash, not
    // the empty string the outcome must hold.
    EXPECT_EQ(outcome.file, c.file[0] == '\0' ? std::string() : in_scratch(c.file));
    // Checks both directions: a rendered service has its file, and a failed or skipped one leaves
    // none behind.
    EXPECT_EQ(scratch::exists(scratch::rendered_path("web")), c.status == RenderStatus::rendered);
}

// The case name becomes part of the test name, so names in the table must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RenderOutcomeTest, ::testing::ValuesIn(RENDER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The outcome list is the same walk as the plain operation: same lines, one outcome per entry.
TEST_F(ScratchTest, OutcomesComeInNameOrderWithThePlainOperationsLines) {
    // The store lists "b" before "a", so the order expected below cannot come from the order of
    // the text. Neither service can be rendered: "a" has no descriptor, and the template of "b"
    // does not exist.
    scratch::write_store(R"({"default-level": 1, "services": {"b": {"display-name": "B"},
        "a": {"display-name": "A"}}})");
    scratch::write_file(scratch::descriptor_path("b"),
                        R"({"service": "b", "display-name": "B", "mustache-path": "/no/such"})");
    // Starts with three stale elements; the size of 2 after the call shows that the list is
    // replaced and not appended to.
    std::vector<qelmtls::RenderOutcome> outcomes(3);
    qelmtls::APIProvider().render_service_templates(outcomes);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].service, "a");
    EXPECT_EQ(outcomes[1].service, "b");
    // The lines are copied and the log cleared before the second run, so that the comparison
    // covers that run alone.
    const std::vector<std::string> lines = testlog::texts();
    testlog::clear();
    EXPECT_EQ(qelmtls::APIProvider().render_service_template(), 0);
    EXPECT_EQ(testlog::texts(), lines);
}

TEST_F(ScratchTest, RenderServiceTextWritesNothing) {
    // No current level is stored for the service, so the default of 2 applies: the intermediate
    // section is rendered and the outcome reports level 2.
    scratch::write_store(R"({"default-level": 2, "services": {"web": {"display-name": "Web"}}})");
    scratch::write_file(scratch::descriptor_path("web"),
                        R"({"service": "web", "display-name": "Web", "mustache-path": ")" +
                            in_scratch("web.mustache") + R"("})");
    scratch::write_file(in_scratch("web.mustache"),
                        "{{#mozilla_modern}}modern{{/mozilla_modern}}"
                        "{{#mozilla_intermediate}}intermediate{{/mozilla_intermediate}}\n");
    qelmtls::APIProvider api;
    std::string text;
    qelmtls::RenderOutcome outcome;
    EXPECT_EQ(api.render_service_text("web", text, outcome), 0);
    EXPECT_EQ(text, "intermediate\n");
    EXPECT_EQ(outcome.level, 2);
    // A level given by the caller takes the place of the stored one, so level 1 picks the modern
    // section from the same template.
    EXPECT_EQ(api.render_service_text("web", 1, text, outcome), 0);
    EXPECT_EQ(text, "modern\n");
    EXPECT_FALSE(scratch::exists(scratch::rendered_path("web")));
    // A descriptor alone does not make a service joined.
    scratch::write_file(scratch::descriptor_path("ghost"),
                        R"({"service": "ghost", "display-name": "G", "mustache-path": ")" +
                            in_scratch("web.mustache") + R"("})");
    // Even the negative level gives not_joined, so membership in the store is decided before the
    // level is looked at.
    for (int level : {-1, 1}) {
        EXPECT_EQ(api.render_service_text("ghost", level, text, outcome), -1);
        EXPECT_EQ(outcome.reason, RenderReason::not_joined);
    }
}

// ---------------------------------------------------------------------------------------------
// Reloading

struct ReloadCase {
    const char* name;
    const char* script;  // nullptr: a file without the execute bit
    ReloadStatus status;
    // Stays 0 when a signal ended the program; the 128 + signal form appears only in the log line.
    int exit_status;
    // The signal that ended the program, also when it was sent because of the timeout; 0
    // otherwise.
    int signal;
    int error;
    const char* line;  // the log line's text before ": <path>"; "" none
};

void PrintTo(const ReloadCase& c, std::ostream* out) { *out << c.name; }

// For the SIGKILL case the log says 137, which is 128 + 9, while the outcome keeps exit status 0
// and signal 9 apart. A program that outlives the 300 ms timeout gets SIGTERM (15) first; one that
// ignores it is ended with SIGKILL (9) after the grace time.
const ReloadCase RELOAD_CASES[] = {
    {"succeeded", "exit 0", ReloadStatus::succeeded, 0, 0, 0, ""},
    {"exit_3", "exit 3", ReloadStatus::exited_nonzero, 3, 0, 0,
     "Reload service return error code. [3]"},
    {"killed_by_a_signal", "kill -KILL $$", ReloadStatus::killed, 0, SIGKILL, 0,
     "Reload service return error code. [137]"},
    {"not_executable", nullptr, ReloadStatus::not_started, 0, 0, EACCES,
     "VORNExec failed. [13][Permission denied]"},
    {"sleeps_forever", "exec sleep 1000", ReloadStatus::timed_out, 0, SIGTERM, 0,
     "Reloader timed out after 300 ms, stopped with signal 15"},
    {"ignores_sigterm", "trap '' TERM\nwhile :; do sleep 1; done", ReloadStatus::timed_out, 0,
     SIGKILL, 0, "Reloader timed out after 300 ms, stopped with signal 9"},
    // Standard input is /dev/null, so a program that reads it ends at once.
    {"reads_standard_input", "cat >/dev/null", ReloadStatus::succeeded, 0, 0, 0, ""},
    // Its process group is its own: field 5 of /proc/self/stat is its own id.
    {"own_process_group", "set -- $(cat /proc/$$/stat)\n[ \"$5\" = \"$$\" ]",
     ReloadStatus::succeeded, 0, 0, 0, ""},
};

class ReloadOutcomeTest : public ScratchTest, public ::testing::WithParamInterface<ReloadCase> {};

// Runs two reloaders, the one under test and a good one that sorts after it, to show that no kind
// of failure stops the walk. The service in the outcome is the file name without ".conf".
TEST_P(ReloadOutcomeTest, SaysHowTheReloaderEnded) {
    const ReloadCase& c = GetParam();
    const std::string path = std::string(qelmtls::LOCAL_RELOADER_DIR) + "web.conf";
    if (c.script != nullptr) {
        scratch::write_script(path, c.script);
    } else {
        scratch::write_file(path, "#!/bin/sh\nexit 0\n");
        // The content is a valid script, so the missing execute bit is the only cause of EACCES.
        // Root is refused as well when no execute bit is set.
        chmod(path.c_str(), 0644);
    }
    // After it, so it runs last: the next reloader still runs.
    scratch::write_script(std::string(qelmtls::LOCAL_RELOADER_DIR) + "zz-next.conf", "exit 0");
    qelmtls::ReloadOptions options;
    // Short, to keep the timeout cases quick; the value also appears in the expected log text, so
    // both must change together.
    options.timeout = std::chrono::milliseconds(300);
    options.kill_grace = std::chrono::milliseconds(300);

    std::vector<qelmtls::ReloadOutcome> outcomes;
    // A reloader that fails, is killed or times out does not change the return value; only the
    // outcomes tell.
    EXPECT_EQ(qelmtls::APIProvider().execute_service_reloaders(outcomes, options), 0);

    ASSERT_EQ(outcomes.size(), 2u);
    const qelmtls::ReloadOutcome& outcome = outcomes[0];
    EXPECT_EQ(outcome.path, path);
    EXPECT_EQ(outcome.service, "web");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.signal, c.signal);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcomes[1].service, "zz-next");
    EXPECT_EQ(outcomes[1].status, ReloadStatus::succeeded);
    std::vector<testlog::Expected> lines;
    // Successful reloaders, "zz-next" among them, log nothing, so at most one line is expected,
    // ending in the path of the first.
    if (c.line[0] != '\0') lines.push_back(testlog::api(std::string(c.line) + ": " + path));
    EXPECT_TRUE(testlog::exactly(testlog::lines(), lines));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReloadOutcomeTest, ::testing::ValuesIn(RELOAD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs in a child process because the handling of SIGCHLD belongs to the whole process and would
// disturb the other tests. The child sends its first log line through the descriptor and gives its
// verdict on the outcome as its exit status.
TEST_F(ScratchTest, CallerIgnoringSigchldIsToldSo) {
    scratch::write_script(std::string(qelmtls::LOCAL_RELOADER_DIR) + "web.conf", "exit 3");
    child::Child worker = child::start([](int report_fd) {
        // With SIGCHLD ignored the kernel discards the status of ended children, so waiting fails
        // with ECHILD and the script's exit code 3 is lost.
        signal(SIGCHLD, SIG_IGN);
        std::vector<qelmtls::ReloadOutcome> outcomes;
        qelmtls::APIProvider().execute_service_reloaders(outcomes, qelmtls::ReloadOptions());
        // The size is tested first, so the element is read only if it exists.
        bool told = outcomes.size() == 1 && outcomes[0].status == ReloadStatus::status_unknown &&
                    outcomes[0].error == ECHILD;
        child::send(report_fd, testlog::texts().empty() ? "" : testlog::texts()[0]);
        return told ? 0 : 1;
    });
    ASSERT_NE(worker.pid, -1);
    const std::string line = child::receive_all(worker.report_fd);
    EXPECT_EQ(child::finish(worker), 0);
    EXPECT_EQ(line, "Reloader ended, its exit status is unknown: the calling process ignores "
                    "SIGCHLD. " + std::string(qelmtls::LOCAL_RELOADER_DIR) + "web.conf");
}

// ---------------------------------------------------------------------------------------------
// The registration check

struct ProblemCase {
    const char* name;
    const char* config;
    // In the order the check reports them; an empty list means that the config is accepted.
    std::vector<std::string> messages;
};

void PrintTo(const ProblemCase& c, std::ostream* out) { *out << c.name; }

// Messages follow a fixed order, not that of the JSON text: in every_broken_rule
// "display-name-i18n" comes last in its object but is reported third, and "system-service" comes
// after all the elements. A null member counts as a wrong type and not as absent, and an empty
// display name is accepted while an empty service name is not.
const ProblemCase PROBLEM_CASES[] = {
    {"accepted", R"({"services": [{"service": "web", "display-name": ""}]})", {}},
    {"not_an_object", "[]", {"\"services\" is required (the config is not a JSON object)"}},
    {"services_missing", "{}", {"\"services\" is required"}},
    {"services_not_array", R"({"services": {}})", {"\"services\" must be an array"}},
    {"second_service_without_display_name",
     R"({"services": [{"service": "a", "display-name": "A"}, {"service": "b"}]})",
     {"services[1]: \"display-name\" is required"}},
    {"every_broken_rule",
     R"({"services": [{"service": "a/b", "display-name": 1, "mustache-path": "",
                       "reloader-path": 7, "display-name-i18n": null}, "text"],
         "system-service": "yes"})",
     {"services[0]: \"service\" must not contain \"/\"",
      "services[0]: \"display-name\" must be a string",
      "services[0]: \"display-name-i18n\" must be a string",
      "services[0]: \"mustache-path\" must not be empty",
      "services[0]: \"reloader-path\" must be a string",
      "services[1]: \"service\" is required (the element is not a JSON object)",
      "\"system-service\" must be true or false"}},
    {"empty_name", R"({"services": [{"service": "", "display-name": "A"}]})",
     {"services[0]: \"service\" must not be empty"}},
};

class ConfigProblemTest : public ScratchTest, public ::testing::WithParamInterface<ProblemCase> {};

// Compares the whole list in order, so an extra, absent or misplaced message fails the case.
TEST_P(ConfigProblemTest, NamesTheMemberAndTheRule) {
    const ProblemCase& c = GetParam();
    std::vector<qelmtls::ConfigProblem> problems;
    bool accepted = qelmtls::APIProvider().check_registration_config(jsontext::parse(c.config), problems);
    std::vector<std::string> messages;
    for (const qelmtls::ConfigProblem& problem : problems) messages.push_back(problem.message);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(accepted, c.messages.empty());
    // The check reports only through its list and return value; nothing may reach the log, even
    // for a rejected config.
    EXPECT_TRUE(testlog::exactly(testlog::lines(), {}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigProblemTest, ::testing::ValuesIn(PROBLEM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
