// tls-profile check against hosts built in the scratch root: two joined services, rendered and
// reloaded, then one thing changed behind the framework's back; each case names what check must
// then say of each service. Loopback TLS servers stand in for the running endpoints.
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <json/reader.h>

#include <qelmtls/qelmtls.hpp>

#include "endpoint_list.hpp"
#include "support/file_tree.hpp"
#include "support/json_text.hpp"
#include "support/local_tls_server.hpp"
#include "support/other_user.hpp"
#include "support/scratch_root.hpp"
#include "support/terminal_runner.hpp"
#include "support/tls_fixture.hpp"
#include "support/tool_runner.hpp"

namespace {

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Far beyond what any check here takes, short of a hanging suite.
constexpr int RUN_LIMIT_SECONDS = 60;

const std::string PREFIX = qelmtls::PATH_PREFIX;
// Must stay below PREFIX: constants in one file are initialised from top to bottom, and this one
// is built from it. It ends in a slash, so file names are appended directly.
const std::string SOURCES = PREFIX + "/srv/";

// Each section belongs to one level. The intermediate and old lines hold the same text, so only
// position tells their renderings apart: a section that is left out still leaves its newline. That
// difference is what makes mail stale when its level goes from 2 to 3 without an apply.
const char TEMPLATE[] =
    "{{#mozilla_modern}}protocols TLSv1.2 TLSv1.3{{/mozilla_modern}}\n"
    "{{#mozilla_intermediate}}protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3{{/mozilla_intermediate}}\n"
    "{{#mozilla_old}}protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3{{/mozilla_old}}\n";

std::string template_of(const std::string& service) { return SOURCES + service + ".mustache"; }
std::string reloader_of(const std::string& service) { return SOURCES + service + "-reload"; }

// The servers a case starts; they serve until the case's check has run.
struct Endpoints {
    // Held by pointer, so servers stay where they are while the vectors grow, and all of them end
    // together with the Endpoints object. A test must therefore keep that object alive until the
    // tool has run.
    std::vector<std::unique_ptr<LocalTlsServer>> tls;
    std::vector<std::unique_ptr<ScriptedServer>> scripted;

    // A TLS server with the context the library gives service.
    std::string serving_level_of(const std::string& service) {
        // The context reflects the level that service has at this moment, so a later change of
        // level does not alter a server already started.
        SslCtx ctx(QELMTLS_acquire_server_context(service.c_str()), &SSL_CTX_free);
        if (!ctx || !tlsfixture::use_server_cert(ctx.get())) return std::string();
        // release() passes the context on to the server, so the smart pointer no longer frees it.
        // On the failure path above, where no server exists, the smart pointer does free it.
        tls.push_back(std::make_unique<LocalTlsServer>(ctx.release()));
        return tls.back()->listening() ? tls.back()->endpoint() : std::string();
    }

    // Accepts and says nothing until the client leaves.
    std::string silent() {
        scripted.push_back(std::make_unique<ScriptedServer>(
            [](int fd, const std::atomic<bool>& stopping) {
                char buffer[4096];
                // The 50 ms poll is there so that the loop looks at stopping regularly, even when
                // the client sends nothing. What arrives is read and dropped; a recv result of 0
                // or less means that the client has gone or the connection failed, which ends the
                // script.
                while (!stopping) {
                    pollfd entry{fd, POLLIN, 0};
                    if (poll(&entry, 1, 50) > 0 && recv(fd, buffer, sizeof buffer, 0) <= 0) return;
                }
            }));
        return scripted.back()->listening() ? scripted.back()->endpoint() : std::string();
    }
};

// Gives each test a host where all is in order: mail follows the default level, intermediate (2),
// and web is set to modern (1). Tests then change one thing, so whatever check reports comes from
// that change.
class CheckTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // The skip returns from SetUp, and the test body does not run either. The parameterised
        // fixtures below inherit this.
        if (!tool::available()) GTEST_SKIP() << "tls-profile is not built";
        // The DH files must exist because mail's level uses them: its row expects "ok" in the DH
        // column, while web at modern expects "none".
        ASSERT_TRUE(tlsfixture::write_dh_files());
        scratch::write_store(R"({"default-level": 2, "services": {}})");
        scratch::make_dirs(SOURCES);
        Json::Value config(Json::objectValue);
        for (const std::string service : {"mail", "web"}) {
            scratch::write_file(template_of(service), TEMPLATE);
            // A reloader that just succeeds, so that the apply below can reload both services.
            scratch::write_script(reloader_of(service), "exit 0");
            Json::Value entry(Json::objectValue);
            entry["service"] = service;
            entry["display-name"] = jsontext::display_name(service);
            entry["mustache-path"] = template_of(service);
            entry["reloader-path"] = reloader_of(service);
            config["services"].append(entry);
        }
        scratch::write_file(SOURCES + "services.json", config.toStyledString());
        // The order matters: join makes the services known, set needs web to be joined, and apply
        // comes last so that the rendered files match the final levels. The ASSERT stops at the
        // first command that fails, as the later ones build on it.
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"join", SOURCES + "services.json"},
              std::vector<std::string>{"set", "web", "modern"}, std::vector<std::string>{"apply"}})
            ASSERT_EQ(tool::run(command).status, 0) << command.front();
    }

    // The check command with an endpoints file of that text (none when empty), written now.
    static std::vector<std::string> check_command(const std::string& endpoints) {
        // An empty text leaves the option out altogether, which is not the same as an endpoints
        // file that lists nothing; the latter draws a warning.
        if (endpoints.empty()) return {"check"};
        scratch::write_file(SOURCES + "endpoints.json", endpoints);
        return {"check", "--endpoints", SOURCES + "endpoints.json"};
    }

    // Kept apart from check_command so that a test can write the endpoints file first, take a
    // snapshot of the tree, and only then run the tool.
    static tool::Run run_check(std::vector<std::string> arguments,
                               const std::vector<std::string>& options) {
        arguments.insert(arguments.end(), options.begin(), options.end());
        return tool::run_within(RUN_LIMIT_SECONDS, arguments);
    }

    static tool::Run check(const std::string& endpoints, const std::vector<std::string>& options) {
        return run_check(check_command(endpoints), options);
    }
};

