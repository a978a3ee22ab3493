// What the servers have loaded, as the tool tells it: check's columns for each service's last
// reload (recorded by reload and apply beside the store) and for its reloader's verify mode, apply
// reloading only what changed, set's "changed", and leave's word on what still includes a removed
// file. The reloaders are small scripts in the scratch root that answer each way the verify mode's
// interface allows (templates/README.md), and count their reloads.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/qelmtls.hpp>

#include "support/file_tree.hpp"
#include "support/json_text.hpp"
#include "support/scratch_root.hpp"
#include "support/tls_fixture.hpp"
#include "support/tool_runner.hpp"

namespace {

// Runs tls-profile commands against two services, mail and web, and compares exit status, output
// and files with what is expected. The fixture joins both, sets web to modern and applies once, so
// a test starts with one successful reload per service on record. Tests steer the reloader scripts
// through files beside them: one holds the verify answer, one makes reloads fail, and one gathers
// a line per reload for counting. Host states and leave answers are tables of cases, each run on a
// fresh fixture; the other tests walk through one sequence of commands.
constexpr int RUN_LIMIT_SECONDS = 60;

const std::string PREFIX = qelmtls::PATH_PREFIX;
const std::string SOURCES = PREFIX + "/srv/";
// Joined without a separator, so DATASTORE_DIR has to end in a slash.
const std::string STATE = std::string(qelmtls::DATASTORE_DIR) + "reload-state.json";

// Only modern leaves out TLSv1 and TLSv1.1. The intermediate and old sections give the same
// protocols line, so this text alone does not tell those two levels apart.
const char TEMPLATE[] =
    "{{#mozilla_modern}}protocols TLSv1.2 TLSv1.3{{/mozilla_modern}}\n"
    "{{#mozilla_intermediate}}protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3{{/mozilla_intermediate}}\n"
    "{{#mozilla_old}}protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3{{/mozilla_old}}\n";

std::string reloader_of(const std::string& service) { return SOURCES + service + "-reload"; }
// What the service's verify mode does: shell commands, sourced.
std::string answer_of(const std::string& service) { return SOURCES + service + "-answer"; }
// Present: the service's reload fails.
std::string refusal_of(const std::string& service) { return SOURCES + service + "-refuse"; }
// One line per reload.
std::string reloads_of(const std::string& service) { return SOURCES + service + "-reloads"; }

// A reloader with the verify mode, as the shipped ones have it.
std::string reloader_script(const std::string& service, bool verify_mode) {
    // The marker comment is the only part that depends on verify_mode; the branch for --verify is
    // written either way, so a script without the marker still shows whether it was asked. The
    // answer is sourced, so an exit in it ends the whole script with that status, and the exit 1
    // after it counts only when the answer has none. Other arguments end with 9 before anything is
    // counted. A reload is counted before the refusal is looked at, so refused reloads count too.
    return std::string(verify_mode ? "# tls-profile: verify-mode 1\n" : "") +
           "if [ \"$#\" = 1 ] && [ \"$1\" = --verify ]; then . " + answer_of(service) + "; exit 1; fi\n"
           "[ \"$#\" = 0 ] || exit 9\n"
           "echo reloaded >>" + reloads_of(service) + "\n"
           "if [ -e " + refusal_of(service) + " ]; then echo 'refused: the server said no' >&2; exit 1; fi\n"
           "exit 0";
}

// Replaces the earlier answer. The script reads the file anew at each --verify, so a test can
// change what the server says between two commands without touching the reloader.
void answer(const std::string& service, const std::string& commands) {
    scratch::write_file(answer_of(service), commands + "\n");
}

// Counts line ends, one per echo in the script. The count runs from the start of the test and
// includes the apply in SetUp, so 1 means that nothing was reloaded since.
int reload_count(const std::string& service) {
    const std::string text = scratch::read_file(reloads_of(service));
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

tool::Run tls_profile(const std::vector<std::string>& arguments) {
    return tool::run_within(RUN_LIMIT_SECONDS, arguments);
}

// Leaves the store with default level 2, web at its own level 1 and mail following the default,
// both rendered, reloaded and answering in-effect.
class EffectTest : public ScratchTest {
protected:
    void SetUp() override {
        // Comes first because the steps below write into the scratch root.
        ScratchTest::SetUp();
        // Skipping returns from SetUp and gtest then leaves out the test body, so a build without
        // the tool reports these tests as skipped, not failed.
        if (!tool::available()) GTEST_SKIP() << "tls-profile is not built";
        ASSERT_TRUE(tlsfixture::write_dh_files());
        scratch::write_store(R"({"default-level": 2, "services": {}})");
        scratch::make_dirs(SOURCES);
        Json::Value config(Json::objectValue);
        // Tests rely on this order: in the reports index 0 is mail and index 1 is web.
        for (const std::string service : {"mail", "web"}) {
            scratch::write_file(SOURCES + service + ".mustache", TEMPLATE);
            scratch::write_script(reloader_of(service), reloader_script(service, true));
            answer(service, "echo in-effect /etc/" + service + ".conf:12; exit 0");
            Json::Value entry(Json::objectValue);
            entry["service"] = service;
            entry["display-name"] = jsontext::display_name(service);
            entry["mustache-path"] = SOURCES + service + ".mustache";
            entry["reloader-path"] = reloader_of(service);
            // The first append turns the null member that operator[] creates into an array.
            config["services"].append(entry);
        }
        scratch::write_file(SOURCES + "services.json", config.toStyledString());
        // The order matters: set needs a joined service, and apply comes last so that the recorded
        // reload belongs to web's final level. A set after it would leave web changed but not
        // reloaded.
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"join", SOURCES + "services.json"},
              std::vector<std::string>{"set", "web", "modern"}, std::vector<std::string>{"apply"}})
            ASSERT_EQ(tls_profile(command).status, 0) << command.front();
        // The baseline for later counts: the three commands together ran each reloader once. A
        // fatal failure here also keeps the test body from running.
        ASSERT_EQ(reload_count("mail"), 1);
        ASSERT_EQ(reload_count("web"), 1);
    }
};

