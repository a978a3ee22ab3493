// The tool on the library's outcomes: exit statuses and sentences per service and reloader,
// join's checks, leave's report, the --json documents, and input and output that go wrong.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/writer.h>

#include <qelmtls/qelmtls.hpp>

#include "datastore.hpp"
#include "mustache_render.hpp"
#include "support/child_process.hpp"
#include "support/json_text.hpp"
#include "support/scratch_root.hpp"
#include "support/tool_runner.hpp"

namespace {

// Paths built as PREFIX + "/name" lie inside the scratch root; those built as PREFIX + ".name" lie
// beside it, where they don't change the root's contents.
const std::string PREFIX = qelmtls::PATH_PREFIX;
const std::string LOCAL = qelmtls::LOCAL_RELOADER_DIR;

// The base SetUp runs before the check because GoogleTest still calls TearDown for a skipped test.
// GTEST_SKIP in SetUp also keeps the test body from running, so no test here has to ask for the
// tool again.
class ToolOutcomeTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        if (!tool::available()) GTEST_SKIP() << "tls-profile is not built";
    }
};

std::string json_text(const Json::Value& value) {
    return Json::writeString(Json::StreamWriterBuilder(), value);
}

// A joined service as join leaves it: its entry, its descriptor, and its reloader link.
void joined(const std::string& name, const std::string& template_text, const std::string& reloader) {
    // An existing store is read back and extended, so a test can call this once per service. Only
    // the first call starts from the empty store. With its default-level 2 and the entry's
    // current-level 0, render_stdout_own_level expects the template's intermediate section.
    Json::Value store = jsontext::parse(scratch::exists(qelmtls::DATASTORE_PATH)
                                            ? scratch::read_store()
                                            : R"({"default-level": 2, "services": {}})");
    store["services"][name]["display-name"] = name;
    store["services"][name]["current-level"] = 0;
    scratch::write_store(json_text(store));
    const std::string template_path = PREFIX + "/" + name + ".mustache";
    Json::Value descriptor;
    descriptor["service"] = name;
    descriptor["display-name"] = name;
    descriptor["mustache-path"] = template_path;
    scratch::write_file(scratch::descriptor_path(name), json_text(descriptor));
    // An empty text leaves the descriptor naming a file that does not exist, which is how the
    // missing-template cases are made. An empty template file therefore cannot be set up through
    // this function.
    if (!template_text.empty()) scratch::write_file(template_path, template_text);
    // The reloader argument is a script body such as "exit 3", not a path. The script goes
    // directly to the link's path, so the messages of the reload cases name that path.
    if (!reloader.empty()) scratch::write_script(scratch::reloader_link_path(name), reloader);
}

// One command line run against the services mail and web. Both out and err are compared whole, so
// a case also fails on an extra line; "" means that nothing may be printed on that stream.
struct CommandCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* web_template;  // "": none on disk
    const char* web_reloader;  // "": no reloader
    int status;
    std::string out;
    std::string err;  // WEB_TEMPLATE and WEB_LINK stand for the paths
};

// GoogleTest finds this overload through the argument's type and prints the case's name; without
// it a failure would show the struct as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

// Works on its own copy of the text and replaces each placeholder wherever it occurs. The search
// starts again from the front after each replacement, so it ends only because the inserted paths
// do not contain the placeholder itself.
std::string with_paths(std::string text) {
    for (const auto& [word, path] :
         {std::pair<std::string, std::string>{"WEB_TEMPLATE", PREFIX + "/web.mustache"},
          {"WEB_LINK", scratch::reloader_link_path("web")}})
        for (std::string::size_type at; (at = text.find(word)) != std::string::npos;)
            text.replace(at, word.size(), path);
    return text;
}

// Shared by the render and apply cases: apply_fine expects this sentence followed by "ran the
// reloaders", because apply reports its two steps one after the other.
const char RENDERED_ALL[] = "rendered the templates of the joined services\n";

