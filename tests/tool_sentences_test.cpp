// What the tool says to a newcomer, as a program run against the scratch root: a user who is not
// root, a typo in a registration config, levels without a service, and the sentences and exit
// statuses every command shares.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/qelmtls.hpp>

#include "support/json_text.hpp"
#include "support/local_tls_server.hpp"
#include "support/other_user.hpp"
#include "support/scratch_root.hpp"
#include "support/tls_fixture.hpp"
#include "support/tool_runner.hpp"

namespace {

const std::string PREFIX = qelmtls::PATH_PREFIX;
// web's level of 0 means that it follows the default, so with this store `get web` reports
// intermediate (2). Several tests compare the store file with this text byte for byte to show that
// a refused command left it alone.
const char STORE[] =
    R"({"default-level": 2, "services": {"web": {"display-name": "Web", "current-level": 0}}})";

// The common starting point is one joined service, web, with a store entry and a descriptor. A
// test that needs another store overwrites this one in its own body or in a derived SetUp.
class ToolSentenceTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // Skipping here returns from SetUp, and gtest then leaves out the test body. A derived
        // SetUp that called this one still runs on to its end.
        if (!tool::available()) GTEST_SKIP() << "tls-profile is not built";
        ASSERT_TRUE(tlsfixture::write_dh_files());
        scratch::write_store(STORE);
        // The descriptor stands beside the store entry so that the denied cases can also check
        // that no command removed it.
        scratch::write_file(scratch::descriptor_path("web"),
                            R"({"service": "web", "display-name": "Web"})");
    }
};

// ---------------------------------------------------------------------------------------------
// Not root: every writer says so before it starts, and changes nothing

struct DeniedCase {
    const char* name;
    // The word CONFIG stands for the registration file, whose path the test body puts in before
    // the run.
    std::vector<std::string> arguments;
    std::string path;  // the first path the command changes
    std::string out;   // with --json: the document
};

// gtest finds this by argument-dependent lookup when it reports a parameter. Without it, the
// struct would be printed as raw bytes.
void PrintTo(const DeniedCase& c, std::ostream* out) { *out << c.name; }

class ToolNotRootTest : public ToolSentenceTest, public ::testing::WithParamInterface<DeniedCase> {};

TEST_P(ToolNotRootTest, WriterSaysPermissionDeniedUpFront) {
    QELMTLS_NEEDS_OTHER_USER();
    const DeniedCase& c = GetParam();
    const std::string config_path = PREFIX + "/web.json";
    scratch::write_file(config_path, R"({"services": [{"service": "web", "display-name": "Web"}]})");
    // The other user can read the config, so a refusal of join or leave has to come from the path
    // they would write and not from the file they are given.
    chmod(config_path.c_str(), 0644);
    std::vector<std::string> arguments = c.arguments;
    // The parameter is const and shared, so the placeholder is replaced in a copy. For the join
    // case, {"join", "CONFIG"} becomes {"join", PREFIX + "/web.json"}; cases without the word pass
    // through unchanged.
    for (std::string& word : arguments)
        if (word == "CONFIG") word = config_path;

    tool::Run run = tool::run_as_nobody(arguments);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    // The sentence is expected on standard error in every case, the --json one included, where
    // c.out holds the same words as a document on standard output.
    EXPECT_EQ(run.err, "tls-profile: permission denied: this user may not write " + c.path +
                           " (run as root).\n");
    // Comparing text rather than parsed JSON also catches a rewrite that kept the values but
    // changed the layout.
    EXPECT_EQ(scratch::read_store(), STORE);
    EXPECT_TRUE(scratch::exists(scratch::descriptor_path("web")));
}

// These strings must stay above DENIED_CASES: namespace-scope objects in one source file are
// initialised in order of definition, and the table copies their values. STORE_DIR is used with a
// file name appended directly, so it has to end in a slash.
const std::string STORE_DIR = qelmtls::DATASTORE_DIR;
const std::string CONFIG_DIR = qelmtls::CONFIG_DIR;
const std::string LINK_DIR = qelmtls::LOCAL_RELOADER_DIR;