// A service's row as the table shows it: descriptor, rendered, reloader, dh, endpoints, verdict.
std::string row_of(const Json::Value& service) {
    // The statuses are joined with commas in the report's order, so two endpoints might give
    // "matches,failed". An empty list becomes "none", which keeps the row at six words.
    std::string endpoints;
    for (const Json::Value& endpoint : service["endpoints"])
        endpoints += (endpoints.empty() ? "" : ",") + endpoint["status"].asString();
    return service["descriptor"]["status"].asString() + " " + service["rendered"]["status"].asString() +
           " " + service["reloader"]["status"].asString() + " " + service["dh"]["status"].asString() +
           " " + (endpoints.empty() ? "none" : endpoints) + " " +
           (service["compliant"].asBool() ? "compliant" : "not-compliant");
}

struct HostCase {
    const char* name;
    // Changes the host as the case says; returns the endpoints file, "" for none.
    std::function<std::string(Endpoints&)> change;
    std::string mail;  // the row of each service, as row_of writes it
    std::string web;
    // A word that the message of a check that is not ok must hold, "" for none.
    std::string message;
};

// GoogleTest finds this overload by argument type and uses it to print the parameter. Without it a
// failing case would be shown as raw bytes.
void PrintTo(const HostCase& c, std::ostream* out) { *out << c.name; }

class CheckHostTest : public CheckTest, public ::testing::WithParamInterface<HostCase> {};

// Compares both services' rows, not just that of the changed one, so a finding that spills over to
// the other service fails too.
TEST_P(CheckHostTest, SaysWhatEachServiceRunsAndChangesNothing) {
    const HostCase& c = GetParam();
    Endpoints servers;
    // The change and the writing of the endpoints file both come before the snapshot. After it
    // only the tool runs, so any difference in the tree is the tool's doing.
    const std::vector<std::string> command = check_command(c.change(servers));
    const filetree::Tree before = filetree::take(PREFIX);

    tool::Run run = run_check(command, {"--json", "--timeout", "0.5"});

    // Searches for "not-compliant", since "compliant" is part of both verdicts and would match
    // either.
    const bool compliant = c.mail.find("not-compliant") == std::string::npos &&
                           c.web.find("not-compliant") == std::string::npos;
    // 3: all that is wrong is an endpoint that could not be audited.
    const bool only_unreached = std::string(c.name) == "endpoint_not_answering";
    // Three outcomes are told apart: 0 when both services comply, 3 when the sole trouble is an
    // endpoint that could not be audited, and 1 for a real deviation.
    EXPECT_EQ(run.status, compliant ? 0 : only_unreached ? 3 : 1) << run.err;
    Json::Value report = jsontext::parse(run.out);
    ASSERT_EQ(report["services"].size(), 2u) << run.out;
    EXPECT_EQ(report["services"][0]["service"], "mail");
    EXPECT_EQ(row_of(report["services"][0]), c.mail) << run.out;
    EXPECT_EQ(row_of(report["services"][1]), c.web) << run.out;
    EXPECT_EQ(report["compliant"], compliant);
    EXPECT_EQ(report["services-checked"], 2);
    // The search runs over the raw JSON text, so a message that contains quotes must be given with
    // their backslashes, as the display-name case does.
    if (!c.message.empty()) {
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
    EXPECT_TRUE(filetree::unchanged(before, filetree::take(PREFIX)));
}

const HostCase HOST_CASES[] = {
    {"all_current", [](Endpoints&) { return std::string(); },
     "ok current ok ok none compliant", "ok current ok none none compliant", ""},
    {"level_changed_without_apply",
     [](Endpoints&) {
         // Goes through the library instead of the tool's apply, so the store says old (3) while
         // the rendered file is still the one made for level 2.
         qelmtls::DataStoreProvider().set_service_level("mail", qelmtls::TlsProfileLevel(3));
         return std::string();
     },
     "ok stale ok ok none not-compliant", "ok current ok none none compliant",
     "renders to for old (3)"},
    {"template_edited",
     [](Endpoints&) {
         // The rendered file is untouched here; it turns stale because check compares it with what
         // the template would give now.
         scratch::write_file(template_of("web"), std::string(TEMPLATE) + "session-tickets off\n");
         return std::string();
     },
     "ok current ok ok none compliant", "ok stale ok none none not-compliant", ""},
    {"rendered_file_deleted",
     [](Endpoints&) {
         scratch::remove_tree(scratch::rendered_path("mail"));
         return std::string();
     },
     "ok missing ok ok none not-compliant", "ok current ok none none compliant", "does not exist"},
    {"descriptor_missing",
     [](Endpoints&) {
         // Without a descriptor there is no template to render from, hence "not-renderable". The
         // reloader column stays "ok" because the link in the reloader directory is still there.
         scratch::remove_tree(scratch::descriptor_path("web"));
         return std::string();
     },
     "ok current ok ok none compliant", "missing not-renderable ok none none not-compliant",
     "cannot read its descriptor"},
    {"display_name_changed_in_store",
     [](Endpoints&) {
         // Only mail's display name departs from its descriptor. Its level of 0 falls back to the
         // default of 2, which is why its rendered file still counts as current.
         scratch::write_store(R"({"default-level": 2, "services": {
             "mail": {"display-name": "Old mail name", "current-level": 0},
             "web": {"display-name": "The web service", "current-level": 1}}})");
         return std::string();
     },
     "differs current ok ok none not-compliant", "ok current ok none none compliant",
     R"(display-name \"Old mail name\" -> \"The mail service\")"},
    {"reloader_link_dangling",
     [](Endpoints&) {
         // Removes the script and leaves the link, which makes the link dangle. The next case does
         // the opposite and removes the link, which counts as "missing".
         scratch::remove_tree(reloader_of("mail"));
         return std::string();
     },
     "ok current dangling ok none not-compliant", "ok current ok none none compliant",
     "which does not exist"},
    {"reloader_link_removed",
     [](Endpoints&) {
         scratch::remove_tree(scratch::reloader_link_path("web"));
         return std::string();
     },
     "ok current ok ok none compliant", "ok current missing none none not-compliant", ""},
    {"reloader_given_to_another_user",
     [](Endpoints&) {
         // If the ownership cannot be changed, the returned text ends up as the endpoints file. It
         // is not JSON, so the tool exits with a usage error and the case fails visibly instead of
         // testing nothing.
         if (lchown(reloader_of("mail").c_str(), otheruser::uid(), otheruser::gid()) != 0)
             return std::string("chown failed");
         return std::string();
     },
     "ok current untrusted ok none not-compliant", "ok current ok none none compliant",
     "is owned by uid"},
    {"dh_file_of_wrong_size",
     [](Endpoints&) {
         // Puts 1024-bit parameters under the name of the 2048-bit file, so the finding has to
         // come from reading the content. Web stays compliant, as its level uses no DH file.
         scratch::write_file(qelmtls::DHPARAM_DIR + std::string("dh2048.pem"), tlsfixture::dh1024_pem());
         return std::string();
     },
     "ok current ok wrong-size none not-compliant", "ok current ok none none compliant",
     "holds 1024-bit parameters, not 2048"},
    {"endpoint_at_wrong_level",
     [](Endpoints& servers) {
         // One server at mail's level is listed for both services. It matches mail, but for web,
         // which is modern, it still accepts TLS 1.0 where a refusal is expected.
         const std::string intermediate = servers.serving_level_of("mail");
         return R"({"mail": [")" + intermediate + R"("], "web": [")" + intermediate + R"("]})";
     },
     "ok current ok ok matches compliant", "ok current ok none differs not-compliant",
     R"("check":"TLS 1.0","expected":"refused")"},
    {"endpoint_not_answering",
     [](Endpoints& servers) { return R"({"mail": [")" + servers.silent() + R"("]})"; },
     "ok current ok ok failed not-compliant", "ok current ok none none compliant",
     "within 0.5 s"},
};

