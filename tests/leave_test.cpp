// Leaving: entries go from the store first, then each service's link, descriptor and rendered
// file, as the leave config (not the disk) names them.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/api_provider.hpp>
#include <qelmtls/paths.hpp>

#include "support/file_tree.hpp"
#include "support/json_text.hpp"
#include "support/limited_child.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"

namespace {

using testlog::error_part;
using scratch::descriptor_path;
using scratch::reloader_link_path;
using scratch::rendered_path;

// Goes through the public entry point with a fresh provider for each call. The result is the
// status the tests compare: 0 after a leave whose store was saved, -1 when the save failed.
int leave(const std::string& config) {
    return qelmtls::APIProvider().leave_framework(jsontext::parse(config));
}

std::string program(const std::string& name) {
    return std::string(qelmtls::PATH_PREFIX) + "/usr/bin/" + name;
}

// Holds bare members without the enclosing braces, so a test can append a comma and more entries
// before arrange_joined wraps them. The three differ on purpose in what they carry: dns stores
// level 0 and ldap has no current-level at all.
const char* const kJoinedServices = R"(
    "mail":{"display-name":"Mail","current-level":3},
    "dns":{"display-name":"DNS","current-level":0},
    "ldap":{"display-name":"LDAP","display-name-i18n":"ldap.name"})";

// mail joined with a reloader and a rendered file, dns as a system service with a rendered file,
// ldap with a reloader; every reloader program exists.
class LeaveTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        arrange_joined(kJoinedServices);
    }

    // Tests call this again after scratch::reset() to get the same starting state. The entries are
    // spliced in as raw JSON text, so they must be comma-separated members.
    static void arrange_joined(const std::string& entries) {
        scratch::write_store(R"({"default-level":1,"services":{)" + entries + "}}");
        scratch::make_dirs(std::string(qelmtls::PATH_PREFIX) + "/usr/bin");
        // dns gets a reloader program here too but no link to it below, which is what makes
        // leaving it with a reloader-path log an ENOENT line.
        for (const char* service : {"mail", "dns", "ldap"}) {
            scratch::write_file(descriptor_path(service), "{}\n");
            scratch::write_script(program(std::string(service) + "-reload"), "exit 0");
        }
        // symlink() fails with EEXIST when the link is already there, so a second arrangement
        // needs a reset before it.
        EXPECT_EQ(0, symlink(program("mail-reload").c_str(), reloader_link_path("mail").c_str()));
        EXPECT_EQ(0, symlink(program("ldap-reload").c_str(), reloader_link_path("ldap").c_str()));
        // ldap is left without a rendered file; the "template never rendered" case relies on that.
        scratch::write_file(rendered_path("mail"), "mail tls\n");
        scratch::write_file(rendered_path("dns"), "dns tls\n");
    }
};

struct LeaveCase {
    const char* name;
    std::string config;
    std::vector<std::string> removed;  // in path order
    // Compared with getMemberNames(), which returns the keys sorted, so the names stand in
    // alphabetical order.
    std::vector<std::string> entries_left;
    std::vector<testlog::Expected> lines;
};

// The paths /r and /t in the configs only say that a service has a reloader or a template. What
// disappears is the link and the rendered file named after the service, so leaving mail with "/r"
// removes mail's link. With system-service set, a reloader-path removes nothing.
std::vector<LeaveCase> leave_cases() {
    // The common middle of the expected messages: the operation's text comes before it and the
    // path that was not found after it.
    const std::string missing = error_part(ENOENT) + ": ";
    return {
        {"joined services",
         R"({"services":[
             {"service":"mail","display-name":"","reloader-path":"/r","mustache-path":"/t"},
             {"service":"ldap","display-name":"","reloader-path":"/r"}]})",
         {reloader_link_path("ldap"), reloader_link_path("mail"), rendered_path("mail"),
          descriptor_path("ldap"), descriptor_path("mail")},
         {"dns"},
         {}},
        {"config naming no reloader and no template",
         R"({"services":[{"service":"mail","display-name":""}]})",
         {descriptor_path("mail")},
         {"dns", "ldap"},
         {}},
        {"system services keep their links",
         R"({"system-service":true,"services":[
             {"service":"mail","display-name":"","reloader-path":"/r","mustache-path":"/t"},
             {"service":"dns","display-name":"","mustache-path":"/t"}]})",
         {rendered_path("dns"), rendered_path("mail"), descriptor_path("dns"),
          descriptor_path("mail")},
         {"ldap"},
         {}},
        {"system service left as an ordinary one",
         R"({"services":[{"service":"dns","display-name":"","reloader-path":"/r",
             "mustache-path":"/t"}]})",
         {rendered_path("dns"), descriptor_path("dns")},
         {"ldap", "mail"},
         {testlog::api("uninstall service reloader failed. " + missing +
                       reloader_link_path("dns"))}},
        {"service that never joined",
         R"({"services":[{"service":"ftp","display-name":"","reloader-path":"/r",
             "mustache-path":"/t"}]})",
         {},
         {"dns", "ldap", "mail"},
         {testlog::api("uninstall service reloader failed. " + missing + reloader_link_path("ftp")),
          testlog::api("Uninstall service desc failed. " + missing + descriptor_path("ftp")),
          testlog::api("cleanup render path failed. " + missing + rendered_path("ftp")),
          testlog::api("Cleanup service template failed.")}},
        {"template never rendered",
         R"({"services":[{"service":"ldap","display-name":"","mustache-path":"/t"}]})",
         {descriptor_path("ldap")},
         {"dns", "mail"},
         {testlog::api("cleanup render path failed. " + missing + rendered_path("ldap")),
          testlog::api("Cleanup service template failed.")}},
        {"same service twice",
         R"({"services":[
             {"service":"mail","display-name":"","reloader-path":"/r","mustache-path":"/t"},
             {"service":"mail","display-name":"","reloader-path":"/r","mustache-path":"/t"}]})",
         {reloader_link_path("mail"), rendered_path("mail"), descriptor_path("mail")},
         {"dns", "ldap"},
         {testlog::api("uninstall service reloader failed. " + missing +
                       reloader_link_path("mail")),
          testlog::api("Uninstall service desc failed. " + missing + descriptor_path("mail")),
          testlog::api("cleanup render path failed. " + missing + rendered_path("mail")),
          testlog::api("Cleanup service template failed.")}},
    };
}