// Every case has a second service, mail, that renders and reloads fine.
const CommandCase COMMAND_CASES[] = {
    {"render_all_fine", {"render"}, "ok\n", "", 0, RENDERED_ALL, ""},
    {"render_missing_template", {"render"}, "", "", 1, "rendered: mail\n",
     "tls-profile: web: not rendered: its template WEB_TEMPLATE does not exist.\n"},
    {"render_syntax_error", {"render"}, "a\n{{#mozilla_modern}}\n", "", 1, "rendered: mail\n",
     "tls-profile: web: not rendered: syntax error in WEB_TEMPLATE at line 2.\n"},
    {"reload_exit_3", {"reload"}, "ok\n", "exit 3", 1, "",
     "tls-profile: web: reloader WEB_LINK exited with status 3.\n"},
    {"reload_killed", {"reload"}, "ok\n", "kill -KILL $$", 1, "",
     "tls-profile: web: reloader WEB_LINK was killed by signal 9 (Killed).\n"},
    {"reload_timeout", {"reload", "--timeout", "1"}, "ok\n", "exec sleep 1000", 1, "",
     "tls-profile: web: reloader WEB_LINK did not end within 1 s and was stopped with SIGTERM.\n"},
    {"reload_fine", {"reload"}, "ok\n", "exit 0", 0, "ran the reloaders\n", ""},
    // Standard output is the tool's report alone; what a reloader prints goes to standard error.
    {"reload_prints", {"reload"}, "ok\n", "echo reloaded ok", 0, "ran the reloaders\n",
     "reloaded ok\n"},
    // What a reloader leaves running is ended, and said.
    {"reload_leaves_a_process", {"reload"}, "ok\n", "sleep 1000 &", 0,
     "web: reloader WEB_LINK left 1 process running; it was ended.\nran the reloaders\n", ""},
    // The service that was not rendered is not reloaded: its failing reloader does not run.
    {"apply_both_fail", {"apply"}, "", "exit 3", 1,
     "rendered: mail\nnot reloaded, as not rendered: web\nran the reloaders\n",
     "tls-profile: web: not rendered: its template WEB_TEMPLATE does not exist.\n"},
    {"apply_fine", {"apply"}, "ok\n", "exit 0", 0, std::string(RENDERED_ALL) + "ran the reloaders\n",
     ""},
    {"render_stdout_own_level", {"render", "--stdout", "web"},
     "{{#mozilla_intermediate}}intermediate{{/mozilla_intermediate}}\n", "", 0, "intermediate\n", ""},
    {"render_stdout_given_level", {"render", "--stdout", "web", "--level", "modern"},
     "{{#mozilla_modern}}modern{{/mozilla_modern}}\n", "", 0, "modern\n", ""},
    {"render_stdout_failure", {"render", "--stdout", "web"}, "", "", 1, "",
     "tls-profile: web: not rendered: its template WEB_TEMPLATE does not exist.\n"},
};

class ToolOutcomeCommandTest : public ToolOutcomeTest,
                               public ::testing::WithParamInterface<CommandCase> {};

// Since mail is always in order, a failing web shows that one service's failure raises the exit
// status without stopping the others: render_missing_template still expects "rendered: mail" on
// standard output next to the sentence on standard error.
TEST_P(ToolOutcomeCommandTest, ExitStatusAndOneSentencePerFailure) {
    const CommandCase& c = GetParam();
    joined("mail", "ok\n", "exit 0");
    joined("web", c.web_template, c.web_reloader);

    tool::Run run = tool::run(c.arguments);

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, with_paths(c.out));
    EXPECT_EQ(run.err, with_paths(c.err));
    // The size test comes first because a case such as {"render"} has no second argument to look
    // at. With --stdout the text goes to standard output only, so no rendered file may appear,
    // whether the rendering worked or failed.
    if (c.arguments.size() > 1 && c.arguments[1] == "--stdout") {
        EXPECT_FALSE(scratch::exists(scratch::rendered_path("web")));
    }
}

// GoogleTest builds test names from these strings, so a case name must be unique in its table and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ToolOutcomeCommandTest, ::testing::ValuesIn(COMMAND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolOutcomeTest, TemplateOverTheSizeCapIsNamed) {
    joined("mail", "ok\n", "");
    // One byte more than the cap, the smallest template that goes past it. Newlines hold no tags,
    // so nothing but the size can be refused.
    joined("web", std::string(QELM::MAX_TEMPLATE_SIZE + 1, '\n'), "");
    const tool::Run run = tool::run({"render"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "rendered: mail\n");
    EXPECT_EQ(run.err, with_paths("tls-profile: web: not rendered: the template WEB_TEMPLATE goes "
                                  "past the renderer's limits: File too large.\n"));
    EXPECT_FALSE(scratch::exists(scratch::rendered_path("web")));
}