// Each row names the directory its command would touch first. The store's writers name the store
// directory, render names the config directory, and apply does too because it renders before it
// reloads; reload alone names the directory of reloader links. In the JSON row the final "\n" is
// an ordinary literal, since a raw string would keep the backslash and the n as two characters.
const DeniedCase DENIED_CASES[] = {
    {"set_default", {"set-default", "modern"}, STORE_DIR, ""},
    {"set", {"set", "web", "old"}, STORE_DIR, ""},
    {"join", {"join", "CONFIG"}, STORE_DIR, ""},
    {"leave", {"leave", "CONFIG"}, STORE_DIR, ""},
    {"regen", {"regen"}, STORE_DIR, ""},
    {"render", {"render"}, CONFIG_DIR, ""},
    {"reload", {"reload"}, LINK_DIR, ""},
    {"apply", {"apply"}, CONFIG_DIR, ""},
    {"set_default_json", {"set-default", "old", "--json"}, STORE_DIR,
     R"({"error":"permission denied: this user may not write )" + STORE_DIR +
         R"( (run as root)."})" "\n"},
};

// The case name becomes part of the test's name, so it must be unique in its table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Writers, ToolNotRootTest, ::testing::ValuesIn(DENIED_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The writers' lock is root's and 0600: a user who could write the store's directory still could
// not take it, and is told so rather than left waiting on a lock it may not open.
TEST_F(ToolSentenceTest, LockOfAnotherUserIsNamed) {
    QELMTLS_NEEDS_OTHER_USER();
    const std::string lock = STORE_DIR + ".datastore.lock";
    scratch::write_file(lock, "");
    // The lock keeps the owner who created it, the user running the test, and this mode shuts out
    // everybody else.
    chmod(lock.c_str(), 0600);
    // Handing the directory to the other user takes away the first obstacle, so the refusal must
    // name the lock file. Without this step the message would name the directory, as it does in
    // the set_default case above.
    ASSERT_EQ(chown(STORE_DIR.c_str(), otheruser::uid(), otheruser::gid()), 0);

    tool::Run run = tool::run_as_nobody({"set-default", "modern"});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tls-profile: permission denied: this user may not write " + lock +
                           " (run as root).\n");
    EXPECT_EQ(scratch::read_store(), STORE);
}

// Readers and render --stdout write nothing: they run for anyone.
TEST_F(ToolSentenceTest, ReadersRunForAnyUser) {
    QELMTLS_NEEDS_OTHER_USER();
    // The first element spells out its type so that the compiler can deduce what the list holds; a
    // bare {"get-default"} gives it nothing to deduce from.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"get", "web"}, {"get-default"}}) {
        tool::Run run = tool::run_as_nobody(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        // Both commands print the same line: get-default reads 2 from the store, and web, at level
        // 0, falls back to that 2.
        EXPECT_EQ(run.out, "intermediate (2)\n");
    }
}

// ---------------------------------------------------------------------------------------------
// apply reloads only the services it rendered

TEST_F(ToolSentenceTest, ApplyDoesNotReloadAServiceItCouldNotRender) {
    // Each reloader script appends its own name to this file, so its lines show which reloaders
    // ran, in what order and how often.
    const std::string record = PREFIX + "/reloads";
    const std::string good_template = PREFIX + "/good.mustache";
    // The section is for the intermediate level, which is what both services get here from the
    // store's default of 2, as neither entry has a level of its own.
    scratch::write_file(good_template, "level {{#mozilla_intermediate}}2{{/mozilla_intermediate}}\n");
    for (const char* service : {"good", "broken"}) {
        const std::string reloader = PREFIX + "/reload-" + service;
        scratch::write_script(reloader, std::string("echo ") + service + " >>" + record);
        scratch::make_link(reloader, scratch::reloader_link_path(service));
    }
    // A system reloader tied to no service runs whenever rendering ran.
    scratch::write_script(std::string(qelmtls::SYSTEM_RELOADER_DIR) + "host",
                          "echo host >>" + record);
    // This replaces the fixture's store, so web is no longer joined. Its descriptor stays on disk,
    // yet the output expected below does not mention it.
    scratch::write_store(R"({"default-level": 2, "services": {
        "good": {"display-name": "Good"}, "broken": {"display-name": "Broken"}}})");
    scratch::write_file(scratch::descriptor_path("good"), R"({"service": "good",
        "display-name": "Good", "mustache-path": ")" + good_template + R"("})");
    // The template named here is never created, which is what makes rendering fail for this one
    // service while good still succeeds.
    scratch::write_file(scratch::descriptor_path("broken"), R"({"service": "broken",
        "display-name": "Broken", "mustache-path": ")" + PREFIX + R"(/missing.mustache"})");

    tool::Run run = tool::run({"apply", "--json"});

    // One service that could not be rendered makes the whole command fail, although the reloaders
    // of the others did run.
    EXPECT_EQ(run.status, 1);
    // The host reloader comes before the service's own, and broken is absent even though its link
    // is in place.
    EXPECT_EQ(scratch::read_file(record), "host\ngood\n");
    const Json::Value document = jsontext::parse(run.out);
    EXPECT_EQ(document["reload"]["held-back"], jsontext::parse(R"(["broken"])"));
    // The two are host and good; a reloader that was held back is not counted.
    EXPECT_EQ(document["reload"]["reloaders"].size(), 2u);

    // The second run depends on the first. good is rendered again, but its result is the one it
    // was last reloaded with, so it is now listed as unchanged. broken still fails and is still
    // held back.
    tool::Run text = tool::run({"apply"});
    EXPECT_EQ(text.out,
              "rendered: good\n"
              "not reloaded, as not rendered: broken\n"
              "not reloaded, unchanged since their last reload: good (apply --all reloads them "
              "too)\n"
              "ran the reloaders\n");
}