// The case's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Hosts, CheckHostTest, ::testing::ValuesIn(HOST_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The files each finding names

// The paths --json gives for a service, in one line: its descriptor, rendered file, the template
// and output of its render outcome, its reloader and the reloader link's target, and its DH file;
// "-" for null.
std::string paths_of(const Json::Value& service) {
    // Turns null and absent values alike into "-". Looking up a member of a null const Json::Value
    // gives null again, so the longer chains below also work when a service has no render outcome.
    const auto text = [](const Json::Value& value) {
        return value.isString() ? value.asString() : std::string("-");
    };
    // The order must be the same as in ServicePaths::line, because the test compares the two
    // strings as a whole.
    return text(service["descriptor"]["path"]) + " " + text(service["rendered"]["path"]) + " " +
           text(service["rendered"]["outcome"]["template"]) + " " +
           text(service["rendered"]["outcome"]["output"]) + " " + text(service["reloader"]["path"]) +
           " " + text(service["reloader"]["target"]) + " " + text(service["dh"]["path"]);
}

// The paths of a joined and applied service, as paths_of writes them.
struct ServicePaths {
    // applied_paths fills these by position, so reordering the fields means changing it as well.
    // After an apply, rendered and output are the same path, but they come from different parts of
    // the report.
    std::string descriptor, rendered, template_path, output, reloader, target, dh;
    std::string line() const {
        return descriptor + " " + rendered + " " + template_path + " " + output + " " + reloader + " " +
               target + " " + dh;
    }
};

// The DH path is a parameter because it depends on the service's level and not on its name:
// MAIL_DH for mail, "-" for web.
ServicePaths applied_paths(const std::string& service, const std::string& dh) {
    return {scratch::descriptor_path(service), scratch::rendered_path(service), template_of(service),
            scratch::rendered_path(service), scratch::reloader_link_path(service), reloader_of(service),
            dh};
}

const std::string MAIL_DH = qelmtls::DHPARAM_DIR + std::string("dh2048.pem");

struct PathsCase {
    const char* name;
    std::function<void()> change;
    // The paths of mail and web (modern, without DH parameters) after the change.
    std::function<ServicePaths()> mail;
    std::function<ServicePaths()> web;
};

void PrintTo(const PathsCase& c, std::ostream* out) { *out << c.name; }

class CheckPathsTest : public CheckTest, public ::testing::WithParamInterface<PathsCase> {};