// ---------------------------------------------------------------------------------------------
// join and leave

struct JoinCase {
    // The three flags describe what is on disk before the join. When template_is_directory is set
    // it wins over template_exists, so the directory case can set both.
    const char* name;
    std::vector<std::string> options;
    bool template_exists;
    bool template_is_directory;
    bool reloader_executable;
    int status;
    std::string err;
};

void PrintTo(const JoinCase& c, std::ostream* out) { *out << c.name; }

// The three refused cases each spoil one thing that usable_paths has right. no_check_joins_anyway
// has neither a template nor an executable reloader and still expects status 0, so --no-check has
// to lift both checks. The table uses PREFIX while it is initialized, so it must stay below that
// constant.
const JoinCase JOIN_CASES[] = {
    {"usable_paths", {}, true, false, true, 0, ""},
    {"missing_template", {}, false, false, true, 1,
     "tls-profile: services[0] (web): \"mustache-path\" WEB_TEMPLATE does not exist.\n"
     "tls-profile: nothing was joined.\n"},
    {"template_is_a_directory", {}, true, true, true, 1,
     "tls-profile: services[0] (web): \"mustache-path\" WEB_TEMPLATE is not a regular file.\n"
     "tls-profile: nothing was joined.\n"},
    {"reloader_not_executable", {}, true, false, false, 1,
     "tls-profile: services[0] (web): \"reloader-path\" " + PREFIX +
         "/reload-web is not an executable file.\n"
         "tls-profile: nothing was joined.\n"},
    {"no_check_joins_anyway", {"--no-check"}, false, false, false, 0, ""},
};

class ToolJoinTest : public ToolOutcomeTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(ToolJoinTest, RefusesPathsThatCannotServeUnlessTold) {
    const JoinCase& c = GetParam();
    scratch::write_store(R"({"default-level": 2, "services": {}})");
    const std::string template_path = PREFIX + "/web.mustache", reloader = PREFIX + "/reload-web";
    // The directory is tested first: template_is_a_directory also sets template_exists, and the
    // other order would write a plain file.
    if (c.template_is_directory) scratch::make_dirs(template_path);
    else if (c.template_exists) scratch::write_file(template_path, "ok\n");
    scratch::write_script(reloader, "exit 0");
    // Mode 0644 leaves no execute bit for anyone, so the script does not count as executable even
    // when the suite runs as root.
    if (!c.reloader_executable) chmod(reloader.c_str(), 0644);
    std::vector<std::string> arguments = {"join", "-"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());

    // The "-" argument makes the tool read this document from standard input. The paths are pasted
    // into the JSON without escaping, which works as long as they hold no quote or backslash.
    tool::Run run = tool::run(arguments, R"({"services": [{"service": "web", "display-name": "Web",
        "mustache-path": ")" + template_path + R"(", "reloader-path": ")" + reloader + R"("}]})");

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.status == 0 ? "joined: web\n" : "");
    EXPECT_EQ(run.err, with_paths(c.err));
    // A refused join must leave no descriptor behind, and an accepted one must have written it;
    // the exit status decides which of the two is expected.
    EXPECT_EQ(scratch::exists(scratch::descriptor_path("web")), c.status == 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolJoinTest, ::testing::ValuesIn(JOIN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO named as the template is no template: join refuses it at once instead of waiting for a
// writer. The run is bounded, so a join that waited fails the test.
TEST_F(ToolOutcomeTest, JoinRefusesAFifoTemplateWithoutOpeningIt) {
    scratch::write_store(R"({"default-level": 2, "services": {}})");
    const std::string template_path = PREFIX + "/web.mustache", config = PREFIX + "/join.json";
    // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here.
    // A join that opened the path would still be waiting after 10 s, be killed by run_within and
    // keep status -1 instead of the expected 1.
    ASSERT_EQ(mkfifo(template_path.c_str(), 0600), 0);
    scratch::write_file(config, R"({"services": [{"service": "web", "display-name": "Web",
        "mustache-path": ")" + template_path + R"("}]})");
    tool::Run run = tool::run_within(10, {"join", config});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, with_paths("tls-profile: services[0] (web): \"mustache-path\" WEB_TEMPLATE "
                                  "is not a regular file.\n"
                                  "tls-profile: nothing was joined.\n"));
}