// ---------------------------------------------------------------------------------------------
// A typo in a registration config: a warning that names the member meant; --strict refuses it

struct TypoCase {
    const char* name;
    std::vector<std::string> arguments;
    // This text is handed to the tool as its input, and the "-" in the arguments tells the command
    // to read the config from there.
    std::string config;
    int status;
    std::string out;
    std::string err;
    bool joined;  // web is in the data store afterwards
};

void PrintTo(const TypoCase& c, std::ostream* out) { *out << c.name; }

class ToolTypoTest : public ToolSentenceTest, public ::testing::WithParamInterface<TypoCase> {
protected:
    void SetUp() override {
        ToolSentenceTest::SetUp();
        // It has to follow the base SetUp, which writes a store with web in it. Starting with no
        // services means that finding web afterwards proves that join added it.
        scratch::write_store(R"({"default-level": 2, "services": {}})");
    }
};

TEST_P(ToolTypoTest, UnknownMembersAreNamedWithTheMemberMeant) {
    const TypoCase& c = GetParam();
    tool::Run run = tool::run(c.arguments, c.config);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    // In the leave case web was never in the store, so false here shows no more than that a failed
    // leave adds nothing.
    EXPECT_EQ(jsontext::parse(scratch::read_store())["services"].isMember("web"), c.joined);
}

// There are three unknown members: two inside the service and one at the top level. Two are near
// misses of real names, while "colour" resembles none and so gets no suggestion.
const char TYPO_CONFIG[] = R"({"services": [{"service": "web", "display-name": "Web",
    "mustach-path": "/etc/web.mustache", "colour": "blue"}], "system_service": false})";
// The order is part of what is checked: the top-level member comes first, then those of the
// service sorted by name, so "colour" precedes "mustach-path" although the config has them the
// other way round.
const std::string TYPO_WARNINGS =
    "tls-profile: warning: unknown member \"system_service\" (did you mean \"system-service\"?); "
    "it is ignored.\n"
    "tls-profile: warning: services[0] (web): unknown member \"colour\"; it is ignored.\n"
    "tls-profile: warning: services[0] (web): unknown member \"mustach-path\" (did you mean "
    "\"mustache-path\"?); it is ignored.\n";

