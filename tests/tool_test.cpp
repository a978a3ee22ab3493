// The tls-profile tool, run as a program against the scratch root: what it prints, what it
// returns and what it leaves in the data store and the services' files.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/qelmtls.hpp>

#include "support/json_text.hpp"
#include "support/local_tls_server.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"
#include "support/tls_fixture.hpp"
#include "support/tool_runner.hpp"

// Defined beside the tool's path by the tool's CMake; without the tool every test here is skipped.
#ifndef TLS_PROFILE_VERSION
#define TLS_PROFILE_VERSION ""
#endif

namespace {

// Each test plants a data store, and where needed descriptors, templates or scripts, under the
// scratch root, runs the tool as a separate process, and compares exit status and output before
// looking at the files left behind. The fixtures build on one another, so a derived set-up must
// call its base first to have a prepared root to write into. Command, inspect and probe behaviour
// is mostly table-driven: a row holds the starting state and the expected result, and one
// parameterised body runs it. The probe tests also serve TLS from this process, using a context
// the library builds from the same store that the tool then reads, so the store must be written
// before the server is created.
const std::string PREFIX = qelmtls::PATH_PREFIX;
// Globals of one file are initialised in the order they are defined, and COMMAND_CASES builds its
// expected texts from this path and PREFIX during that initialisation. Both must therefore stay
// above the table, or its rows would read strings that are not yet constructed.
const std::string STORE_PATH = qelmtls::DATASTORE_PATH;

class ToolTest : public ScratchTest {
protected:
    // GTEST_SKIP and a failed ASSERT return from this function only, and googletest then leaves
    // out the test body. A derived SetUp that called this one still carries on with its own lines,
    // so those must work without the tool.
    void SetUp() override {
        ScratchTest::SetUp();
        if (!tool::available()) GTEST_SKIP() << "tls-profile is not built";
        // The intermediate and old levels report DH sizes of 2048 and 1024 bits in the inspect
        // tests, so the parameter files have to be in place before the tool runs. A test that
        // wants them absent removes them again.
        ASSERT_TRUE(tlsfixture::write_dh_files());
    }
};

// Builds the line the library logs about an unjoined service. It belongs in an expectation only
// when the run has --verbose; without that option the tool prints just its own sentence.
std::string not_joined(const std::string& service) {
    return tool::logged(testlog::FRAMEWORK_CONFIG, "Service is not joined framework. " + service);
}

// The full standard error of a verbose run without a data store: first the library's line, then
// the tool's sentence. The order matters because the tests compare the whole text. The row
// set_default_without_store runs without --verbose and so expects the second part alone.
std::string store_missing() {
    return tool::logged(testlog::FRAMEWORK_CONFIG,
                        "Load json data failed. [No such file or directory] " + STORE_PATH) +
           "tls-profile: the data store " + STORE_PATH +
           " cannot be loaded: No such file or directory.\n";
}

// ---------------------------------------------------------------------------------------------
// status

const char STATUS_STORE[] = R"({"default-level": 2, "services": {
    "web": {"display-name": "Web server", "current-level": 1},
    "mail": {"display-name": "Mail", "display-name-i18n": "Courrier"},
    "legacy": {"display-name": "Legacy", "current-level": 7},
    "broken": {"display-name": "Broken", "current-level": -1}}})";

// Holds four services, each in a different state: web has its own level and both paths, mail
// stores no level and has only a reloader, legacy has the unknown level 7 and no descriptor, and
// broken has a negative level and a descriptor of the wrong shape. Changing one of them changes
// the expected text of the status tests below.
class ToolStatusTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        scratch::write_store(STATUS_STORE);
        scratch::write_file(scratch::descriptor_path("web"),
                            R"({"service": "web", "display-name": "Web server",
                                "mustache-path": "/etc/web.mustache",
                                "reloader-path": "/usr/sbin/web-reload"})");
        scratch::write_file(scratch::descriptor_path("mail"),
                            R"({"service": "mail", "display-name": "Mail",
                                "reloader-path": "/usr/sbin/mail-reload"})");
        // A descriptor that is JSON of the wrong shape reads as one without paths.
        scratch::write_file(scratch::descriptor_path("broken"), R"(["not", "an", "object"])");
    }

    // legacy has no descriptor file at all.
    const std::string missing_descriptor_warning =
        "tls-profile: service legacy: cannot read " + scratch::descriptor_path("legacy") +
        ": No such file or directory\n";
};

TEST_F(ToolStatusTest, JsonDocumentListsEveryServiceInNameOrder) {
    tool::Run run = tool::run({"status", "--json"});
    EXPECT_EQ(run.status, 0);
    // The store lists web first, yet the services come out sorted by name. Mail has no
    // current-level, so its own level reads as 0 and its effective level is the default, 2. Legacy
    // keeps the number 7 but is named intermediate, and broken keeps -1 and is named none. The
    // text is compared byte for byte, so key order, the absence of spaces and the final newline
    // are fixed as well.
    EXPECT_EQ(run.out,
              R"({"default-level":2,"default-level-name":"intermediate","services":[)"
              R"({"current-level":-1,"display-name":"Broken","effective-level":-1,)"
              R"("effective-level-name":"none","mustache-path":null,"reloader-path":null,"service":"broken"},)"
              R"({"current-level":7,"display-name":"Legacy","effective-level":7,)"
              R"("effective-level-name":"intermediate","mustache-path":null,"reloader-path":null,"service":"legacy"},)"
              R"({"current-level":0,"display-name":"Mail","effective-level":2,)"
              R"("effective-level-name":"intermediate","mustache-path":null,)"
              R"("reloader-path":"/usr/sbin/mail-reload","service":"mail"},)"
              R"({"current-level":1,"display-name":"Web server","effective-level":1,)"
              R"("effective-level-name":"modern","mustache-path":"/etc/web.mustache",)"
              R"("reloader-path":"/usr/sbin/web-reload","service":"web"}]})"
              "\n");
    // The warning goes to standard error, which leaves standard output a single JSON document.
    // Only legacy is warned about: the descriptor of broken can be read and parsed, so its wrong
    // shape passes without a message.
    EXPECT_EQ(run.err, missing_descriptor_warning);
}