// services[0] is complete, yet nothing is joined, because one bad entry refuses the whole
// document. Both mistakes of services[1] are reported in the same run: the absent display-name and
// the empty mustache-path get different sentences.
TEST_F(ToolOutcomeTest, JoinNamesEveryWrongMember) {
    scratch::write_store(R"({"default-level": 2, "services": {}})");
    tool::Run run = tool::run({"join", "-"}, R"({"services": [{"service": "a", "display-name": "A"},
        {"service": "b", "mustache-path": ""}]})");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "tls-profile: services[1]: \"display-name\" is required.\n"
              "tls-profile: services[1]: \"mustache-path\" must not be empty.\n"
              "tls-profile: nothing was joined.\n");
}

// Leaving a service that was never joined is reported but is no failure: the status stays 0 and
// standard error stays empty, while web is removed in the same run.
TEST_F(ToolOutcomeTest, LeaveSaysWhatItRemovedAndWhatWasNotJoined) {
    joined("web", "ok\n", "");
    tool::Run run = tool::run({"leave", "-"}, R"({"services": [{"service": "web", "display-name": "W"},
        {"service": "ghost", "display-name": "G"}]})");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "left: web\nnot joined, nothing to remove: ghost\n");
    EXPECT_EQ(run.err, "");
}

// ---------------------------------------------------------------------------------------------
// --json: one document per command, read back

struct JsonCase {
    // The members are compared with getMemberNames, which lists an object's keys in sorted order,
    // so each list here must be sorted too: "default-level" before "default-level-name" before
    // "services". A new member in the tool's output fails its case until it is added here.
    const char* name;
    std::vector<std::string> arguments;
    const char* input;
    int status;
    std::vector<std::string> members;  // "error" among them exactly when the command failed
};

void PrintTo(const JsonCase& c, std::ostream* out) { *out << c.name; }

// Used for both join and leave. It names no template or reloader path, so the join case has no
// path to be refused for.
const char WEB_CONFIG[] = R"({"services": [{"service": "web", "display-name": "Web"}]})";

const JsonCase JSON_CASES[] = {
    {"status", {"status"}, "", 0, {"default-level", "default-level-name", "services"}},
    {"get_default", {"get-default"}, "", 0, {"default-level", "default-level-name"}},
    {"set_default", {"set-default", "old"}, "", 0, {"changed", "default-level", "default-level-name"}},
    {"get", {"get", "web"}, "", 0, {"effective-level", "effective-level-name", "service"}},
    {"get_unjoined", {"get", "ghost"}, "", 1, {"error", "service"}},
    {"set", {"set", "web", "modern"}, "", 0, {"changed", "current-level", "follows-default", "service"}},
    {"join", {"join", "-"}, WEB_CONFIG, 0, {"joined", "problems", "warnings"}},
    {"join_rejected", {"join", "-"}, R"({"services": 1})", 1,
     {"error", "joined", "problems", "warnings"}},
    {"leave", {"leave", "-"}, WEB_CONFIG, 0,
     {"not-joined", "problems", "removed", "rendered-files", "warnings"}},
    {"render", {"render"}, "", 1, {"error", "services"}},
    {"render_stdout", {"render", "--stdout", "mail"}, "", 0,
     {"level", "level-name", "outcome", "service", "text"}},
    {"reload", {"reload"}, "", 1, {"error", "not-reloaded", "reloaders"}},
    {"apply", {"apply"}, "", 1, {"error", "reload", "render"}},
    {"regen", {"regen"}, "", 0, {"rebuilt"}},
    {"inspect_unjoined", {"inspect", "ghost"}, "", 1, {"error", "service"}},
};

class ToolJsonTest : public ToolOutcomeTest, public ::testing::WithParamInterface<JsonCase> {};