// ---------------------------------------------------------------------------------------------
// check: the host states

// A service's last-reload and effect statuses and its verdict.
std::string row_of(const Json::Value& service) {
    // Gives one string to compare, such as "ok in-effect compliant" for a service straight after
    // SetUp.
    return service["last-reload"]["status"].asString() + " " + service["effect"]["status"].asString() +
           " " + (service["compliant"].asBool() ? "compliant" : "not-compliant");
}

// One state of the host and what check must say of it. The strings mail and web are whole results
// of row_of, so a case also pins the service it leaves alone.
struct HostCase {
    const char* name;
    // Runs in the test body, after SetUp has made the scratch root; the table itself is built
    // before that, so file changes have to wait inside the function.
    std::function<void()> change;
    std::string mail;
    std::string web;
    std::string message;  // a text that check's JSON must hold, "" for none
};

// Without this gtest would print the raw bytes of the struct. It must stay in the namespace of
// HostCase to be found by argument-dependent lookup.
void PrintTo(const HostCase& c, std::ostream* out) { *out << c.name; }

class EffectHostTest : public EffectTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(EffectHostTest, CheckSaysWhatTheServerLoaded) {
    const HostCase& c = GetParam();
    c.change();
    // Taken after the case's own change, so only what check does can differ. The reload counters
    // and the "asked" file lie under PREFIX as well, so a reloader run by mistake shows up here.
    const filetree::Tree before = filetree::take(PREFIX);

    // The short timeout keeps the hanging case brief and is what its message reports: 0.5 seconds
    // becomes "500 ms".
    tool::Run run = tls_profile({"check", "--json", "--verify-timeout", "0.5"});