TEST_F(ToolStatusTest, TextShowsOwnAndEffectiveLevels) {
    tool::Run run = tool::run({"status"});
    EXPECT_EQ(run.status, 0);
    // Same store as the JSON test, worded for people: an own level of 0 is shown as default, and a
    // path that is null in JSON is shown as none. Mail shows both rules, with own level default
    // (0), effective level intermediate (2) and no template.
    EXPECT_EQ(run.out,
              "default level: intermediate (2)\n"
              "\n"
              "broken (Broken)\n"
              "  own level:       none (-1)\n"
              "  effective level: none (-1)\n"
              "  template:        none\n"
              "  reloader:        none\n"
              "\n"
              "legacy (Legacy)\n"
              "  own level:       intermediate (7)\n"
              "  effective level: intermediate (7)\n"
              "  template:        none\n"
              "  reloader:        none\n"
              "\n"
              "mail (Mail)\n"
              "  own level:       default (0)\n"
              "  effective level: intermediate (2)\n"
              "  template:        none\n"
              "  reloader:        /usr/sbin/mail-reload\n"
              "\n"
              "web (Web server)\n"
              "  own level:       modern (1)\n"
              "  effective level: modern (1)\n"
              "  template:        /etc/web.mustache\n"
              "  reloader:        /usr/sbin/web-reload\n");
    EXPECT_EQ(run.err, missing_descriptor_warning);
}

// A descriptor that is no regular file, or is larger than the library reads, must not hold the
// tool: status reads it through the library, says why it cannot and shows the service without
// paths. The run is bounded, so a tool that waited on the FIFO fails the test instead of hanging.
TEST_F(ToolStatusTest, DescriptorThatCannotBeReadDoesNotHoldStatus) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing. They
        // return void, which ASSERT_EQ requires; a failed assertion inside one leaves that lambda
        // only, and the loop still goes on to run the tool.
        void (*plant)(const std::string& path);
        const char* error;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         "Invalid argument"},
        {"a directory", [](const std::string& path) { scratch::make_dirs(path); }, "Is a directory"},
        {"a sparse file over the size limit",
         [](const std::string& path) {
             // truncate changes a file that already exists and does not create one, so the file is
             // written first.
             scratch::write_file(path, "{}");
             // 64 << 20 is 67108864, so the file becomes 67108865 bytes long, one more than 64
             // MiB. The added length is a hole that reads as zero bytes, so the test does not have
             // to write that much data.
             ASSERT_EQ(truncate(path.c_str(), (64 << 20) + 1), 0);
         },
         "File too large"},
    };
    const std::string path = scratch::descriptor_path("web");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the fixture or the previous case left at this path. mkfifo fails when the
        // name is already taken, and the other kinds would otherwise meet a leftover of the wrong
        // type.
        scratch::remove_tree(path);
        c.plant(path);
        // Opening a FIFO for reading normally blocks until a writer appears, and no writer ever
        // comes here, hence the limit on the run.
        tool::Run run = tool::run_within(10, {"status"});
        EXPECT_EQ(run.status, 0);
        // Only web's block is searched for, since the other services have the same output as in
        // the tests above. Web keeps level 1, which comes from the data store; just the two paths
        // taken from the descriptor fall back to none.
        EXPECT_NE(run.out.find("web (Web server)\n"
                               "  own level:       modern (1)\n"
                               "  effective level: modern (1)\n"
                               "  template:        none\n"
                               "  reloader:        none\n"),
                  std::string::npos)
            << run.out;
        // Warnings follow the name order of the services, so the one for legacy comes before the
        // one for web.
        EXPECT_EQ(run.err, missing_descriptor_warning + "tls-profile: service web: cannot read " +
                               path + ": " + c.error + "\n");
    }
}

// ---------------------------------------------------------------------------------------------
// Every command's exit status, output and effect on the data store

const char ONE_SERVICE[] =
    R"({"default-level": 2, "services": {"web": {"display-name": "Web", "current-level": 0}}})";
const char NO_STORE[] = "";
const char UNCHANGED[] = "";

// Rows fill this struct by position, so a member that is added or moved shifts the values of the
// whole table.
struct CommandCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* store;        // the data store before; NO_STORE: none
    const char* input;        // standard input
    // In this table 0 stands for success, 1 for a command that was understood but failed, and 2
    // for a usage error. The probe tests add 3 for an endpoint that cannot be reached.
    int status;
    std::string out;
    std::string err;
    const char* store_after;  // as JSON; UNCHANGED: byte for byte as before (or still missing)
};