// Every case runs against the same two services. That is why render, reload and apply expect
// status 1 and an "error" member, while "render --stdout mail" expects 0: it touches only the
// service that works.
TEST_P(ToolJsonTest, OneDocumentWithItsMembers) {
    const JsonCase& c = GetParam();
    joined("mail", "ok\n", "exit 0");
    joined("web", "", "exit 3");  // web neither renders nor reloads
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("--json");

    tool::Run run = tool::run(arguments, c.input);

    EXPECT_EQ(run.status, c.status) << run.err;
    // The whole of standard output is parsed, so stray text around the document shows up here. The
    // object check has to stop the test, because getMemberNames may only be called on an object or
    // null.
    Json::Value document = jsontext::parse(run.out);
    ASSERT_TRUE(document.isObject()) << run.out;
    EXPECT_EQ(document.getMemberNames(), c.members) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolJsonTest, ::testing::ValuesIn(JSON_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolOutcomeTest, RenderAndReloadOutcomesInJson) {
    // The closing tag on the second line has no opening tag, hence the syntax error with "line" 2.
    // The service is the only one in the store, so its outcomes are at index 0 of both arrays.
    joined("web", "a\n{{/x}}\n", "exit 3");
    Json::Value render = jsontext::parse(tool::run({"render", "--json"}).out);
    const Json::Value& web = render["services"][0];
    EXPECT_EQ(web["service"], "web");
    EXPECT_EQ(web["status"], "failed");
    EXPECT_EQ(web["reason"], "syntax-error");
    EXPECT_EQ(web["line"], 2);
    EXPECT_EQ(web["file"], PREFIX + "/web.mustache");
    // A plain reload runs the reloader although the template cannot be rendered; only apply leaves
    // out a service that it failed to render. The message is the sentence of the text output
    // without its "tls-profile: " prefix.
    Json::Value reload = jsontext::parse(tool::run({"reload", "--json"}).out);
    const Json::Value& reloader = reload["reloaders"][0];
    EXPECT_EQ(reloader["service"], "web");
    EXPECT_EQ(reloader["status"], "exited-nonzero");
    EXPECT_EQ(reloader["exit-status"], 3);
    EXPECT_EQ(reloader["message"],
              "web: reloader " + scratch::reloader_link_path("web") + " exited with status 3.");
}

// The shipped reloaders print; with --json that must not spoil the document.
TEST_F(ToolOutcomeTest, ReloaderOutputStaysOutOfTheJsonDocument) {
    // The echoed line must turn up on standard error instead. If it reached standard output, the
    // text parsed below would no longer be a JSON document alone.
    joined("web", "ok\n", "echo reloaded ok");
    tool::Run run = tool::run({"reload", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    Json::Value reload = jsontext::parse(run.out);
    EXPECT_EQ(reload["reloaders"][0]["status"], "succeeded") << run.out;
    EXPECT_EQ(reload["reloaders"][0]["leftovers-ended"], 0);
    EXPECT_EQ(run.err, "reloaded ok\n");
}

// Reads fd until its end, as $(...) does, or until limit; then closes it.
std::string read_to_end(int fd, std::chrono::steady_clock::duration limit, bool& ended) {
    // The deadline is fixed once for the whole call. A writer that keeps sending small pieces
    // cannot extend it, since each round polls only for the time that is left.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string text;
    ended = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        // A timeout and a poll error both leave ended false. When the last writer closes, poll
        // reports the hang-up without being asked for it, and the read below then returns 0.
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            // Only a read of 0 bytes is the end of the output; a read error stops the loop as well
            // but does not count as an end.
            ended = got == 0;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

// A reloader that starts a process in a session of its own, which ignores SIGTERM: the group kill
// misses it, and it would hold the tool's output open long after the tool has gone. The tool
// ends it by its process id, and its output ends within the timeout and the kill grace.
TEST_F(ToolOutcomeTest, ProcessThatLeftTheReloadersGroupIsEndedWithIt) {
    const std::string pid_file = PREFIX + "/escapee.pid";
    // An ignored signal stays ignored across exec, and exec keeps the process id, so the final
    // sleep ignores SIGTERM and is the process named in the file. The id is written to a ".new"
    // file and renamed, so the file is complete once it appears. The reloader waits for it before
    // it sleeps, so the escapee is ready well before the timeout.
    joined("web", "ok\n",
           "setsid sh -c 'trap \"\" TERM; echo $$ >" + pid_file + ".new; mv " + pid_file +
               ".new " + pid_file + "; exec sleep 1000' &\n"
               "while [ ! -s " + pid_file + " ]; do sleep 0.01; done\n"
               "exec sleep 1000");
    int out[2];
    // Close-on-exec drops the original descriptors when the tool starts; the copy made by dup2
    // does not inherit the flag and stays open as its standard output.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string err_path = PREFIX + ".escapee-stderr";
    child::Child tool_run = child::start([&](int) {
        dup2(out[1], STDOUT_FILENO);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, STDERR_FILENO);
        execl(tool::path(), tool::path(), "reload", "--json", "--timeout", "1",
              static_cast<char*>(nullptr));
        // Reached only when execl fails, since a successful exec does not return.
        return 127;
    });
    ASSERT_GT(tool_run.pid, 0);
    // The pipe ends only when every write end is closed. If this process kept its own, read_to_end
    // would run into its limit even after the tool and the escapee had gone.
    close(out[1]);
    // 1 s timeout, 5 s grace for the group and the escapee together; the rest is slack.
    bool ended = false;
    const std::string text = read_to_end(out[0], std::chrono::seconds(15), ended);
    // A missing or empty id gives 0, and kill with 0 would address the test's own process group,
    // so every use below checks for a positive id first.
    const pid_t escapee = std::atoi(scratch::read_file(pid_file).c_str());
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH is required because
    // kill can also fail for a process that is still there, for instance for lack of permission.
    const bool escapee_gone = escapee > 0 && kill(escapee, 0) != 0 && errno == ESRCH;
    // Clean-up comes before the expectations, so a failing run leaves no sleep behind for 1000 s.
    // The tool is killed before child::finish waits for it, so a hanging tool cannot hang the
    // test; its exit status is therefore not checked.
    if (escapee > 0 && !escapee_gone) kill(escapee, SIGKILL);
    kill(tool_run.pid, SIGKILL);
    child::finish(tool_run);

    EXPECT_TRUE(ended) << "the tool's output was still open after 15 s";
    EXPECT_TRUE(escapee_gone) << "process " << escapee << " outlived the tool";
    Json::Value reload = jsontext::parse(text);
    const Json::Value& reloader = reload["reloaders"][0];
    EXPECT_EQ(reloader["status"], "timed-out") << text;
    // The count is 1 for the escapee alone: the reloader turned itself into its sleep through
    // exec, and its own end is reported as "timed-out".
    EXPECT_EQ(reloader["leftovers-ended"], 1) << text;
}

// A name that is not UTF-8 and holds control characters, as a hand-edited store may have it.
TEST_F(ToolOutcomeTest, NamesAreValidUtf8InJsonAndEscapedInText) {
    // The byte 0xFF goes into the store as it is, which is never valid in UTF-8. The doubled
    // backslashes put JSON escapes there, which stand for an escape character and a newline once
    // the store is parsed.
    scratch::write_store("{\"default-level\": 2, \"services\": {\"bad\xff\\u001b[31m\\nname\": "
                         "{\"display-name\": \"x\"}}}");
    tool::Run json = tool::run({"status", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out.find('\xff'), std::string::npos);
    // EF BF BD is U+FFFD, the replacement character, in UTF-8; it stands in for the bad byte. The
    // control characters come out as JSON escapes again.
    EXPECT_NE(json.out.find("bad\xEF\xBF\xBD\\u001b[31m\\nname"), std::string::npos) << json.out;
    tool::Run text = tool::run({"status"});
    // In text each special byte becomes visible characters, so the name can neither colour the
    // terminal nor break its line. The message on standard error has to treat the name the same
    // way.
    EXPECT_NE(text.out.find("bad\\xff\\x1b[31m\\nname (x)"), std::string::npos) << text.out;
    EXPECT_NE(text.err.find("bad\\xff\\x1b[31m\\nname"), std::string::npos) << text.err;
}

// ---------------------------------------------------------------------------------------------
// Input and output that go wrong

TEST_F(ToolOutcomeTest, FullStandardOutputIsAnError) {
    scratch::write_store(R"({"default-level": 2, "services": {}})");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"status"}, {"status", "--json"}, {"get-default"}, {"--help"}}) {
        SCOPED_TRACE(arguments.back());
        // Every write to /dev/full fails with "No space left on device". Buffered output may meet
        // that error only when it is flushed, so a command that did not check the flush would
        // return 0 here.
        tool::Run run = tool::run_with_files(arguments, "/dev/null", "/dev/full");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "tls-profile: cannot write to standard output: No space left on device.\n");
    }
}