// Files that are already gone do not fail a leave: the cases with log lines expect 0 as well. In
// "same service twice" the first entry removes mail's three files and the second logs four lines.
TEST_F(LeaveTest, RemovesTheEntriesThenTheFilesTheConfigNames) {
    // Read once from the state SetUp arranged. It serves as the reference for every case, because
    // each one arranges the same entries again.
    const Json::Value joined = jsontext::parse(scratch::read_store())["services"];
    for (const LeaveCase& c : leave_cases()) {
        SCOPED_TRACE(c.name);
        // One case's removals and log lines must not reach the next, so both the tree and the log
        // start afresh.
        scratch::reset();
        testlog::clear();
        arrange_joined(kJoinedServices);
        const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);

        EXPECT_EQ(0, leave(c.config));

        const filetree::Tree after = filetree::take(qelmtls::PATH_PREFIX);
        EXPECT_EQ(c.removed, filetree::removed(before, after));
        // Of the files that remain, the store alone may differ. A case that leaves it as it was
        // passes too, since the loop then has nothing to compare.
        for (const std::string& path : filetree::changed(before, after))
            EXPECT_EQ(qelmtls::DATASTORE_PATH, path);
        const Json::Value services = jsontext::parse(scratch::read_store())["services"];
        EXPECT_EQ(c.entries_left, services.getMemberNames());
        // The entries that stay must keep their whole content, not just their names: dns still has
        // its current-level of 0, for example.
        for (const std::string& name : c.entries_left) EXPECT_EQ(joined[name], services[name]);
        EXPECT_TRUE(testlog::exactly(testlog::lines(), c.lines));
    }
}

// The store is compared as parsed values, so a save that lays out the text differently still
// counts as unchanged.
TEST_F(LeaveTest, EmptyServiceListSavesTheStoreAsLoaded) {
    const Json::Value loaded = jsontext::parse(scratch::read_store());
    const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);

    EXPECT_EQ(0, leave(R"({"services":[]})"));

    EXPECT_EQ(loaded, jsontext::parse(scratch::read_store()));
    EXPECT_TRUE(filetree::removed(before, filetree::take(qelmtls::PATH_PREFIX)).empty());
    EXPECT_TRUE(testlog::lines().empty()) << testlog::dump();
}

// The limit admits no rewrite of the store, which many entries make large.
TEST_F(LeaveTest, FailedSaveRemovesNoFile) {
    const long limit = 4096;
    // SetUp has already arranged the plain state, and its links would make the symlink calls fail.
    scratch::reset();
    arrange_joined(std::string(kJoinedServices) + "," + jsontext::filler_entries(100));
    // Guards the premise: with a store of 4096 bytes or less the save could succeed and the test
    // would show nothing about a failing one.
    ASSERT_GT(scratch::read_store().size(), size_t(limit));
    const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);

    // The limit holds for the child that runs the leave, so this process can go on writing files.
    // The result and the child's log lines come back in the outcome.
    const limited::Outcome outcome = limited::run_with_file_size_limit(limit, [] {
        return leave(R"({"services":[
            {"service":"mail","display-name":"","reloader-path":"/r","mustache-path":"/t"}]})");
    });

    // The result is only worth reading when the child ran to its end, hence the assertion before
    // it.
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(-1, outcome.result);
    // Covers the store as well as mail's link, descriptor and rendered file: a failed save leaves
    // the old store in place, and the removals that follow a successful save are not begun.
    EXPECT_TRUE(filetree::unchanged(before, filetree::take(qelmtls::PATH_PREFIX)));
    // The store reports the cause and the API the consequence, in that order. An uninstall or
    // cleanup line here would mean that the leave went on after the failed save.
    EXPECT_TRUE(testlog::exactly(
        outcome.lines, {testlog::store("Write json data failed. [File too large] " +
                                       std::string(qelmtls::DATASTORE_PATH)),
                        testlog::api("Save service config failed.")}));
}

}  // namespace