// googletest finds this overload through the namespace of its argument, so it has to stay in the
// same namespace as CommandCase. Without it, a failure would show the parameter as a dump of raw
// bytes instead of the row's name.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class ToolCommandTest : public ToolTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ToolCommandTest, ExitStatusOutputAndStore) {
    const CommandCase& c = GetParam();
    if (c.store[0] != '\0') scratch::write_store(c.store);
    // The descriptor is written for every row. The regen row needs it as the source from which the
    // web entry is rebuilt, with the level set to 0, and the row without a command needs it
    // because status would otherwise warn about a missing file.
    scratch::write_file(scratch::descriptor_path("web"), R"({"service": "web", "display-name": "Web"})");

    tool::Run run = tool::run(c.arguments, c.input);

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    // A row marked UNCHANGED demands the same bytes, so even a rewrite with equal content fails.
    // Existence is checked separately from the text, which catches a store created where there was
    // none. Commands that do write are compared as parsed JSON, because their spacing and key
    // order may differ from the literal in the row.
    if (c.store_after[0] == '\0') {
        EXPECT_EQ(scratch::exists(STORE_PATH), c.store[0] != '\0');
        EXPECT_EQ(scratch::read_store(), c.store);
    } else {
        EXPECT_EQ(jsontext::parse(scratch::read_store()), jsontext::parse(c.store_after));
    }
}

// The two lists differ by one word: set accepts default, which makes a service follow the default
// level, while set-default has nothing to follow and rejects it. They are std::string objects so
// that a row can append them to a literal with +.
const std::string LEVEL_CHOICES = "use modern, intermediate, old, 1, 2 or 3.\n";
const std::string SERVICE_LEVEL_CHOICES = "use modern, intermediate, old, 1, 2, 3 or default.\n";