TEST_F(ToolOutcomeTest, DeepAndEndlessInputIsOneSentence) {
    scratch::write_store(R"({"default-level": 2, "services": {}})");
    // Compared once at the end, so none of the three refused joins may have changed the store.
    const std::string before = scratch::read_store();
    // 100000 bytes stay well below the 1 MiB limit (1048576), so it is the nesting that is refused
    // and not the size.
    tool::Run deep = tool::run({"join", "-"}, std::string(100000, '['));
    EXPECT_EQ(deep.status, 1);
    EXPECT_EQ(deep.err, "tls-profile: standard input is not a JSON document (nested too deeply).\n");
    tool::Run device = tool::run({"join", "/dev/zero"});
    EXPECT_EQ(device.status, 1);
    EXPECT_EQ(device.err, "tls-profile: cannot read /dev/zero: not a regular file.\n");
    // Given by name, /dev/zero is refused for not being a regular file. As standard input it is
    // accepted as a stream and never ends, so only the size limit can stop the reading.
    tool::Run endless = tool::run_with_files({"join", "-"}, "/dev/zero", PREFIX + ".tool-stdout");
    EXPECT_EQ(endless.status, 1);
    EXPECT_EQ(endless.err, "tls-profile: standard input is larger than 1 MiB.\n");
    EXPECT_EQ(scratch::read_store(), before);
}