    // The expected exit status follows from the two rows. The search is for "not-compliant"
    // because "compliant" is part of both verdicts: with "ok refused not-compliant" for mail,
    // check must exit with 1.
    const bool compliant = c.mail.find("not-compliant") == std::string::npos &&
                           c.web.find("not-compliant") == std::string::npos;
    EXPECT_EQ(run.status, compliant ? 0 : 1) << run.err;
    Json::Value report = jsontext::parse(run.out);
    ASSERT_EQ(report["services"].size(), 2u) << run.out;
    EXPECT_EQ(row_of(report["services"][0]), c.mail) << run.out;
    EXPECT_EQ(row_of(report["services"][1]), c.web) << run.out;
    if (!c.message.empty()) {
        // Searches the raw JSON text, so a message with a quote or backslash would have to be
        // written in its escaped form.
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
    // Asking changes nothing and reloads nothing.
    EXPECT_TRUE(filetree::unchanged(before, filetree::take(PREFIX)));
}

// The rows show how the two statuses make the verdict. An effect of unknown does not count against
// a service, while not-included, overridden, refused and failed do. A last reload of failed,
// changed, never or unknown makes it not compliant even when the effect is in-effect.
const HostCase HOST_CASES[] = {
    {"in_effect", [] {}, "ok in-effect compliant", "ok in-effect compliant", "/etc/web.conf:12"},
    {"not_included",
     [] { answer("web", "echo not-included /etc/web.conf; exit 2"); },
     "ok in-effect compliant", "ok not-included not-compliant",
     "is not part of what the server loads: /etc/web.conf"},
    {"overridden",
     [] { answer("web", "echo 'overridden /etc/web.conf:30 ssl_protocols (server block at /etc/web.conf:20)'; exit 3"); },
     "ok in-effect compliant", "ok overridden not-compliant",
     "wins over its rendered file"},
    {"refused",
     [] { answer("mail", "echo 'refused check failed at /etc/mail.conf:4'; exit 4"); },
     "ok refused not-compliant", "ok in-effect compliant", "check failed at /etc/mail.conf:4"},
    {"server_cannot_be_asked",
     [] { answer("mail", "echo 'unknown the server program is not installed'; exit 1"); },
     "ok unknown compliant", "ok in-effect compliant", "the server program is not installed"},
    {"no_verify_mode_is_not_run",
     [] {
         // The new script lacks the marker but would still source the answer if run with --verify.
         // It would then create "asked" and report not-included, so the expected unknown shows
         // that it was not run.
         scratch::write_script(reloader_of("mail"), reloader_script("mail", false));
         answer("mail", "touch " + SOURCES + "asked; echo not-included x; exit 2");
     },
     "ok unknown compliant", "ok in-effect compliant", "its reloader has no verify mode"},
    {"answer_and_exit_status_disagree",
     [] { answer("web", "echo in-effect /etc/web.conf:12; exit 2"); },
     "ok in-effect compliant", "ok failed not-compliant",
     "it answered in-effect but exited with status 2"},
    {"no_answer_line",
     [] { answer("web", "echo 'web: cannot read it' >&2; exit 0"); },
     "ok in-effect compliant", "ok failed not-compliant", "(it said: web: cannot read it)"},
    {"verify_mode_hangs",
     [] { answer("web", "exec sleep 30"); },
     "ok in-effect compliant", "ok failed not-compliant", "gave no answer within 500 ms"},
    // The answer stands; what follows it fills the capped capture and is dropped.
    {"answer_followed_by_endless_output",
     [] { answer("web", "echo in-effect /etc/web.conf:9; yes; exit 0"); },
     "ok in-effect compliant", "ok in-effect compliant", "/etc/web.conf:9"},
    {"last_reload_failed",
     [] {
         // The refusal must be in place before apply, and the level has to change, since apply
         // would otherwise find web unchanged and skip it. The answer file is untouched, so the
         // effect stays in-effect while the last reload fails.
         scratch::write_file(refusal_of("web"), "");
         qelmtls::DataStoreProvider().set_service_level("web", qelmtls::TlsProfileLevel(3));
         tls_profile({"apply"});
     },
     "ok in-effect compliant", "failed in-effect not-compliant",
     "exited with status 1; the server still runs what it loaded before"},
    {"rendered_without_reload",
     [] {
         // Going through the library and then render updates the rendered file without running the
         // reloader, which leaves the record of the last reload behind the file.
         qelmtls::DataStoreProvider().set_service_level("mail", qelmtls::TlsProfileLevel(3));
         tls_profile({"render"});
     },
     "changed in-effect not-compliant", "ok in-effect compliant",
     "changed after its last reload"},
    {"no_reload_recorded",
     [] { scratch::remove_tree(STATE); },
     "never in-effect not-compliant", "never in-effect not-compliant",
     "no reload through its reloader is recorded"},
    {"record_writable_by_others",
     [] { chmod(STATE.c_str(), 0666); },
     "unknown in-effect not-compliant", "unknown in-effect not-compliant",
     "may be written by another user"},
    {"record_not_json",
     [] { scratch::write_file(STATE, "{\"services\": "); },
     "unknown in-effect not-compliant", "unknown in-effect not-compliant",
     "is not the tool's record of reloads"},
};

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Hosts, EffectHostTest, ::testing::ValuesIn(HOST_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EffectTest, VerifyModeIsAskedOnlyOfReloadersThatSayTheyHaveOne) {
    scratch::write_script(reloader_of("mail"), reloader_script("mail", false));
    // The touch is the trace: the file appears only if the script was run with --verify.
    answer("mail", "touch " + SOURCES + "asked; exit 0");
    tls_profile({"check"});
    EXPECT_FALSE(scratch::exists(SOURCES + "asked"));
    EXPECT_EQ(reload_count("mail"), 1) << "check ran the reloader";
}

TEST_F(EffectTest, TableShowsReloadedAndEffectColumnsAndTheReasons) {
    answer("web", "echo not-included /etc/web.conf; exit 2");
    // Gives each service a different fault in one table: mail is rendered but not reloaded, web is
    // reloaded but its file is not loaded by the server.
    qelmtls::DataStoreProvider().set_service_level("mail", qelmtls::TlsProfileLevel(3));
    ASSERT_EQ(tls_profile({"render"}).status, 0);

    tool::Run run = tls_profile({"check"});

    EXPECT_EQ(run.status, 1);
    // Matched as one piece, so row order and spacing count. A column is as wide as its longest
    // cell plus two spaces: "not-included" has 12 characters, so EFFECT with 6 is followed by 8
    // spaces. A longer value moves the columns after it.
    EXPECT_NE(run.out.find("SERVICE  LEVEL       DESCRIPTOR  RENDERED  RELOADER  RELOADED  EFFECT        DH    ENDPOINTS  VERDICT\n"
                           "mail     old (3)     ok          current   ok        changed   in-effect     ok    none       NOT COMPLIANT\n"
                           "web      modern (1)  ok          current   ok        ok        not-included  none  none       NOT COMPLIANT\n"),
              std::string::npos)
        << run.out;
    // The match ends at the opening parenthesis; what follows it is left open.
    EXPECT_NE(run.out.find("mail: last reload: its rendered file " + scratch::rendered_path("mail") +
                           " changed after its last reload ("),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("web: effect: its rendered file " + scratch::rendered_path("web") +
                           " is not part of what the server loads: /etc/web.conf\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.err, "tls-profile: 2 of 2 services are not compliant: mail, web.\n");

    // Apply succeeds although web still answers not-included: its exit status does not depend on
    // the verify answer. It reloads mail, and the next line puts web right, so both become
    // compliant.
    ASSERT_EQ(tls_profile({"apply"}).status, 0);
    answer("web", "echo in-effect /etc/web.conf:12; exit 0");
    tool::Run after = tls_profile({"check"});
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_NE(after.out.find("\n2 of 2 services compliant\n"), std::string::npos) << after.out;
}

// ---------------------------------------------------------------------------------------------
// The record of reloads

TEST_F(EffectTest, ReloadsAreRecordedBesideTheStore) {
    // Makes one reload run record both outcomes, a failure for web and a success for mail.
    scratch::write_file(refusal_of("web"), "");
    ASSERT_EQ(tls_profile({"reload"}).status, 1);

    struct stat status {};
    ASSERT_EQ(stat(STATE.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    // Write access for others would make check reject the record, as the record_writable_by_others
    // case shows.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_uid, geteuid());
    Json::Value state = jsontext::parse(scratch::read_file(STATE));
    const Json::Value& web = state["services"]["web"];
    EXPECT_EQ(web["outcome"], "exited-nonzero");
    EXPECT_EQ(web["exit-status"], 1);
    EXPECT_EQ(web["reloader"], qelmtls::reloader_link_path("web"));
    EXPECT_EQ(web["rendered"], scratch::rendered_path("web"));
    // A SHA-256 digest is 32 bytes, so 64 characters in hexadecimal.
    EXPECT_EQ(web["rendered-sha256"].asString().size(), 64u);
    EXPECT_EQ(state["services"]["mail"]["outcome"], "succeeded");
    // Mail is at level 2 and web at level 1, so their rendered files differ. Equal digests would
    // mean that one file was hashed for both.
    EXPECT_NE(state["services"]["mail"]["rendered-sha256"], web["rendered-sha256"]);
    // Only a lower bound, enough to tell a real clock time in seconds from zero or a small
    // counter.
    EXPECT_GT(web["time"].asInt64(), 1600000000);
    // Nothing is left beside it.
    EXPECT_FALSE(scratch::exists(std::string(qelmtls::DATASTORE_DIR) + ".reload-state.json.0.tmp"));
}

TEST_F(EffectTest, AReloadThatCannotBeRecordedFails) {
    // SetUp's apply left a regular file here, which has to go before a directory can take its
    // name.
    scratch::remove_tree(STATE);
    scratch::make_dirs(STATE);  // a directory where the file goes
    // Neither reloader refuses, so the exit status 1 can only come from the failed recording.
    tool::Run run = tls_profile({"reload"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("the reloads could not be recorded in " + STATE), std::string::npos) << run.err;
}

// ---------------------------------------------------------------------------------------------
// apply reloads what changed

TEST_F(EffectTest, ApplyReloadsOnlyWhatChangedOrFailed) {
    // Nothing changed since the apply in SetUp, so both services are listed as not reloaded and
    // their counts stay at 1.
    tool::Run nothing = tls_profile({"apply", "--json"});
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_EQ(reload_count("mail"), 1);
    EXPECT_EQ(reload_count("web"), 1);
    EXPECT_EQ(jsontext::parse(nothing.out)["reload"]["not-reloaded"], jsontext::parse(R"(["mail", "web"])"));

    ASSERT_EQ(tls_profile({"set", "mail", "old"}).status, 0);
    tool::Run one = tls_profile({"apply"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(reload_count("mail"), 2);
    EXPECT_EQ(reload_count("web"), 1);
    EXPECT_NE(one.out.find("not reloaded, unchanged since their last reload: web"), std::string::npos) << one.out;

    // A refused reload is tried again, unchanged or not.
    scratch::write_file(refusal_of("web"), "");
    // With --all mail is reloaded although unchanged, going from 2 to 3. Web goes from 1 to 2
    // although refused, because the script counts before it refuses.
    EXPECT_EQ(tls_profile({"apply", "--all"}).status, 1);
    EXPECT_EQ(reload_count("mail"), 3);
    EXPECT_EQ(reload_count("web"), 2);
    scratch::remove_tree(refusal_of("web"));
    // Mail's last reload succeeded, so it stays at 3. Web's failed, so it is run again and reaches
    // 3 with its rendered file unchanged.
    EXPECT_EQ(tls_profile({"apply"}).status, 0);
    EXPECT_EQ(reload_count("mail"), 3);
    EXPECT_EQ(reload_count("web"), 3);
}

TEST_F(EffectTest, ApplyAlwaysRunsAReloaderOfNoService) {
    scratch::make_dirs(qelmtls::SYSTEM_RELOADER_DIR);
    scratch::write_script(qelmtls::SYSTEM_RELOADER_DIR + std::string("other"), "echo ran >>" + SOURCES + "other-runs");
    ASSERT_EQ(tls_profile({"apply"}).status, 0);
    // The second apply is the point: with nothing changed it skips mail, whose count stays at 1,
    // but runs "other" again, which gives the second "ran".
    ASSERT_EQ(tls_profile({"apply"}).status, 0);
    EXPECT_EQ(scratch::read_file(SOURCES + "other-runs"), "ran\nran\n");
    EXPECT_EQ(reload_count("mail"), 1);
}

// ---------------------------------------------------------------------------------------------
// set and set-default

TEST_F(EffectTest, SetSaysWhetherItChangedAnythingAndWhatApplyDoes) {
    // Kept to show that setting the level a service already has leaves the text of the store
    // exactly as it was.
    const std::string store = scratch::read_store();
    tool::Run same = tls_profile({"set", "web", "modern", "--json"});
    EXPECT_EQ(same.status, 0);
    Json::Value document = jsontext::parse(same.out);
    EXPECT_EQ(document["changed"], false);
    EXPECT_EQ(document["current-level"], 1);
    EXPECT_EQ(scratch::read_store(), store);
    EXPECT_EQ(tls_profile({"set", "web", "modern"}).out,
              "web is already set to modern (1); nothing changed\n");
    // Mail was never given a level of its own, so asking for the default changes nothing.
    EXPECT_EQ(tls_profile({"set", "mail", "default"}).out,
              "mail already follows the default level; nothing changed\n");
    // The store starts with default level 2, which is intermediate.
    EXPECT_EQ(jsontext::parse(tls_profile({"set-default", "intermediate", "--json"}).out)["changed"], false);

    tool::Run changed = tls_profile({"set", "web", "old"});
    EXPECT_EQ(changed.out,
              "web set to old (3)\ntls-profile apply renders and reloads it (set --apply does both)\n");
    tool::Run default_changed = tls_profile({"set-default", "modern", "--json"});
    EXPECT_EQ(jsontext::parse(default_changed.out)["changed"], true);
    // The count is still the one from SetUp: set and set-default without --apply reload nothing,
    // even when they change a level.
    EXPECT_EQ(reload_count("web"), 1);
}

TEST_F(EffectTest, SetWithApplyRendersAndReloads) {
    tool::Run run = tls_profile({"set", "mail", "old", "--apply", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    Json::Value document = jsontext::parse(run.out);
    EXPECT_EQ(document["changed"], true);
    // Applying after set follows the same rule as apply alone: web is unchanged and therefore
    // listed, not reloaded.
    EXPECT_EQ(document["reload"]["not-reloaded"], jsontext::parse(R"(["web"])"));
    EXPECT_EQ(reload_count("mail"), 2);
    EXPECT_EQ(reload_count("web"), 1);
    EXPECT_EQ(tls_profile({"check"}).status, 0);

    // Web's reloader would now fail, so the exit status of the next commands tells whether it was
    // run. The new default does not reach web, which has its own level, and that command succeeds;
    // setting web itself does run it.
    scratch::write_file(refusal_of("web"), "");
    tool::Run refused = tls_profile({"set-default", "old", "--apply"});
    EXPECT_EQ(refused.status, 0) << "web has its own level; nothing of it changed";
    tool::Run web = tls_profile({"set", "web", "intermediate", "--apply"});
    EXPECT_EQ(web.status, 1);
    // The change of level is reported on standard output even though the reload after it fails.
    EXPECT_NE(web.out.find("web set to intermediate (2)\n"), std::string::npos) << web.out;
    EXPECT_NE(web.err.find("web: reloader"), std::string::npos) << web.err;
}

// ---------------------------------------------------------------------------------------------
// leave

struct LeaveCase {
    const char* name;
    std::string answer;
    std::string said;  // a line leave prints after the removal, "" for none
    bool still_included;
};

void PrintTo(const LeaveCase& c, std::ostream* out) { *out << c.name; }

class LeaveEffectTest : public EffectTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeaveEffectTest, LeaveByNameSaysWhatStillIncludesTheRemovedFile) {
    const LeaveCase& c = GetParam();
    answer("web", c.answer);
    const std::string rendered = scratch::rendered_path("web");

    tool::Run run = tls_profile({"leave", "web"});

    // Leave succeeds for each answer in the table; an include left behind is reported in the
    // output and does not change the exit status.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(scratch::exists(rendered));
    EXPECT_FALSE(scratch::exists(scratch::descriptor_path("web")));
    EXPECT_FALSE(scratch::exists(qelmtls::reloader_link_path("web")));
    // The output is compared as a whole, so a case with an empty "said" also proves that no third
    // line is printed.
    std::string expected = "left: web\nweb: removed its rendered file " + rendered + "\n";
    if (!c.said.empty()) expected += "web: " + c.said + "\n";
    EXPECT_EQ(run.out, expected);
    // Leave asks the reloader in verify mode but does not make it reload; the one reload is from
    // SetUp.
    EXPECT_EQ(reload_count("web"), 1);
}

// The form of the answer picks the sentence. "/etc/web.conf:12", with a line number, is an include
// to remove; "/etc/postfix/main.cf", without one, is a file that holds the settings itself. An
// overridden file is still included, so it is reported too. The rendered path is worked out while
// the table is built, before SetUp runs, and must be the same during the test.
const LeaveCase LEAVE_CASES[] = {
    {"included", "echo in-effect /etc/web.conf:12; exit 0",
     "/etc/web.conf:12 still includes the removed " + scratch::rendered_path("web") +
         ": remove the include, or the server's next check, restart or boot fails",
     true},
    {"included_and_overridden", "echo 'overridden /etc/web.conf:30 ssl_protocols (server block at /etc/web.conf:20)'; exit 3",
     "the server's configuration still includes the removed " + scratch::rendered_path("web") +
         " (a setting of its own won over it: /etc/web.conf:30 ssl_protocols (server block at "
         "/etc/web.conf:20)): remove the include, or the server's next check, restart or boot fails",
     true},
    {"settings_copied_into_the_main_file", "echo in-effect /etc/postfix/main.cf; exit 0",
     "/etc/postfix/main.cf still holds the settings of the removed " + scratch::rendered_path("web") +
         ": they stay in effect until they are taken out",
     true},
    {"not_included", "echo not-included /etc/web.conf; exit 2", "", false},
    {"server_cannot_be_asked", "echo 'unknown no server'; exit 1",
     "whether a server configuration still includes the removed " + scratch::rendered_path("web") +
         " is not known (its verify mode: unknown): remove any include of it",
     false},
};

INSTANTIATE_TEST_SUITE_P(Answers, LeaveEffectTest, ::testing::ValuesIn(LEAVE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// With --quiet the lines of what was done go, the line that asks for an include to be removed
// stays, as a warning on standard error.
TEST_F(EffectTest, QuietLeaveStillWarnsOfTheIncludeLeftBehind) {
    answer("web", "echo in-effect /etc/web.conf:12; exit 0");

    tool::Run run = tls_profile({"leave", "web", "-q"});

    EXPECT_EQ(run.status, 0) << run.err;
    // Standard output has to be empty, so the removal lines are gone; the sentence for the include
    // is the one of the "included" case, now behind a warning prefix.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tls-profile: warning: web: /etc/web.conf:12 still includes the removed " +
                           scratch::rendered_path("web") +
                           ": remove the include, or the server's next check, restart or boot "
                           "fails\n");
}

TEST_F(EffectTest, LeaveJsonNamesTheRenderedFilesAndStillIncluded) {
    // Leaves by registration config instead of by name, which removes both services in one
    // command.
    tool::Run run = tls_profile({"leave", SOURCES + "services.json", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    Json::Value document = jsontext::parse(run.out);
    ASSERT_EQ(document["rendered-files"].size(), 2u) << run.out;
    const Json::Value& web = document["rendered-files"][1];
    EXPECT_EQ(web["service"], "web");
    EXPECT_EQ(web["rendered"], scratch::rendered_path("web"));
    EXPECT_EQ(web["removed"], true);
    EXPECT_EQ(web["effect"], "in-effect");
    // The detail is the answer line without its first word: "in-effect /etc/web.conf:12" gives
    // "/etc/web.conf:12".
    EXPECT_EQ(web["detail"], "/etc/web.conf:12");
    EXPECT_EQ(web["still-included"], true);
    EXPECT_EQ(document["removed"], jsontext::parse(R"(["mail", "web"])"));
}

TEST_F(EffectTest, LeaveOfAnUnjoinedNameIsAFileAndADescriptorThatCannotBeReadLeavesNothing) {
    tool::Run unknown = tls_profile({"leave", "nosuch"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("nosuch"), std::string::npos) << unknown.err;

    // Web is still joined and rendered, but without its descriptor leave by name must refuse and
    // point to the registration config.
    scratch::remove_tree(scratch::descriptor_path("web"));
    tool::Run run = tls_profile({"leave", "web"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("leave it with its registration config; nothing was removed."), std::string::npos)
        << run.err;
    // The refusal has to come before any removal, so both the rendered file and the store's entry
    // must survive.
    EXPECT_TRUE(scratch::exists(scratch::rendered_path("web")));
    EXPECT_NE(scratch::read_store().find("\"web\""), std::string::npos);
}

}  // namespace