// The first member becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores. For a changing command the last member shows how far the change reaches:
// set-default 3 moves default-level from 2 to 3 and leaves web at 0, while set web old moves web
// from 0 to 3 and leaves the default at 2. Rows expecting status 1 or 2 have empty standard output
// and an unchanged store, so a new failure case should keep to that.
const CommandCase COMMAND_CASES[] = {
    {"version", {"--version"}, ONE_SERVICE, "", 0, "tls-profile " TLS_PROFILE_VERSION "\n", "", UNCHANGED},
    {"get_default", {"get-default"}, ONE_SERVICE, "", 0, "intermediate (2)\n", "", UNCHANGED},
    {"set_default_by_name", {"set-default", "modern"}, ONE_SERVICE, "", 0,
     "default level set to modern (1)\ntls-profile apply renders and reloads it (set --apply does both)\n", "",
     R"({"default-level": 1, "services": {"web": {"display-name": "Web", "current-level": 0}}})"},
    {"set_default_by_number", {"set-default", "3"}, ONE_SERVICE, "", 0,
     "default level set to old (3)\ntls-profile apply renders and reloads it (set --apply does both)\n", "",
     R"({"default-level": 3, "services": {"web": {"display-name": "Web", "current-level": 0}}})"},
    {"get_service", {"get", "web"}, ONE_SERVICE, "", 0, "intermediate (2)\n", "", UNCHANGED},
    {"set_service", {"set", "web", "old"}, ONE_SERVICE, "", 0, "web set to old (3)\ntls-profile apply renders and reloads it (set --apply does both)\n", "",
     R"({"default-level": 2, "services": {"web": {"display-name": "Web", "current-level": 3}}})"},
    {"set_service_to_follow_default", {"set", "web", "default"},
     R"({"default-level": 2, "services": {"web": {"display-name": "Web", "current-level": 1}}})", "",
     0, "web follows the default level\ntls-profile apply renders and reloads it (set --apply does both)\n", "", ONE_SERVICE},
    {"regen_restores_entry", {"regen"}, R"({"default-level": 2, "services": {}})", "", 0,
     "rebuilt the service entries from the descriptor files\n", "", ONE_SERVICE},

    // Usage errors: nothing is read or written.
    // Bare, the tool shows status.
    {"no_command_is_status", {}, ONE_SERVICE, "", 0,
     "default level: intermediate (2)\n\nweb (Web)\n  own level:       default (0)\n"
     "  effective level: intermediate (2)\n  template:        none\n  reloader:        none\n",
     "", UNCHANGED},
    {"unknown_command", {"frobnicate"}, ONE_SERVICE, "", 2, "",
     "tls-profile: unknown command 'frobnicate'; see tls-profile --help.\n", UNCHANGED},
    {"unknown_option", {"status", "--yaml"}, ONE_SERVICE, "", 2, "",
     "tls-profile: status: unknown option '--yaml'; see tls-profile help status.\n", UNCHANGED},
    {"unknown_level", {"set-default", "paranoid"}, ONE_SERVICE, "", 2, "",
     "tls-profile: LEVEL: unknown level 'paranoid': " + LEVEL_CHOICES, UNCHANGED},
    {"default_is_no_default_level", {"set-default", "default"}, ONE_SERVICE, "", 2, "",
     "tls-profile: LEVEL: unknown level 'default': " + LEVEL_CHOICES, UNCHANGED},
    {"level_out_of_range", {"set", "web", "4"}, ONE_SERVICE, "", 2, "",
     "tls-profile: LEVEL: unknown level '4': " + SERVICE_LEVEL_CHOICES, UNCHANGED},
    {"missing_level", {"set", "web"}, ONE_SERVICE, "", 2, "", "tls-profile: LEVEL is required.\n",
     UNCHANGED},
    // nan compares false with every bound: a plain range check lets it through.
    {"reload_timeout_nan", {"reload", "--timeout", "nan"}, ONE_SERVICE, "", 2, "",
     "tls-profile: --timeout: 'nan' is not a number of seconds from 1 to 86400.\n", UNCHANGED},
    {"check_timeout_nan", {"check", "--timeout", "nan"}, ONE_SERVICE, "", 2, "",
     "tls-profile: --timeout: 'nan' is not a number of seconds from 0.001 to 3600.\n", UNCHANGED},
    {"check_deadline_infinite", {"check", "--deadline", "inf"}, ONE_SERVICE, "", 2, "",
     "tls-profile: --deadline: 'inf' is not a number of seconds from 0.001 to 86400.\n", UNCHANGED},
    {"endpoint_without_port", {"probe", "127.0.0.1", "web"}, ONE_SERVICE, "", 2, "",
     "tls-profile: HOST:PORT: '127.0.0.1' is not HOST:PORT (or [ADDRESS]:PORT).\n", UNCHANGED},
    // Brackets hold an IPv6 address only: a name in them would be shown as another name.
    {"bracketed_name", {"probe", "[[x]]:443", "web"}, ONE_SERVICE, "", 2, "",
     "tls-profile: HOST:PORT: '[[x]]:443' is not HOST:PORT (or [ADDRESS]:PORT).\n", UNCHANGED},
    {"bracketed_host_name", {"probe", "[localhost]:443", "web"}, ONE_SERVICE, "", 2, "",
     "tls-profile: HOST:PORT: '[localhost]:443' is not HOST:PORT (or [ADDRESS]:PORT).\n",
     UNCHANGED},

    // Failures: a clear sentence, the library's own lines before it, nothing changed.
    {"set_unjoined_service", {"set", "mail", "old"}, ONE_SERVICE, "", 1, "",
     "tls-profile: service mail has not joined the framework.\n", UNCHANGED},
    // The library's own lines only with --verbose.
    {"get_unjoined_service_verbose", {"--verbose", "get", "mail"}, ONE_SERVICE, "", 1, "",
     not_joined("mail") + "tls-profile: service mail has not joined the framework.\n", UNCHANGED},
    // The library's lines carry names as given: escaped on the terminal, as the tool's own are.
    {"get_hostile_name_verbose", {"--verbose", "get", "m\x1b[31mail"}, ONE_SERVICE, "", 1, "",
     not_joined("m\\x1b[31mail") +
         "tls-profile: service m\\x1b[31mail has not joined the framework.\n",
     UNCHANGED},
    {"inspect_unjoined_service", {"inspect", "mail"}, ONE_SERVICE, "", 1, "",
     "tls-profile: service mail has not joined the framework.\n", UNCHANGED},
    {"status_without_store_verbose", {"status", "-v"}, NO_STORE, "", 1, "", store_missing(),
     UNCHANGED},
    {"set_default_without_store", {"set-default", "old"}, NO_STORE, "", 1, "",
     "tls-profile: the data store " + STORE_PATH + " cannot be loaded: No such file or directory.\n",
     UNCHANGED},
    {"join_missing_file", {"join", PREFIX + "/missing.json"}, ONE_SERVICE, "", 1, "",
     "tls-profile: cannot read " + PREFIX + "/missing.json: No such file or directory.\n", UNCHANGED},
    {"join_directory", {"join", PREFIX}, ONE_SERVICE, "", 1, "",
     "tls-profile: cannot read " + PREFIX + ": Is a directory.\n", UNCHANGED},
    {"join_text_that_is_not_json", {"join", "-"}, ONE_SERVICE, "services: [web]", 1, "",
     "tls-profile: standard input is not a JSON document (Line 1, Column 1 Syntax error: value, "
     "object or array expected.).\n",
     UNCHANGED},
    {"join_invalid_registration", {"join", "-"}, ONE_SERVICE, R"({"services": {"service": "x"}})", 1,
     "", "tls-profile: \"services\" must be an array.\ntls-profile: nothing was joined.\n",
     UNCHANGED},
    {"leave_invalid_registration", {"leave", "-"}, ONE_SERVICE, R"([])", 1, "",
     "tls-profile: \"services\" is required (the config is not a JSON object).\n"
     "tls-profile: nothing was removed.\n",
     UNCHANGED},
};