// ---------------------------------------------------------------------------------------------
// A stop signal in the middle of a join waits until the join is whole

bool blocks_sigterm(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
    return false;
}

TEST_F(ToolOutcomeTest, SigtermAtTheCommitOfAJoinActsAfterTheSave) {
    scratch::write_store(R"({"default-level": 2, "services": {}})");
    const std::string reloader = PREFIX + "/reload-web";
    scratch::write_script(reloader, "exit 0");
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    // Another writer holds the store, so the join waits inside its change.
    child::Child writer = child::start([&](int report_fd) {
        // Without this the writer would itself hold the gate's write end open and could not see an
        // end of file if the test process died.
        close(gate[1]);
        int result = qelmtls::update_datastore([&](Json::Value&) {
            // Sent from inside the change, so the test learns that the store is held. It waits for
            // this byte before it starts the join, which could otherwise get the store first and
            // finish early.
            child::send(report_fd, "x");
            char byte;
            child::receive(gate[0], &byte, 1);
            return qelmtls::StoreChange::discard;
        });
        return result == qelmtls::STORE_DISCARDED ? 0 : 1;
    });
    close(gate[0]);
    char locked;
    ASSERT_TRUE(child::receive(writer.report_fd, &locked, 1));

    const int join = tool::start({"join", "-"}, R"({"services": [{"service": "web",
        "display-name": "Web", "reloader-path": ")" + reloader + R"("}]})");
    ASSERT_GT(join, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A SIGTERM that came before the join blocks it would end the tool at once with nothing
    // joined. The test therefore watches the tool's signal mask, for at most 10 s, and sends the
    // signal only once it would stay pending.
    while (!blocks_sigterm(join) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(blocks_sigterm(join));
    ASSERT_EQ(kill(join, SIGTERM), 0);
    // The byte releases the writer, not the close after it: the join was started while gate[1] was
    // open and inherited a copy, so no end of file would come while it waits for the store.
    ASSERT_EQ(write(gate[1], "g", 1), 1);
    close(gate[1]);

    tool::Run run = tool::finish(join);
    EXPECT_EQ(child::finish(writer), 0);
    // The pending signal must still take effect after the save: the tool has to die from SIGTERM,
    // not swallow it and exit normally.
    EXPECT_EQ(run.signal, SIGTERM);
    // Whole: the entry, the descriptor and the link, all three.
    EXPECT_TRUE(jsontext::parse(scratch::read_store())["services"].isMember("web"));
    EXPECT_TRUE(scratch::exists(scratch::descriptor_path("web")));
    EXPECT_EQ(scratch::link_target(scratch::reloader_link_path("web")), reloader);
}

}  // namespace