TEST_P(CheckPathsTest, JsonNamesEachServicesOwnFiles) {
    const PathsCase& c = GetParam();
    c.change();

    tool::Run run = check("", {"--json"});

    Json::Value report = jsontext::parse(run.out);
    ASSERT_EQ(report["services"].size(), 2u) << run.out;
    // The expected paths are computed here, after the change, and compared in full, so one service
    // being given the other's file shows up at once.
    EXPECT_EQ(paths_of(report["services"][0]), c.mail().line()) << run.out;
    EXPECT_EQ(paths_of(report["services"][1]), c.web().line()) << run.out;
}

// Both services' descriptors name mail's template and reloader, and web's link points at it.
void share_mails_files() {
    for (const std::string service : {"mail", "web"}) {
        // Edits the descriptor that join wrote instead of building a new one, so its other members
        // stay as they were.
        Json::Value descriptor = jsontext::parse(scratch::read_file(scratch::descriptor_path(service)));
        descriptor["mustache-path"] = template_of("mail");
        descriptor["reloader-path"] = reloader_of("mail");
        scratch::write_file(scratch::descriptor_path(service), descriptor.toStyledString());
    }
    // The old link has to go first, as a symbolic link cannot be created over an existing name.
    scratch::remove_tree(scratch::reloader_link_path("web"));
    scratch::make_link(reloader_of("mail"), scratch::reloader_link_path("web"));
}

const PathsCase PATHS_CASES[] = {
    {"applied", [] {}, [] { return applied_paths("mail", MAIL_DH); },
     [] { return applied_paths("web", "-"); }},
    {"template_and_reloader_shared", share_mails_files, [] { return applied_paths("mail", MAIL_DH); },
     [] {
         // Sharing changes only the template and the link's target. The rendered file, the output
         // and the link itself must still be web's own.
         ServicePaths web = applied_paths("web", "-");
         web.template_path = template_of("mail");
         web.target = reloader_of("mail");
         return web;
     }},
    {"link_points_elsewhere",
     [] {
         // Web's descriptor still names web's reloader; only the link moves. The expected target
         // is mail's script, which shows that the reported target is read from the link and not
         // from the descriptor.
         scratch::remove_tree(scratch::reloader_link_path("web"));
         scratch::make_link(reloader_of("mail"), scratch::reloader_link_path("web"));
     },
     [] { return applied_paths("mail", MAIL_DH); },
     [] {
         ServicePaths web = applied_paths("web", "-");
         web.target = reloader_of("mail");
         return web;
     }},
    {"link_removed", [] { scratch::remove_tree(scratch::reloader_link_path("mail")); },
     [] {
         // The link's path is still reported, since that is where a reloader was looked for, but
         // there is no target to give.
         ServicePaths mail = applied_paths("mail", MAIL_DH);
         mail.target = "-";
         return mail;
     },
     [] { return applied_paths("web", "-"); }},
    {"system_reloader",
     [] {
         // With mail's own link gone, a script under mail's file name in the system directory
         // takes its place. It is a plain file and not a link, so the expected target becomes "-".
         scratch::remove_tree(scratch::reloader_link_path("mail"));
         scratch::make_dirs(qelmtls::SYSTEM_RELOADER_DIR);
         scratch::write_script(qelmtls::service_file_path(qelmtls::SYSTEM_RELOADER_DIR, "mail"),
                               "exit 0");
     },
     [] {
         ServicePaths mail = applied_paths("mail", MAIL_DH);
         mail.reloader = qelmtls::service_file_path(qelmtls::SYSTEM_RELOADER_DIR, "mail");
         mail.target = "-";
         return mail;
     },
     [] { return applied_paths("web", "-"); }},
    // Without its descriptor, web has neither template nor output; its link still points.
    {"descriptor_missing", [] { scratch::remove_tree(scratch::descriptor_path("web")); },
     [] { return applied_paths("mail", MAIL_DH); },
     [] {
         ServicePaths web = applied_paths("web", "-");
         web.rendered = web.template_path = web.output = "-";
         return web;
     }},
    {"no_template",
     [] {
         Json::Value descriptor = jsontext::parse(scratch::read_file(scratch::descriptor_path("mail")));
         // Differs from the case before in that the descriptor can be read but names no template.
         // The rendered file on disk remains, yet it is not reported, as nothing says it should
         // exist.
         descriptor.removeMember("mustache-path");
         scratch::write_file(scratch::descriptor_path("mail"), descriptor.toStyledString());
     },
     [] {
         ServicePaths mail = applied_paths("mail", MAIL_DH);
         mail.rendered = mail.template_path = mail.output = "-";
         return mail;
     },
     [] { return applied_paths("web", "-"); }},
};