// The lambda replaces googletest's running index with the row's name, so a single row can be
// picked with a filter and a failure names its case.
INSTANTIATE_TEST_SUITE_P(Cases, ToolCommandTest, ::testing::ValuesIn(COMMAND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A level stored by hand is not range-checked: get reports it as the level it is, never as the
// "not joined" or "cannot be loaded" that the plain getter's -1 and -2 also mean.
TEST_F(ToolTest, GetReportsEveryStoredLevelAsALevel) {
    // Zero is the one stored value that is not reported as it stands: it means follow the default,
    // so the result is 2. The others keep their number and differ in the name: negative values are
    // called none, and 7 is called intermediate just as 2 is.
    const struct {
        int stored;
        std::string text;
        std::string json_level;
    } cases[] = {
        {-2, "none (-2)\n", R"("effective-level":-2,"effective-level-name":"none")"},
        {-1, "none (-1)\n", R"("effective-level":-1,"effective-level-name":"none")"},
        {0, "intermediate (2)\n", R"("effective-level":2,"effective-level-name":"intermediate")"},
        {1, "modern (1)\n", R"("effective-level":1,"effective-level-name":"modern")"},
        {3, "old (3)\n", R"("effective-level":3,"effective-level-name":"old")"},
        {7, "intermediate (7)\n",
         R"("effective-level":7,"effective-level-name":"intermediate")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // The whole store is replaced on each pass. Both runs below are new processes, so they
        // start from this text and carry nothing over from the previous level.
        scratch::write_store(R"({"default-level": 2, "services": {"web": {"display-name": "Web",
                             "current-level": )" + std::to_string(c.stored) + "}}}");
        const tool::Run text = tool::run({"get", "web"});
        EXPECT_EQ(text.status, 0);
        EXPECT_EQ(text.out, c.text);
        EXPECT_EQ(text.err, "");
        const tool::Run json = tool::run({"get", "web", "--json"});
        EXPECT_EQ(json.status, 0);
        // The two level keys come first because keys are in alphabetical order. For a stored 0 the
        // whole line is
        // {"effective-level":2,"effective-level-name":"intermediate","service":"web"} and a
        // newline.
        EXPECT_EQ(json.out, "{" + c.json_level + R"(,"service":"web"})" + "\n");
    }
}

// ---------------------------------------------------------------------------------------------
// join, set, apply, leave: a service with a template and a reloader, end to end

TEST_F(ToolTest, JoinApplyLeaveKeepTheServicesFilesInStep) {
    // The store starts without services, so the entry that set and apply work on can only come
    // from the join.
    scratch::write_store(R"({"default-level": 2, "services": {}})");
    const std::string template_path = PREFIX + "/web.mustache";
    const std::string record_path = PREFIX + "/reloads";
    // The two sections give different protocol lists, so the rendered file shows which level was
    // used. The newline stands outside both sections and is kept whichever one is chosen.
    scratch::write_file(template_path,
                        "{{#mozilla_modern}}ssl_protocols TLSv1.2 TLSv1.3;{{/mozilla_modern}}"
                        "{{#mozilla_intermediate}}ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;"
                        "{{/mozilla_intermediate}}\n");
    const std::string reloader_path = PREFIX + "/reload-web";
    // The script appends instead of overwriting, so the record holds one line per run. The single
    // line expected after apply shows that neither join nor set ran the reloader and that apply
    // ran it once.
    scratch::write_script(reloader_path, "echo reloaded >>" + record_path);
    const std::string config = R"({"services": [{"service": "web", "display-name": "Web",
        "mustache-path": ")" + template_path + R"(", "reloader-path": ")" + reloader_path + R"("}]})";
    // The same registration is used in both ways the tool accepts it: join reads it from standard
    // input through "-", and leave reads this file.
    scratch::write_file(PREFIX + "/web.json", config);

    tool::Run join = tool::run({"join", "-"}, config);
    EXPECT_EQ(join.status, 0);
    EXPECT_EQ(join.out, "joined: web\n");
    EXPECT_EQ(scratch::link_target(scratch::reloader_link_path("web")), reloader_path);

    // The default stays intermediate, so a render that used the default level instead of web's own
    // would list TLSv1 and TLSv1.1 and fail the comparison below.
    EXPECT_EQ(tool::run({"set", "web", "modern"}).status, 0);
    tool::Run apply = tool::run({"apply"});
    EXPECT_EQ(apply.status, 0);
    EXPECT_EQ(apply.out, "rendered the templates of the joined services\nran the reloaders\n");
    EXPECT_EQ(apply.err, "");
    EXPECT_EQ(scratch::read_file(scratch::rendered_path("web")), "ssl_protocols TLSv1.2 TLSv1.3;\n");
    EXPECT_EQ(scratch::read_file(record_path), "reloaded\n");

    tool::Run leave = tool::run({"leave", PREFIX + "/web.json"});
    EXPECT_EQ(leave.status, 0);
    // Its reloader has no verify mode: nothing can tell whether a server still includes the file.
    EXPECT_EQ(leave.out, "left: web\nweb: removed its rendered file " + scratch::rendered_path("web") +
                             "\nweb: whether a server configuration still includes the removed " +
                             scratch::rendered_path("web") +
                             " is not known (its verify mode: unknown): remove any include of it\n");
    EXPECT_EQ(leave.err, "");
    EXPECT_FALSE(scratch::exists(scratch::descriptor_path("web")));
    EXPECT_FALSE(scratch::exists(scratch::reloader_link_path("web")));
    EXPECT_FALSE(scratch::exists(scratch::rendered_path("web")));
    // The files are gone by now; this last run shows that the store's entry went with them and
    // that the default level survived.
    EXPECT_EQ(tool::run({"status", "--json"}).out,
              R"({"default-level":2,"default-level-name":"intermediate","services":[]})"
              "\n");
}

TEST_F(ToolTest, ReloadFailsWhenAReloaderDirectoryIsMissing) {
    scratch::write_store(R"({"default-level": 2, "services": {}})");
    // The store written above is valid and the fixture prepared everything else, so the missing
    // directory is the one reason left for the reload to fail. Without it the tool has to report
    // failure and must not print its line about having run the reloaders.
    scratch::remove_tree(qelmtls::SYSTEM_RELOADER_DIR);

    tool::Run run = tool::run({"--verbose", "reload"});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, tool::logged(testlog::API_PROVIDER, std::string("Fail to list dir ") +
                                                               qelmtls::SYSTEM_RELOADER_DIR) +
                           "tls-profile: reloading failed: a reloader directory cannot be "
                           "listed (the system log says why; --verbose shows it here).\n");
}