// Under --strict the same findings lose the word "warning" and the note that they are ignored, and
// a closing line says that nothing was joined. The JSON row uses the delimiter j because its text
// contains a parenthesis followed by a quote, which would end a plain raw string early. In the
// leave row the misspelt "display-name" causes two messages: a warning about the unknown member,
// then an error because the required one is missing.
const TypoCase TYPO_CASES[] = {
    {"join_warns_and_joins", {"join", "-"}, TYPO_CONFIG, 0, "joined: web\n", TYPO_WARNINGS, true},
    {"join_strict_refuses", {"join", "--strict", "-"}, TYPO_CONFIG, 1, "",
     "tls-profile: unknown member \"system_service\" (did you mean \"system-service\"?).\n"
     "tls-profile: services[0] (web): unknown member \"colour\".\n"
     "tls-profile: services[0] (web): unknown member \"mustach-path\" (did you mean "
     "\"mustache-path\"?).\n"
     "tls-profile: nothing was joined.\n",
     false},
    {"join_strict_json_names_the_problem", {"join", "--strict", "--json", "-"},
     R"({"services": [{"service": "web", "display-name": "Web", "reloader_path": "/x"}]})", 1,
     R"j({"error":"services[0] (web): unknown member \"reloader_path\" (did you mean )j"
     R"j(\"reloader-path\"?). nothing was joined.","joined":[],"problems":[{"member":)j"
     R"j("reloader_path","message":"services[0] (web): unknown member \"reloader_path\" (did you )j"
     R"j(mean \"reloader-path\"?)","service-index":0}],"warnings":[]})j" "\n",
     "tls-profile: services[0] (web): unknown member \"reloader_path\" (did you mean "
     "\"reloader-path\"?).\ntls-profile: nothing was joined.\n",
     false},
    // A config without unknown members joins under --strict as it does without.
    {"join_strict_clean_config", {"join", "--strict", "-"},
     R"({"services": [{"service": "web", "display-name": "Web"}]})", 0, "joined: web\n", "", true},
    {"leave_warns", {"leave", "-"}, R"({"services": [{"service": "web", "dispaly-name": "Web"}]})",
     1, "",
     "tls-profile: warning: services[0] (web): unknown member \"dispaly-name\" (did you mean "
     "\"display-name\"?); it is ignored.\n"
     "tls-profile: services[0]: \"display-name\" is required.\n"
     "tls-profile: nothing was removed.\n",
     false},
};