INSTANTIATE_TEST_SUITE_P(Hosts, CheckPathsTest, ::testing::ValuesIn(PATHS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The text forms

TEST_F(CheckTest, TableHasOneLinePerServiceAndSaysWhatIsWrong) {
    // Changes the level without an apply, so mail's rendered file is still the one for
    // intermediate. The exact output below therefore has one bad row and one good one.
    qelmtls::DataStoreProvider().set_service_level("mail", qelmtls::TlsProfileLevel(3));

    tool::Run run = check("", {});

    EXPECT_EQ(run.status, 1);
    const std::string rendered = scratch::rendered_path("mail");
    // Compared character for character, including the padding that lines up the columns. The
    // reason for a finding follows the table on standard output, while the summary goes to
    // standard error.
    EXPECT_EQ(run.out,
              "SERVICE  LEVEL       DESCRIPTOR  RENDERED  RELOADER  RELOADED  EFFECT   DH    ENDPOINTS  VERDICT\n"
              "mail     old (3)     ok          stale     ok        ok        unknown  ok    none       NOT COMPLIANT\n"
              "web      modern (1)  ok          current   ok        ok        unknown  none  none       compliant\n"
              "mail: rendered: its rendered file " + rendered + " is not what its template " +
                  template_of("mail") + " renders to for old (3)\n");
    EXPECT_EQ(run.err, "tls-profile: 1 of 2 services is not compliant: mail.\n");
}

// Covers quiet mode in three states: nothing to say, one bad service in the table, and the same in
// JSON.
TEST_F(CheckTest, QuietPrintsOnlyWhatIsNotCompliant) {
    tool::Run all_current = check("", {"--quiet"});
    EXPECT_EQ(all_current.status, 0);
    EXPECT_EQ(all_current.out, "");
    EXPECT_EQ(all_current.err, "");

    scratch::remove_tree(scratch::rendered_path("web"));
    tool::Run one_missing = check("", {"-q"});
    EXPECT_EQ(one_missing.status, 1);
    // Mail complies, so its name may not appear anywhere in the output, neither as a row nor in a
    // message.
    EXPECT_EQ(one_missing.out.find("mail"), std::string::npos) << one_missing.out;
    EXPECT_NE(one_missing.out.find("web      modern (1)  ok          missing"), std::string::npos)
        << one_missing.out;

    tool::Run as_json = check("", {"-q", "--json"});
    Json::Value report = jsontext::parse(as_json.out);
    // Quiet drops compliant services from the list, but services-checked still counts both, so a
    // reader of the JSON can tell "not listed" from "not checked".
    EXPECT_EQ(report["services"].size(), 1u);
    EXPECT_EQ(report["services"][0]["service"], "web");
    EXPECT_EQ(report["not-compliant"], jsontext::parse(R"(["web"])"));
    EXPECT_EQ(report["services-checked"], 2);
}

// On a terminal the probes' progress names the endpoint and its service, and is gone before the
// table; with --quiet or standard error in a file there is none.
TEST_F(CheckTest, ProgressOfTheProbesOnlyOnATerminal) {
    Endpoints servers;
    // The server runs at web's own level, so the probe matches and the exit status stays 0; any
    // extra output is then progress and not a finding.
    const std::string web = servers.serving_level_of("web");
    ASSERT_FALSE(web.empty());
    const std::vector<std::string> command = check_command(R"({"web": [")" + web + R"("]})");

    tool::Run watched = tool::run_on_terminal(RUN_LIMIT_SECONDS, command);
    EXPECT_EQ(watched.status, 0) << watched.out;
    // Each progress line begins with a carriage return and the sequence that clears to the end of
    // the line, so it overwrites the previous one. The expected text stops before the estimated
    // total, which the test does not fix.
    const std::string first = "\r\033[Kendpoint " + web + " of web; 0 of 1 endpoints done, 1 of about ";
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with the progress line.
    EXPECT_EQ(watched.out.rfind(first, 0), 0u) << watched.out;
    const std::string::size_type last_clear = watched.out.rfind("\r\033[K");
    ASSERT_NE(last_clear, std::string::npos);
    // The clearing sequence is four bytes long, so this reads what follows the last one. It must
    // be the table's header, which shows that the progress was wiped before the table was printed.
    EXPECT_EQ(watched.out.substr(last_clear + 4, 8), "SERVICE ") << watched.out;

    // The command has three parts here, "check", "--endpoints" and the file, because the endpoints
    // text was not empty.
    tool::Run quiet = tool::run_on_terminal(RUN_LIMIT_SECONDS, {command[0], command[1], command[2], "-q"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");

    tool::Run redirected = run_check(command, {});
    EXPECT_EQ(redirected.status, 0);
    EXPECT_EQ(redirected.err, "");
}

TEST_F(CheckTest, AllCompliantSaysSo) {
    tool::Run run = check("", {});
    EXPECT_EQ(run.status, 0);
    // The newlines on both sides make sure that the sentence is a line of its own.
    EXPECT_NE(run.out.find("\n2 of 2 services compliant\n"), std::string::npos) << run.out;
}

// A store that cannot be loaded gives exit status 1, not the 2 of a usage error, and with --json
// the whole standard output is a single object holding the error.
TEST_F(CheckTest, StoreThatCannotBeLoadedIsAFailure) {
    scratch::remove_tree(qelmtls::DATASTORE_PATH);
    tool::Run run = check("", {"--json"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, R"({"error":"the data store )" + std::string(qelmtls::DATASTORE_PATH) +
                           R"( cannot be loaded: No such file or directory."})" "\n");
}

// ---------------------------------------------------------------------------------------------
// Endpoints files that cannot be used: exit 2, nothing checked

struct EndpointsFileCase {
    const char* name;
    std::string text;
    std::string sentence;
};

void PrintTo(const EndpointsFileCase& c, std::ostream* out) { *out << c.name; }

class CheckEndpointsFileTest : public CheckTest,
                               public ::testing::WithParamInterface<EndpointsFileCase> {};

// Standard output must be empty: the file is judged before any service is checked, so there is no
// partial table.
TEST_P(CheckEndpointsFileTest, IsAUsageError) {
    const EndpointsFileCase& c = GetParam();
    tool::Run run = check(c.text, {});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const std::string file = SOURCES + "endpoints.json";
    // The sentence of a case starts right after the file's path, which explains the leading space
    // or colon in the table.
    EXPECT_EQ(run.err, "tls-profile: " + (c.sentence.empty() ? "" : file) + c.sentence + "\n");
}

// A file that lists count endpoints for web.
std::string endpoints_of_web(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += (i == 0 ? "\"127.0.0.1:" : ", \"127.0.0.1:") + std::to_string(i + 1) + "\"";
    return R"({"web": [)" + list + "]}";
}

// The first case is one entry above the limit of 1000. The others each break a single rule, so the
// expected sentence can come from that rule alone.
const EndpointsFileCase ENDPOINTS_FILE_CASES[] = {
    {"over_the_cap", endpoints_of_web(1001), " lists 1001 endpoints; at most 1000 are allowed."},
    {"array", R"(["127.0.0.1:443"])",
     " must be a JSON object: service name -> list of endpoints."},
    {"service_not_joined", R"({"ghost": ["127.0.0.1:443"]})",
     ": \"ghost\": service ghost has not joined the framework."},
    {"endpoints_not_an_array", R"({"web": "127.0.0.1:443"})",
     ": \"web\" must be an array of endpoints."},
    {"no_port", R"({"web": ["127.0.0.1"]})",
     ": \"web\"[0]: '127.0.0.1' is not HOST:PORT, [ADDRESS]:PORT or SCHEME://HOST[:PORT] with SCHEME smtp, imap, pop3, "
     "ftp, ldap, postgres, mysql, xmpp, smtps, imaps, pop3s, ftps or ldaps."},
    {"unknown_protocol", R"({"web": ["gopher://127.0.0.1:70"]})",
     ": \"web\"[0]: 'gopher://127.0.0.1:70' is not HOST:PORT, [ADDRESS]:PORT or SCHEME://HOST[:PORT] with SCHEME smtp, imap, pop3, "
     "ftp, ldap, postgres, mysql, xmpp, smtps, imaps, pop3s, ftps or ldaps."},
    // A scheme's default port stands in for a port left out, not for one that is wrong.
    {"scheme_with_bad_port", R"({"web": ["ldaps://127.0.0.1:70000"]})",
     ": \"web\"[0]: 'ldaps://127.0.0.1:70000' is not HOST:PORT, [ADDRESS]:PORT or SCHEME://HOST[:PORT] with SCHEME smtp, imap, pop3, "
     "ftp, ldap, postgres, mysql, xmpp, smtps, imaps, pop3s, ftps or ldaps."},
    {"scheme_with_empty_port", R"({"web": ["pop3://[::1]:"]})",
     ": \"web\"[0]: 'pop3://[::1]:' is not HOST:PORT, [ADDRESS]:PORT or SCHEME://HOST[:PORT] with SCHEME smtp, imap, pop3, "
     "ftp, ldap, postgres, mysql, xmpp, smtps, imaps, pop3s, ftps or ldaps."},
    {"number", R"({"web": [443]})",
     ": \"web\"[0] must be a string: HOST:PORT, [ADDRESS]:PORT or SCHEME://HOST[:PORT] with "
     "SCHEME smtp, imap, pop3, ftp, ldap, postgres, mysql, xmpp, smtps, imaps, pop3s, ftps or "
     "ldaps."},
};

INSTANTIATE_TEST_SUITE_P(Files, CheckEndpointsFileTest, ::testing::ValuesIn(ENDPOINTS_FILE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Two endpoints that accept and never answer: the deadline cuts the first probe short, the
// second is never started, and both are named.
TEST_F(CheckTest, DeadlineEndsTheCheckAndNamesWhatItDidNotReach) {
    Endpoints servers;
    const std::string first = servers.silent();
    const std::string second = servers.silent();
    const std::string file = R"({"web": [")" + first + R"(", ")" + second + R"("]})";

    // One handshake after another: the second endpoint's turn comes only after the first's.
    tool::Run json = check(file, {"--json", "--timeout", "5", "--deadline", "0.5", "--jobs", "1"});

    // The timeout of 5 s is far longer than the deadline of 0.5 s, so it is the deadline that ends
    // the first probe. No deviation was found, just endpoints that could not be audited, hence 3
    // and not 1.
    EXPECT_EQ(json.status, 3) << json.err;
    Json::Value report = jsontext::parse(json.out);
    EXPECT_EQ(report["deadline-seconds"], 0.5);
    // Only the second endpoint belongs here. The first was already being probed, so it counts as
    // failed with a message of its own.
    ASSERT_EQ(report["not-reached"].size(), 1u) << json.out;
    EXPECT_EQ(report["not-reached"][0]["service"], "web");
    EXPECT_EQ(report["not-reached"][0]["endpoint"], second);
    const Json::Value& endpoints = report["services"][1]["endpoints"];
    ASSERT_EQ(endpoints.size(), 2u) << json.out;
    EXPECT_EQ(endpoints[0]["status"], "failed");
    EXPECT_EQ(endpoints[0]["message"],
              "the deadline of 0.5 s passed during the probe of " + first);
    EXPECT_EQ(endpoints[1]["status"], "not-reached");
    EXPECT_NE(json.err.find("the deadline of 0.5 s passed before 1 endpoint was probed."),
              std::string::npos)
        << json.err;

    // Runs the same check again for the table's wording; the silent servers keep accepting between
    // the two runs.
    tool::Run text = check(file, {"--timeout", "5", "--deadline", "0.5", "--jobs", "1"});
    EXPECT_NE(text.out.find("web: endpoint " + second + ": not probed: the deadline of 0.5 s had "
                            "passed\n"),
              std::string::npos)
        << text.out;
}

// Each scheme says what is spoken first and, where the endpoint gives no port, where to.
TEST_F(CheckTest, SchemesNameTheProtocolAndTheDefaultPort) {
    const std::vector<std::vector<std::string>> rows = {
        // scheme://host, endpoint, starttls ("" for TLS from the first byte)
        {"smtp://127.0.0.1", "127.0.0.1:25", "smtp"},    {"smtps://127.0.0.1", "127.0.0.1:465", ""},
        {"imap://127.0.0.1", "127.0.0.1:143", "imap"},   {"imaps://127.0.0.1", "127.0.0.1:993", ""},
        {"pop3://127.0.0.1", "127.0.0.1:110", "pop3"},   {"pop3s://127.0.0.1", "127.0.0.1:995", ""},
        {"ftp://127.0.0.1", "127.0.0.1:21", "ftp"},      {"ftps://127.0.0.1", "127.0.0.1:990", ""},
        {"ldap://127.0.0.1", "127.0.0.1:389", "ldap"},   {"ldaps://[::1]", "[::1]:636", ""},
        {"postgres://127.0.0.1", "127.0.0.1:5432", "postgres"},
        {"mysql://127.0.0.1", "127.0.0.1:3306", "mysql"},
        {"xmpp://127.0.0.1", "127.0.0.1:5222", "xmpp"},
        {"ldap://127.0.0.1:10389", "127.0.0.1:10389", "ldap"},
    };
    std::string list;
    // Puts only the first column of each row into the file; the other two columns are what the
    // report must make of it.
    for (const auto& row : rows) list += (list.empty() ? "\"" : ", \"") + row[0] + "\"";

    // Nothing needs to listen on these ports. The test looks at how each entry was understood and
    // ignores statuses and the exit code; the short timeout and the deadline merely keep the run
    // brief.
    tool::Run run = check(R"({"web": [)" + list + "]}",
                          {"--json", "--timeout", "0.3", "--deadline", "10"});

    Json::Value report = jsontext::parse(run.out);
    const Json::Value& endpoints = report["services"][1]["endpoints"];
    ASSERT_EQ(endpoints.size(), rows.size()) << run.out;
    for (Json::Value::ArrayIndex i = 0; i < endpoints.size(); ++i) {
        EXPECT_EQ(endpoints[i]["endpoint"], rows[i][1]) << rows[i][0];
        // The report gives null for TLS from the first byte, so an empty third column is turned
        // into a null value before comparing.
        EXPECT_EQ(endpoints[i]["starttls"],
                  rows[i][2].empty() ? Json::Value() : Json::Value(rows[i][2]))
            << rows[i][0];
    }
}

// A host from the endpoints file reaches the terminal escaped, in every sentence built from it.
// Side by side, two jobs: the first endpoint is under way when the deadline passes and is cut
// short; the last is never started. (The second takes the first's spare job or none, as the
// workers happen to come for it.)
TEST_F(CheckTest, DeadlineWithJobsSideBySideNamesWhatItDidNotStart) {
    Endpoints servers;
    const std::string first = servers.silent();
    const std::string second = servers.silent();
    const std::string third = servers.silent();
    const std::string file =
        R"({"web": [")" + first + R"(", ")" + second + R"(", ")" + third + R"("]})";

    tool::Run json = check(file, {"--json", "--timeout", "5", "--deadline", "0.5", "--jobs", "2"});

    // Nothing but endpoints that could not be audited: exit status 3.
    EXPECT_EQ(json.status, 3) << json.err;
    Json::Value report = jsontext::parse(json.out);
    const Json::Value& not_reached = report["not-reached"];
    // One or two endpoints may be listed, depending on whether the second was started in time.
    // That is why only the last entry is compared and nothing is asserted about the second
    // endpoint.
    ASSERT_GE(not_reached.size(), 1u) << json.out;
    EXPECT_EQ(not_reached[not_reached.size() - 1]["endpoint"], third);
    const Json::Value& endpoints = report["services"][1]["endpoints"];
    ASSERT_EQ(endpoints.size(), 3u) << json.out;
    EXPECT_EQ(endpoints[0]["status"], "failed") << json.out;
    EXPECT_EQ(endpoints[0]["message"], "the deadline of 0.5 s passed during the probe of " + first);
    EXPECT_EQ(endpoints[2]["status"], "not-reached");
}

struct OverlapCase {
    const char* name;
    std::vector<std::string> options;
    int most;  // handshakes one server may see under way at once
};

void PrintTo(const OverlapCase& c, std::ostream* out) { *out << c.name; }

class CheckOverlapTest : public CheckTest, public ::testing::WithParamInterface<OverlapCase> {};

// Two servers that serve clients side by side, one listed twice: the endpoint's bound holds over
// both of its entries, and the results come back in the file's order.
TEST_P(CheckOverlapTest, NoServerSeesMoreThanItsBoundAndTheOrderIsTheFiles) {
    const OverlapCase& c = GetParam();
    const auto web_server = [] {
        SSL_CTX* ctx = QELMTLS_acquire_server_context("web");
        // A context that could not get its certificate is freed here, since no server will own it.
        // The problem then surfaces in the ASSERT on listening() below.
        if (ctx != nullptr && !tlsfixture::use_server_cert(ctx)) {
            SSL_CTX_free(ctx);
            ctx = nullptr;
        }
        return std::make_unique<ConcurrentTlsServer>(ctx, std::chrono::milliseconds(30));
    };
    std::unique_ptr<ConcurrentTlsServer> twice = web_server(), once = web_server();
    ASSERT_TRUE(twice->listening() && once->listening());
    ClosedPort closed;
    // The closed port stands second on purpose: it fails quickly while the servers take their
    // time, so results listed as they finish would come out in another order than the file's.
    const std::vector<std::string> listed = {twice->endpoint(), closed.endpoint(), once->endpoint(),
                                             twice->endpoint()};
    std::string file = R"({"web": [)";
    for (std::size_t i = 0; i < listed.size(); ++i)
        file += (i == 0 ? "\"" : ", \"") + listed[i] + "\"";
    file += "]}";
    std::vector<std::string> options = {"--json"};
    options.insert(options.end(), c.options.begin(), c.options.end());

    tool::Run json = check(file, options);

    Json::Value report = jsontext::parse(json.out);
    const Json::Value& endpoints = report["services"][1]["endpoints"];
    ASSERT_EQ(endpoints.size(), listed.size()) << json.out;
    // In the order of listed, where the closed port is the one that fails.
    const char* statuses[] = {"matches", "failed", "matches", "matches"};
    for (Json::ArrayIndex i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(endpoints[i]["endpoint"], listed[i]);
        EXPECT_EQ(endpoints[i]["status"], statuses[i]) << json.out;
    }
    // This server has two entries in the file, so a bound applied to each entry separately could
    // let through twice as many handshakes.
    EXPECT_LE(twice->most_at_once(), c.most);
    EXPECT_LE(once->most_at_once(), c.most);
    // With room for more than one, a server whose answers take a while does see more than one.
    if (c.most > 1) {
        // Without this lower bound, a tool that always worked one handshake at a time would pass
        // every case.
        EXPECT_GT(twice->most_at_once(), 1);
    }
}

// With no option given, one server may see up to 4 handshakes at once; with --jobs, the number
// given is the limit.
const OverlapCase OVERLAP_CASES[] = {
    {"default_jobs", {}, 4},
    {"two_jobs", {"--jobs", "2"}, 2},
    {"one_job", {"--jobs", "1"}, 1},
};

INSTANTIATE_TEST_SUITE_P(Jobs, CheckOverlapTest, ::testing::ValuesIn(OVERLAP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckTest, HostileHostIsEscaped) {
    // The JSON escapes decode to a real escape character and a real bell inside the host name, so
    // the tool does hold the raw control bytes when it builds its messages.
    tool::Run run = check(R"({"web": ["ev\u001b[31mil\u0007:443"]})", {"--timeout", "0.5"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\x07'), std::string::npos) << run.out;
    // The host appears twice in this line, as the endpoint and in the reason, and both must show
    // \x1b and \x07 as visible text.
    EXPECT_NE(run.out.find("web: endpoint ev\\x1b[31mil\\x07:443: cannot resolve "
                           "ev\\x1b[31mil\\x07: "),
              std::string::npos)
        << run.out;
}

// The example the package installs in /etc/tls-profile: it parses, lists nothing, and check
// says that it probed nothing; with its examples' comment marks taken off it names endpoints of
// the services it shows (web and mail, joined here).
TEST_F(CheckTest, ShippedEndpointsFileChecksNothingAndSaysSo) {
    const std::string shipped = scratch::read_file(QELMTLS_ENDPOINTS_EXAMPLE);
    ASSERT_FALSE(shipped.empty());
    tool::Run run = check(shipped, {});
    EXPECT_EQ(run.status, 0) << run.err;
    // The warning goes to standard error and does not change the exit status, as the services'
    // files were still checked and comply.
    EXPECT_EQ(run.err, "tls-profile: warning: " + SOURCES +
                           "endpoints.json lists no endpoints; only the services' files are "
                           "checked.\n");
    EXPECT_NE(run.out.find("\n2 of 2 services compliant\n"), std::string::npos) << run.out;

    std::string uncommented;
    std::istringstream lines(shipped);
    for (std::string line; std::getline(lines, line);) {
        // Matches only comment lines that hold an example entry: // "web": [ becomes "web": [ with
        // its indentation kept. Explanatory comments do not match and stay, which is why the
        // parser below must allow comments.
        static const std::regex example(R"(^(\s*)// ("[a-z]+": \[.*)$)");
        uncommented += std::regex_replace(line, example, "$1$2") + "\n";
    }
    Json::Value document;
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::istringstream in(uncommented);
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(builder, in, &document, &errors)) << errors << uncommented;
    tls_profile::EndpointList list;
    std::vector<tls_profile::ListProblem> problems;
    // Calls the tool's own list parser directly, so the examples are checked for form without
    // probing the hosts they name. The second argument plays the part of the joined services.
    EXPECT_TRUE(tls_profile::parse_endpoint_list(document, jsontext::parse(R"({"web": {}, "mail": {}})"),
                                                 list, problems));
    EXPECT_EQ(list["web"].size() + list["mail"].size(), 4u) << uncommented;
}

// Comments are for the endpoints file alone: the data store and a registration config stay
// strict JSON.
TEST_F(CheckTest, CommentsOnlyInTheEndpointsFile) {
    // Uses a block comment and a line comment, as both kinds must be accepted.
    tool::Run commented = check("/* probed */ {\"web\": [] // none yet\n}", {});
    EXPECT_EQ(commented.status, 0) << commented.err;

    const std::string config = SOURCES + "commented.json";
    scratch::write_file(config, "// a comment\n{\"services\": []}\n");
    tool::Run join = tool::run({"join", config});
    EXPECT_EQ(join.status, 1);
    EXPECT_NE(join.err.find("is not a JSON document"), std::string::npos) << join.err;

    const std::string store = scratch::read_store();
    // The store's original text follows the comment unchanged, so the comment is the only thing
    // that can make loading fail.
    scratch::write_store("// a comment\n" + store);
    tool::Run status = tool::run({"status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_NE(status.err.find("cannot be loaded"), std::string::npos) << status.err;
}

TEST_F(CheckTest, EndpointsFileThatIsNoJsonIsAUsageError) {
    // With --json a usage error is also reported as an object on standard output, whereas the text
    // form leaves standard output empty.
    tool::Run run = check("{", {"--json"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(jsontext::parse(run.out)["error"].asString().find("is not a JSON document"),
              std::string::npos)
        << run.out;
}

}  // namespace