// ---------------------------------------------------------------------------------------------
// inspect

struct InspectCase {
    const char* name;
    int level;
    // False makes the test delete the DH parameter files that the fixture wrote.
    bool dh_files;
    std::vector<std::string> protocols;
    // The bounds are Json::Value because null is a meaningful result here and a string or an int
    // could not hold it.
    Json::Value min_protocol;  // null: the lowest this OpenSSL offers
    Json::Value dh_bits;  // null: no DHE
    std::string err;
};

// The row's group list as inspect names the groups.
Json::Value group_names(const qelmtls::LevelPolicy& row) {
    Json::Value names(Json::arrayValue);
    std::string groups = row.groups;
    // With "prime256v1:secp384r1" the first colon is at 10, so the first name is the 10 characters
    // from 0 and the next search starts at 11. No further colon is found, end becomes npos, and
    // substr takes the rest. The step then wraps start round to 0, which is harmless because the
    // condition ends the loop. end starts at 0, so the body runs at least once and an empty list
    // would give one empty name.
    for (size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
        end = groups.find(':', start);
        names.append(groups.substr(start, end - start));
    }
    return names;
}

void PrintTo(const InspectCase& c, std::ostream* out) { *out << c.name; }

class ToolInspectTest : public ToolTest, public ::testing::WithParamInterface<InspectCase> {};

TEST_P(ToolInspectTest, ReportsTheContextTheServiceGets) {
    const InspectCase& c = GetParam();
    if (!c.dh_files) {
        scratch::remove_tree(std::string(qelmtls::DHPARAM_DIR) + "dh2048.pem");
        scratch::remove_tree(std::string(qelmtls::DHPARAM_DIR) + "dh1024.pem");
    }
    // svc gets an entry in the store but no descriptor. inspect does not need one, which is why
    // the rows with DH files can expect an empty standard error even with --verbose.
    scratch::write_store(R"({"default-level": 2, "services": {"svc": {"display-name": "Svc",
        "current-level": )" + std::to_string(c.level) + "}}}");

    tool::Run run = tool::run({"inspect", "svc", "--json", "--verbose"});

    // This check is fatal because the rest parses the output as a report, and a failed run would
    // bury the real cause under a series of mismatches.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, c.err);
    Json::Value report = jsontext::parse(run.out);
    Json::Value protocols(Json::arrayValue);
    for (const std::string& protocol : c.protocols) protocols.append(protocol);
    EXPECT_EQ(report["protocols"], protocols);
    EXPECT_EQ(report["min-protocol"], c.min_protocol);
    // Null means that no upper bound is set; the text form of the same report says highest.
    EXPECT_EQ(report["max-protocol"], Json::Value());
    // The security level and the groups are taken from the library's own policy table, so these
    // checks follow a change of policy by themselves, while protocols, DH size and suites are
    // written out in the test. The pointer is dereferenced unchecked, so a new row must use a
    // level for which policy_for returns one.
    const qelmtls::LevelPolicy& row = *qelmtls::policy_for(c.level);
    EXPECT_EQ(report["security-level"], row.security_level);
    EXPECT_EQ(report["groups"], group_names(row));
    EXPECT_EQ(report["dh-bits"], c.dh_bits);
    EXPECT_EQ(report["ciphers"]["TLS 1.3"],
              jsontext::parse(R"(["TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256",
                                  "TLS_AES_128_GCM_SHA256"])"));
}

// Both DH files are removed in that case, yet one line is expected: the intermediate level asks
// for the 2048-bit file only. Like ALL_VERSIONS, this must stay above INSPECT_CASES, which copies
// it during initialisation.
const std::string DH_MISSING_LINE = tool::logged(
    testlog::PROFILE_CONFIG, "Open dhparam file failed. [2][No such file or directory]: " +
                                 std::string(qelmtls::DHPARAM_DIR) + "dh2048.pem");

const std::vector<std::string> ALL_VERSIONS = {"TLS 1.0", "TLS 1.1", "TLS 1.2", "TLS 1.3"};

// The old level offers the same four versions as intermediate but has no explicit minimum, so it
// expects null where intermediate expects TLS 1.0. A missing DH file is not an error: the last row
// still exits with 0 and keeps its protocols, and merely loses DHE and gains a logged line.
const InspectCase INSPECT_CASES[] = {
    {"modern", 1, true, {"TLS 1.2", "TLS 1.3"}, "TLS 1.2", Json::Value(), ""},
    {"intermediate", 2, true, ALL_VERSIONS, "TLS 1.0", 2048, ""},
    {"old", 3, true, ALL_VERSIONS, Json::Value(), 1024, ""},
    {"level_seven_is_intermediate", 7, true, ALL_VERSIONS, "TLS 1.0", 2048, ""},
    {"intermediate_without_dh_file", 2, false, ALL_VERSIONS, "TLS 1.0", Json::Value(),
     DH_MISSING_LINE},
};