INSTANTIATE_TEST_SUITE_P(Configs, ToolTypoTest, ::testing::ValuesIn(TYPO_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Levels without a service

// What inspect shows of a level is what it shows of a service at that level, less the service.
TEST_F(ToolSentenceTest, InspectOfALevelIsThatOfAServiceAtIt) {
    for (const char* level : {"modern", "intermediate", "old"}) {
        SCOPED_TRACE(level);
        // The status is asserted because, if set failed, web would keep its previous level and the
        // comparison below would be between two different levels.
        ASSERT_EQ(tool::run({"set", "web", level}).status, 0);
        Json::Value of_service = jsontext::parse(tool::run({"inspect", "web", "--json"}).out);
        tool::Run run = tool::run({"inspect", "--level", level, "--json"});
        EXPECT_EQ(run.status, 0) << run.err;
        Json::Value of_level = jsontext::parse(run.out);
        EXPECT_EQ(of_level["service"], Json::Value());
        // The service name is the one member in which the documents may differ. Once it is null in
        // both, a single comparison covers everything else, including members added later.
        of_service["service"] = Json::Value();
        EXPECT_EQ(of_level, of_service);
    }
    tool::Run text = tool::run({"inspect", "--level", "1"});
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // "starts with". The level is given as a number here, and the output shows its name as well.
    EXPECT_EQ(text.out.rfind("level:           modern (1)\nprotocols:       TLS 1.2, TLS 1.3\n", 0),
              0u)
        << text.out;
}

TEST_F(ToolSentenceTest, ProbeAgainstALevelNeedsNoService) {
    // An empty store makes sure that the probe cannot fall back on a service for its level.
    scratch::write_store(R"({"default-level": 2, "services": {}})");
    // The server gets the library's own settings for level 1, so a probe against modern has to
    // agree with it. The provider is a temporary, gone by the end of this statement, while the
    // context is used after that.
    SSL_CTX* ctx = qelmtls::APIProvider().acquire_level_context(1);
    ASSERT_NE(ctx, nullptr);
    // The certificate goes into the context before the server is built on it, so it is in place
    // for the first handshake.
    ASSERT_TRUE(tlsfixture::use_server_cert(ctx));
    LocalTlsServer server(ctx);
    ASSERT_TRUE(server.listening());

    tool::Run modern = tool::run({"probe", server.endpoint(), "--level", "modern"});
    EXPECT_EQ(modern.status, 0) << modern.err;
    EXPECT_EQ(modern.out.rfind("probe of " + server.endpoint() + " against the modern (1) level\n", 0),
              0u)
        << modern.out;

    // The same server is now measured against a level it was not set up for. The differences give
    // status 1 and a count on standard error, while standard output still carries the whole
    // document.
    tool::Run old = tool::run({"probe", server.endpoint(), "--level", "old", "--json"});
    EXPECT_EQ(old.status, 1);
    EXPECT_EQ(old.err, "tls-profile: " + server.endpoint() +
                           " differs from the old (3) level in 4 checks.\n");
    const Json::Value document = jsontext::parse(old.out);
    EXPECT_EQ(document["service"], Json::Value());
    EXPECT_EQ(document["effective-level-name"], "old");
}

TEST_F(ToolSentenceTest, LevelsNameTheirGuidelines) {
    tool::Run text = tool::run({"levels"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err, "");
    const std::string dh = qelmtls::DHPARAM_DIR;
    // The table ends at the first blank line, and adding 2 keeps both newlines in the part
    // compared. If there were no blank line, npos + 2 would wrap round to 1 and the comparison
    // would fail on a single character.
    EXPECT_EQ(text.out.substr(0, text.out.find("\n\n") + 2),
              "LEVEL             PROTOCOLS                           SECURITY LEVEL  DH GROUP\n"
              "modern (1)        TLS 1.2, TLS 1.3                    2               none\n"
              "intermediate (2)  TLS 1.0, TLS 1.1, TLS 1.2, TLS 1.3  0               2048 bits, " +
                  dh + "dh2048.pem\n"
                  "old (3)           TLS 1.0, TLS 1.1, TLS 1.2, TLS 1.3  0               1024 bits, " +
                  dh + "dh1024.pem\n\n");
    EXPECT_NE(text.out.find("version 4.0 of Mozilla's Server Side TLS"), std::string::npos);
    EXPECT_NE(text.out.find("keeps TLS 1.0 and TLS 1.1"), std::string::npos);

    const Json::Value document = jsontext::parse(tool::run({"levels", "--json"}).out);
    EXPECT_EQ(document["guideline-version"], "4.0");
    EXPECT_EQ(document["new-store-default-level-name"], "intermediate");
    // The count has to match before the loop, which indexes the array by level.
    ASSERT_EQ(document["levels"].size(), qelmtls::level_policies().size);
    for (const qelmtls::LevelPolicy& row : qelmtls::level_policies()) {
        // Levels start at 1 and the array at 0, so old (3) is expected at index 2. The document
        // must therefore list the levels in ascending order.
        const Json::Value& level = document["levels"][row.level - 1];
        EXPECT_EQ(level["level-name"], row.name);
        EXPECT_EQ(level["security-level"], row.security_level);
        const int bits = qelmtls::dh_bits_for(row);
        // A level without a DH group has null here and not 0, matching the "none" that the text
        // table shows for modern.
        EXPECT_EQ(level["dh-bits"], bits > 0 ? Json::Value(bits) : Json::Value());
    }
}

// ---------------------------------------------------------------------------------------------
// The command line as its neighbours take it, and usage errors in the tool's own words

struct LineCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string out;  // "": nothing is printed; otherwise a part of what is
    // Unlike out, this is compared in full, so an extra line on standard error fails the case.
    std::string err;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class ToolCommandLineTest : public ToolSentenceTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ToolCommandLineTest, SaysItAsItsNeighboursDo) {
    const LineCase& c = GetParam();
    tool::Run run = tool::run(c.arguments);
    EXPECT_EQ(run.status, c.status);
    // The empty string needs its own branch because find("") succeeds on any text, so unexpected
    // output would go unnoticed.
    if (c.out.empty())
        EXPECT_EQ(run.out, "");
    else
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_EQ(run.err, c.err);
    // No case may change what the store says, not even the one that writes: set-default
    // intermediate sets the 2 that is already there. Parsing both sides leaves the file's layout
    // out of the comparison.
    EXPECT_EQ(jsontext::parse(scratch::read_store()), jsontext::parse(STORE));
}

const std::string GET_JSON =
    R"({"effective-level":2,"effective-level-name":"intermediate","service":"web"})" "\n";

// Status 1 is for a well-formed command that could not be carried out, such as one for a service
// that has not joined; status 2 is for a command line that makes no sense. Suggestions depend on
// closeness: "wbe" is near enough to web to be offered it, "mailserver" is not. With --json a
// usage error appears twice, as a document on standard output and as a sentence on standard error.
const LineCase LINE_CASES[] = {
    {"json_before_the_command", {"--json", "get", "web"}, 0, GET_JSON, ""},
    {"json_after_the_command", {"get", "--json", "web"}, 0, GET_JSON, ""},
    {"verbose_anywhere", {"get", "mail", "--verbose"}, 1, "",
     "tls-profile: framework_config.cpp Service is not joined framework. mail\n"
     "tls-profile: service mail has not joined the framework.\n"},
    {"quiet_writer_prints_nothing", {"-q", "set-default", "intermediate"}, 0, "", ""},
    {"level_names_in_any_case", {"inspect", "--level", "MODERN", "--json"}, 0,
     R"("effective-level":1,"effective-level-name":"modern",)", ""},
    {"service_near_a_joined_one", {"set", "wbe", "old"}, 1, "",
     "tls-profile: service wbe has not joined the framework; did you mean web?\n"},
    {"service_near_none", {"set", "mailserver", "old"}, 1, "",
     "tls-profile: service mailserver has not joined the framework.\n"},
    {"command_near_a_known_one", {"stauts"}, 2, "",
     "tls-profile: unknown command 'stauts' (did you mean status?); see tls-profile --help.\n"},
    {"unknown_option_of_a_command", {"get", "web", "--yaml"}, 2, "",
     "tls-profile: get: unknown option '--yaml'; see tls-profile help get.\n"},
    {"unexpected_argument", {"get", "web", "mail"}, 2, "",
     "tls-profile: get: unexpected argument 'mail'; see tls-profile help get.\n"},
    {"option_without_its_value", {"render", "--stdout"}, 2, "",
     "tls-profile: render: --stdout needs a value; see tls-profile help render.\n"},
    {"option_that_needs_another", {"render", "--level", "old"}, 2, "",
     "tls-profile: render: --level needs --stdout; see tls-profile help render.\n"},
    {"service_and_level", {"inspect", "web", "--level", "old"}, 2, "",
     "tls-profile: inspect: SERVICE and --level cannot be given together; see tls-profile help "
     "inspect.\n"},
    {"neither_service_nor_level", {"inspect"}, 2, "",
     "tls-profile: inspect: SERVICE or --level LEVEL is required; see tls-profile help inspect.\n"},
    {"fraction_of_a_whole_number", {"reload", "--timeout", "1.5"}, 2, "",
     "tls-profile: --timeout: '1.5' is not a whole number of seconds from 1 to 86400.\n"},
    {"colour_word_unknown", {"--color", "sometimes", "status"}, 2, "",
     "tls-profile: --color: 'sometimes' is not auto, always or never.\n"},
    {"usage_error_as_json", {"--json", "get", "web", "--yaml"}, 2,
     R"({"error":"get: unknown option '--yaml'; see tls-profile help get."})" "\n",
     "tls-profile: get: unknown option '--yaml'; see tls-profile help get.\n"},
    {"help_of_a_command", {"help", "set"}, 0, "Set a service's own level\nUsage: set", ""},
    {"help_of_no_such_command", {"help", "sett"}, 2, "",
     "tls-profile: unknown command 'sett' (did you mean set?); see tls-profile --help.\n"},
    {"help_as_an_option", {"set", "--help"}, 0, "Set a service's own level\nUsage: set", ""},
};

INSTANTIATE_TEST_SUITE_P(Lines, ToolCommandLineTest, ::testing::ValuesIn(LINE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// --quiet means the same to every command: nothing on standard output but what was asked for by
// name (a --json document, render --stdout's text), failures still on standard error, and the
// exit status says how it went

struct QuietCase {
    const char* name;
    std::vector<std::string> arguments;  // -q is added
    int status;
    std::string out;  // exactly
    std::string err;  // exactly
};

void PrintTo(const QuietCase& c, std::ostream* out) { *out << c.name; }

class ToolQuietTest : public ToolSentenceTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(ToolQuietTest, PrintsOnlyWhatIsWrong) {
    const QuietCase& c = GetParam();
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("-q");
    // Both runs use the same scratch root, the loud one first, so a case must leave things such
    // that repeating it gives the same result.
    tool::Run loud = tool::run(c.arguments);
    tool::Run run = tool::run(arguments);
    EXPECT_EQ(run.status, c.status);
    // c.status alone would not show whether a wrong status comes from the command itself or from
    // -q; this comparison does.
    EXPECT_EQ(run.status, loud.status) << "-q changed the result";
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
}

// "set web default" suits a table whose commands run twice because web already follows the
// default, so neither run changes its level. The rows for mail show that -q does not silence
// failures.
const QuietCase QUIET_CASES[] = {
    {"status", {"status"}, 0, "", ""},
    {"get_default", {"get-default"}, 0, "", ""},
    {"get", {"get", "web"}, 0, "", ""},
    {"get_unjoined", {"get", "mail"}, 1, "", "tls-profile: service mail has not joined the framework.\n"},
    {"levels", {"levels"}, 0, "", ""},
    {"inspect", {"inspect", "web"}, 0, "", ""},
    {"inspect_level", {"inspect", "--level", "old"}, 0, "", ""},
    {"inspect_unjoined", {"inspect", "mail"}, 1, "",
     "tls-profile: service mail has not joined the framework.\n"},
    {"set_unchanged", {"set", "web", "default"}, 0, "", ""},
    {"render", {"render"}, 0, "", ""},
    {"apply", {"apply"}, 0, "", ""},
    {"regen", {"regen"}, 0, "", ""},
    {"check", {"check"}, 0, "", ""},
    {"json_still_printed", {"get", "web", "--json"}, 0,
     R"({"effective-level":2,"effective-level-name":"intermediate","service":"web"})" "\n", ""},
};

INSTANTIATE_TEST_SUITE_P(Commands, ToolQuietTest, ::testing::ValuesIn(QUIET_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Not a terminal: 80 columns, and no line of the help is wider.
TEST_F(ToolSentenceTest, HelpIsWrappedAtEightyColumnsWhenRedirected) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"help", "probe"}, {"check", "--help"}}) {
        tool::Run run = tool::run(arguments);
        EXPECT_EQ(run.status, 0);
        std::istringstream lines(run.out);
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            // getline drops the newline, so a line of exactly 80 characters passes.
            EXPECT_LE(line.size(), 80u) << line;
            ++count;
        }
        // Without a minimum number of lines, empty output would pass the width check, as the loop
        // would never run.
        EXPECT_GT(count, 5);
    }
}

// Colour only where a person reads it: never in a file, whatever NO_COLOR says; --color always
// forces it, for a pager that shows it.
TEST_F(ToolSentenceTest, VerdictsAreColouredOnlyWhenAsked) {
    SSL_CTX* ctx = qelmtls::APIProvider().acquire_level_context(1);
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(tlsfixture::use_server_cert(ctx));
    LocalTlsServer server(ctx);
    ASSERT_TRUE(server.listening());
    tool::Run plain = tool::run({"probe", server.endpoint(), "--level", "modern"});
    // Every colour sequence starts with the escape character, so its absence rules out colours of
    // any kind.
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
    // Here the option follows the command and is joined to its value by an equals sign; the next
    // run puts it before the command with the value as a separate word. Both forms have to work.
    tool::Run forced = tool::run({"probe", server.endpoint(), "--level", "modern", "--color=always"});
    EXPECT_NE(forced.out.find("\x1b[32mok\x1b[0m"), std::string::npos) << forced.out;
    // Probing the modern server against old produces failed checks, so this also covers the
    // verdicts that are not "ok".
    tool::Run never = tool::run({"--color", "never", "probe", server.endpoint(), "--level", "old"});
    EXPECT_EQ(never.status, 1);
    EXPECT_EQ(never.out.find('\x1b'), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// A store that cannot be loaded: its path and the reason, in one sentence, without --verbose

TEST_F(ToolSentenceTest, CorruptStoreNamesItsPathAndTheReason) {
    const std::string path = qelmtls::DATASTORE_PATH;
    // The first store is cut off after its 34th character, which is why the parser's complaint
    // points to column 35. The last one has "1" in quotes: a string is refused even when it holds
    // a number.
    const struct {
        const char* store;
        std::string reason;
    } cases[] = {
        {R"({"default-level": 2, "services": {)",
         "it is not JSON (Line 1, Column 35: Missing '}' or object member name)"},
        {R"({"services": {}})", "it has no \"default-level\""},
        {R"({"default-level": 2, "services": []})", "its \"services\" is missing or not an object"},
        {R"({"default-level": 2, "services": {"web": {"display-name": "W", "current-level": "1"}}})",
         "the entry of service web has a \"current-level\" that is not a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.store);
        scratch::write_store(c.store);
        const std::string sentence =
            "tls-profile: the data store " + path + " cannot be loaded: " + c.reason + ".\n";
        // One writer stands among the readers, and all four must give the identical sentence and
        // nothing else on standard error.
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"status"}, {"set-default", "old"}, {"get", "web"},
              {"inspect", "web"}}) {
            tool::Run run = tool::run(arguments);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, sentence);
        }
        // set-default must give up before it writes; otherwise it would replace a store that could
        // still be repaired by hand.
        EXPECT_EQ(scratch::read_store(), c.store);
    }
}

}  // namespace