INSTANTIATE_TEST_SUITE_P(Levels, ToolInspectTest, ::testing::ValuesIn(INSPECT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolTest, InspectTextOfTheModernLevel) {
    // svc stores no level of its own, so the modern (1) in the report is the default level applied
    // to it.
    scratch::write_store(
        R"({"default-level": 1, "services": {"svc": {"display-name": "Svc"}}})");

    tool::Run run = tool::run({"inspect", "svc"});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The raw option word is compared along with the names, so a change in a single option bit
    // shows up here. DH parameters are none although the fixture wrote the files, since this level
    // does not use DHE. The ten TLS 1.2 suites are five pairs, one of each for ECDSA and one for
    // RSA certificates.
    EXPECT_EQ(run.out,
              "service:         svc\n"
              "level:           modern (1)\n"
              "protocols:       TLS 1.2, TLS 1.3\n"
              "protocol range:  TLS 1.2 to highest\n"
              "security level:  2\n"
              "options:         0x96124850 NO_SSLv3 NO_TLSv1 NO_TLSv1_1 NO_TICKET NO_COMPRESSION "
              "ENABLE_MIDDLEBOX_COMPAT DONT_INSERT_EMPTY_FRAGMENTS TLSEXT_PADDING "
              "SAFARI_ECDHE_ECDSA_BUG CRYPTOPRO_TLSEXT_BUG\n"
              "groups:          prime256v1 secp384r1 secp521r1\n"
              "DH parameters:   none\n"
              "ciphers, TLS 1.0: 0\n"
              "ciphers, TLS 1.1: 0\n"
              "ciphers, TLS 1.2: 10\n"
              "  ECDHE-ECDSA-AES256-GCM-SHA384\n"
              "  ECDHE-RSA-AES256-GCM-SHA384\n"
              "  ECDHE-ECDSA-CHACHA20-POLY1305\n"
              "  ECDHE-RSA-CHACHA20-POLY1305\n"
              "  ECDHE-ECDSA-AES128-GCM-SHA256\n"
              "  ECDHE-RSA-AES128-GCM-SHA256\n"
              "  ECDHE-ECDSA-AES256-SHA384\n"
              "  ECDHE-RSA-AES256-SHA384\n"
              "  ECDHE-ECDSA-AES128-SHA256\n"
              "  ECDHE-RSA-AES128-SHA256\n"
              "ciphers, TLS 1.3: 3\n"
              "  TLS_AES_256_GCM_SHA384\n"
              "  TLS_CHACHA20_POLY1305_SHA256\n"
              "  TLS_AES_128_GCM_SHA256\n");
}

// ---------------------------------------------------------------------------------------------
// probe: a real endpoint on 127.0.0.1 serving the context of one level, audited against another

class ToolProbeTest : public ToolTest {
protected:
    // "endpoint" is served at endpoint_level; "audited" is the service the probe checks against.
    void write_levels(int endpoint_level, int audited_level) {
        // Replaces the whole store. Both services get a level of their own, so the default of 2
        // plays no part unless a caller passes 0.
        scratch::write_store(R"({"default-level": 2, "services": {
            "endpoint": {"display-name": "E", "current-level": )" +
                             std::to_string(endpoint_level) + R"(},
            "audited": {"display-name": "A", "current-level": )" +
                             std::to_string(audited_level) + "}}}");
    }

    // Builds what the endpoint serves from the level currently stored for it, so write_levels has
    // to come first. The library's context is completed with the fixture's certificate; if that
    // fails it is freed here and null is returned, and otherwise the caller receives it.
    static SSL_CTX* endpoint_context() {
        SSL_CTX* ctx = QELMTLS_acquire_server_context("endpoint");
        if (ctx != nullptr && !tlsfixture::use_server_cert(ctx)) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        return ctx;
    }
};

struct ProbeCase {
    const char* name;
    int endpoint_level;
    int audited_level;
    int status;
    // Listed in the order of the report's checks, because the test compares the two sequences
    // element by element.
    std::vector<std::string> differing_checks;
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

class ToolProbeLevelsTest : public ToolProbeTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ToolProbeLevelsTest, FindsExactlyTheChecksWhereTheEndpointDiffers) {
    const ProbeCase& c = GetParam();
    write_levels(c.endpoint_level, c.audited_level);
    LocalTlsServer server(endpoint_context());
    ASSERT_TRUE(server.listening());

    tool::Run run = tool::run({"probe", server.endpoint(), "audited", "--json"});

    EXPECT_EQ(run.status, c.status) << run.err;
    Json::Value report = jsontext::parse(run.out);
    // Collects every check that is not ok, so an unexpected difference fails the test just as a
    // missing one does. The report's own count is compared separately below.
    std::vector<std::string> differing;
    for (const Json::Value& check : report["checks"])
        if (check["result"] != "ok") differing.push_back(check["check"].asString());
    EXPECT_EQ(differing, c.differing_checks) << run.out;
    EXPECT_EQ(report["differences"], static_cast<int>(c.differing_checks.size()));
}

// The first three rows show that an endpoint matches its own level. With an old endpoint audited
// as modern, TLS 1.0, TLS 1.1, further suites and DHE are accepted where modern refuses them. DHE
// also differs between intermediate and old although both offer it, since their parameters are
// 2048 and 1024 bits long.
const ProbeCase PROBE_CASES[] = {
    {"modern_as_modern", 1, 1, 0, {}},
    {"intermediate_as_intermediate", 2, 2, 0, {}},
    {"old_as_old", 3, 3, 0, {}},
    {"old_endpoint_audited_as_modern", 3, 1, 1,
     {"TLS 1.0", "TLS 1.1", "TLS 1.2 other ciphers", "DHE (TLS 1.2)"}},
    {"modern_endpoint_audited_as_intermediate", 1, 2, 1,
     {"TLS 1.0", "TLS 1.1", "TLS 1.2 ciphers", "DHE (TLS 1.2)"}},
    {"intermediate_endpoint_audited_as_old", 2, 3, 1,
     {"TLS 1.0 ciphers", "TLS 1.1 ciphers", "TLS 1.2 ciphers", "DHE (TLS 1.2)"}},
};

INSTANTIATE_TEST_SUITE_P(Levels, ToolProbeLevelsTest, ::testing::ValuesIn(PROBE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolProbeTest, TableOfAMatchingEndpoint) {
    write_levels(1, 1);
    LocalTlsServer server(endpoint_context());
    ASSERT_TRUE(server.listening());

    tool::Run run = tool::run({"probe", server.endpoint(), "audited"});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string endpoint = server.endpoint();
    // Modern has ten TLS 1.2 suites, but the endpoint holds an RSA certificate, so only the five
    // ECDHE-RSA ones can be negotiated and the row expects 5. The TLS 1.3 suites do not depend on
    // the key type, so all 3 count. The columns here are as wide as their longest cell plus two
    // spaces: 21, 30 and 37 characters become 23, 32 and 39.
    EXPECT_EQ(run.out,
              "probe of " + endpoint + " against the modern (1) level of audited\n"
              "CHECK                  EXPECTED                        MEASURED                               RESULT\n"
              "TLS 1.0                refused                         refused                                ok\n"
              "TLS 1.1                refused                         refused                                ok\n"
              "TLS 1.2                accepted                        accepted, ECDHE-RSA-AES256-GCM-SHA384  ok\n"
              "TLS 1.3                accepted                        accepted, TLS_AES_256_GCM_SHA384       ok\n"
              "TLS 1.2 ciphers        5 for RSA                       5 accepted                             ok\n"
              "TLS 1.3 ciphers        3                               3 accepted                             ok\n"
              "TLS 1.2 other ciphers  refused                         refused                                ok\n"
              "TLS 1.3 other ciphers  refused                         refused                                ok\n"
              "groups (TLS 1.3)       prime256v1 secp384r1 secp521r1  prime256v1 secp384r1 secp521r1         ok\n"
              "DHE (TLS 1.2)          refused                         refused                                ok\n" +
                  endpoint + " matches the modern (1) level of audited\n");
}

TEST_F(ToolProbeTest, DifferenceIsOneSentenceAndStatusOne) {
    // An old endpoint audited as intermediate differs in four checks, the number that the sentence
    // below has to give.
    write_levels(3, 2);
    LocalTlsServer server(endpoint_context());
    ASSERT_TRUE(server.listening());

    tool::Run run = tool::run({"probe", server.endpoint(), "audited"});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tls-profile: " + server.endpoint() +
                           " differs from the intermediate (2) level of audited in 4 checks.\n");
}

TEST_F(ToolProbeTest, EndpointThatRefusesConnections) {
    // No server runs here, but audited must still exist in the store, so that the refused
    // connection is the only thing that can fail.
    write_levels(1, 1);
    ClosedPort port;

    tool::Run run = tool::run({"probe", port.endpoint(), "audited"});

    // Status 3 keeps an endpoint that could not be measured apart from one that was measured and
    // differs, which gives 1.
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "tls-profile: cannot connect to " + port.endpoint() + ": Connection refused.\n");
}

// --quiet: a matching endpoint prints nothing, a differing one only its differing rows (as check
// prints only what is not compliant), and the exit status is the same as without it.
TEST_F(ToolProbeTest, QuietPrintsOnlyTheDifferences) {
    write_levels(1, 1);
    LocalTlsServer matching(endpoint_context());
    ASSERT_TRUE(matching.listening());
    // The short option stands before the arguments here, and the long one stands after them in the
    // second run, so both spellings and both positions are covered.
    tool::Run same = tool::run({"probe", "-q", matching.endpoint(), "audited"});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, "");
    EXPECT_EQ(same.err, "");

    // The first server is still running, but its context was built from the earlier store. The new
    // levels matter for the context acquired next and for the next run of the tool.
    write_levels(3, 2);
    LocalTlsServer differing(endpoint_context());
    ASSERT_TRUE(differing.listening());
    tool::Run run = tool::run({"probe", differing.endpoint(), "audited", "--quiet"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tls-profile: " + differing.endpoint() +
                           " differs from the intermediate (2) level of audited in 4 checks.\n");
    std::istringstream lines(run.out);
    std::string line;
    std::vector<std::string> rows;
    while (std::getline(lines, line)) rows.push_back(line);
    // One heading and four differing rows make five lines. The check is fatal because the lines
    // below index rows 0 to 4 directly.
    ASSERT_GE(rows.size(), 5u) << run.out;
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(rows[0].rfind("CHECK ", 0), 0u) << run.out;
    for (std::size_t i = 1; i <= 4; ++i)
        EXPECT_NE(rows[i].find("DIFFERS"), std::string::npos) << rows[i];
    // Past the table, only the suites by name.
    for (std::size_t i = 5; i < rows.size(); ++i)
        EXPECT_TRUE(rows[i].find(" missing: ") != std::string::npos ||
                    rows[i].find(" extra: ") != std::string::npos)
            << rows[i];
    EXPECT_EQ(run.out.find(" matches "), std::string::npos);
}

}  // namespace
