// Joining: the entries, descriptor files and reloader links a join leaves, and a failed join that
// leaves every file as it found it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/api_provider.hpp>
#include <qelmtls/paths.hpp>

#include "support/file_tree.hpp"
#include "support/json_text.hpp"
#include "support/limited_child.hpp"
#include "support/other_user.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"
#include "writer_lock.hpp"

namespace {

using testlog::error_part;
using scratch::descriptor_path;
using scratch::reloader_link_path;

// Each call makes a new provider, so whatever a later call knows of an earlier one comes from the
// files on disk.
int join(const std::string& config) {
    return qelmtls::APIProvider().join_framework(jsontext::parse(config));
}

// Has the same signature as join, which lets one test run both through a function pointer.
int leave(const std::string& config) {
    return qelmtls::APIProvider().leave_framework(jsontext::parse(config));
}

// The store is compared as parsed values, so its layout and the order of its members do not matter
// to these tests.
Json::Value stored() { return jsontext::parse(scratch::read_store()); }

Json::Value descriptor_file(const std::string& service) {
    return jsontext::parse(scratch::read_file(descriptor_path(service)));
}

using JoinTest = ScratchTest;

TEST_F(JoinTest, ServicesWithAndWithoutReloadersAndTemplates) {
    // The store holds members a join has no use for, "extra" and "note". They must come through
    // the rewrite untouched.
    scratch::write_store(R"({"default-level":2,"extra":[1],
        "services":{"other":{"display-name":"Other","current-level":3,"note":"kept"}}})");
    const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);

    // Three shapes of service: one with both a template and a reloader, one without a reloader,
    // and one without a template that carries a "system-service" flag of its own.
    ASSERT_EQ(0, join(R"({"services":[
        {"service":"mail","display-name":"Mail","display-name-i18n":"mail.name",
         "mustache-path":"/t/mail.mustache","reloader-path":"/usr/bin/mail-reload"},
        {"service":"dns","display-name":"","mustache-path":"/t/dns.mustache"},
        {"service":"ldap","display-name":"LDAP","reloader-path":"/usr/local/bin/ldap-reload",
         "system-service":true}]})"));

    // An entry takes just the display names from the config, while the paths go to the descriptor
    // file. New services start at level 0, although the default level in this store is 2.
    EXPECT_EQ(jsontext::parse(R"({"default-level":2,"extra":[1],"services":{
        "other":{"display-name":"Other","current-level":3,"note":"kept"},
        "mail":{"display-name":"Mail","display-name-i18n":"mail.name","current-level":0},
        "dns":{"display-name":"","current-level":0},
        "ldap":{"display-name":"LDAP","current-level":0}}})"),
              stored());
    EXPECT_EQ(jsontext::parse(R"({"service":"mail","display-name":"Mail",
        "display-name-i18n":"mail.name","mustache-path":"/t/mail.mustache",
        "reloader-path":"/usr/bin/mail-reload"})"),
              descriptor_file("mail"));
    EXPECT_EQ(jsontext::parse(R"({"service":"dns","display-name":"",
        "mustache-path":"/t/dns.mustache"})"),
              descriptor_file("dns"));
    // The flag inside the service is not copied to the descriptor, and it does not hold back the
    // link either, as the check of the ldap link below shows. The flag that counts stands beside
    // "services".
    EXPECT_EQ(jsontext::parse(R"({"service":"ldap","display-name":"LDAP",
        "reloader-path":"/usr/local/bin/ldap-reload"})"),
              descriptor_file("ldap"));
    EXPECT_EQ("/usr/bin/mail-reload", scratch::link_target(reloader_link_path("mail")));
    EXPECT_EQ("/usr/local/bin/ldap-reload", scratch::link_target(reloader_link_path("ldap")));
    // Nothing else: no link for dns, no rendered file, no reloader program.
    EXPECT_EQ((std::vector<std::string>{
                  reloader_link_path("ldap"), reloader_link_path("mail"), qelmtls::DATASTORE_PATH,
                  descriptor_path("dns"), descriptor_path("ldap"), descriptor_path("mail")}),
              filetree::changed(before, filetree::take(qelmtls::PATH_PREFIX)));
    EXPECT_TRUE(testlog::lines().empty()) << testlog::dump();
}

TEST_F(JoinTest, SystemServiceFlagDecidesTheReloaderLink) {
    struct Case {
        // Raw text put in front of "services", so each non-empty value carries its own trailing
        // comma and the empty one still leaves valid JSON.
        const char* flag_member;
        bool linked;
    };
    // The flag is judged by its truth value and not by its type: 0 and null act like false, and 1
    // acts like true.
    const Case cases[] = {
        {"", true},
        {R"("system-service":false,)", true},
        {R"("system-service":0,)", true},
        {R"("system-service":null,)", true},
        {R"("system-service":true,)", false},
        {R"("system-service":1,)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag_member);
        scratch::reset();
        testlog::clear();
        scratch::write_store(R"({"default-level":1,"services":{}})");

        EXPECT_EQ(0, join(std::string("{") + c.flag_member + R"("services":[
            {"service":"ntp","display-name":"NTP","reloader-path":"/usr/bin/ntp-reload"}]})"));

        // The descriptor is the same in all six cases. It names the reloader even when no link is
        // made.
        EXPECT_EQ(jsontext::parse(R"({"service":"ntp","display-name":"NTP",
            "reloader-path":"/usr/bin/ntp-reload"})"),
                  descriptor_file("ntp"));
        // The link's presence has to follow the flag in both directions, so a leftover link fails
        // a case just as a missing one does.
        EXPECT_EQ(c.linked, scratch::exists(reloader_link_path("ntp")));
        EXPECT_TRUE(stored()["services"].isMember("ntp"));
        EXPECT_TRUE(testlog::lines().empty()) << testlog::dump();
    }
}

TEST_F(JoinTest, RepeatedJoinKeepsTheLevelAndReplacesTheFiles) {
    // The old entry has a translated name that the new config lacks, and a level other than 0.
    // Together they tell a replaced entry from a merged one.
    scratch::write_store(R"({"default-level":1,"services":{
        "mail":{"display-name":"Old mail","display-name-i18n":"old.name","current-level":3}}})");
    scratch::write_file(descriptor_path("mail"), R"({"service":"mail","display-name":"Old mail"})");
    ASSERT_EQ(0, symlink("/usr/bin/old-reload", reloader_link_path("mail").c_str()));

    ASSERT_EQ(0, join(R"({"services":[
        {"service":"mail","display-name":"Mail","reloader-path":"/usr/bin/mail-reload"}]})"));

    // The old translated name is gone but level 3 has stayed: the entry is made anew from the
    // config, and the level alone is carried over.
    EXPECT_EQ(jsontext::parse(R"({"display-name":"Mail","current-level":3})"),
              stored()["services"]["mail"]);
    EXPECT_EQ(jsontext::parse(R"({"service":"mail","display-name":"Mail",
        "reloader-path":"/usr/bin/mail-reload"})"),
              descriptor_file("mail"));
    // The old link pointed elsewhere, so this shows that the link was replaced and not just left
    // in place.
    EXPECT_EQ("/usr/bin/mail-reload", scratch::link_target(reloader_link_path("mail")));
    EXPECT_TRUE(testlog::lines().empty()) << testlog::dump();
}

// Services are handled in the order of the config, so a repeated name is joined over itself within
// a single call. The second one decides the entry, the descriptor and the link alike.
TEST_F(JoinTest, DuplicateNameInOneConfigEndsWithTheSecond) {
    scratch::write_store(R"({"default-level":1,"services":{}})");

    ASSERT_EQ(0, join(R"({"services":[
        {"service":"mail","display-name":"First","reloader-path":"/usr/bin/first-reload"},
        {"service":"mail","display-name":"Second","display-name-i18n":"second.name",
         "reloader-path":"/usr/bin/second-reload"}]})"));

    EXPECT_EQ(jsontext::parse(R"({"mail":{"display-name":"Second",
        "display-name-i18n":"second.name","current-level":0}})"),
              stored()["services"]);
    EXPECT_EQ(jsontext::parse(R"({"service":"mail","display-name":"Second",
        "display-name-i18n":"second.name","reloader-path":"/usr/bin/second-reload"})"),
              descriptor_file("mail"));
    EXPECT_EQ("/usr/bin/second-reload", scratch::link_target(reloader_link_path("mail")));
    EXPECT_TRUE(testlog::lines().empty()) << testlog::dump();
}

TEST_F(JoinTest, EmptyServiceListSavesTheStoreAsLoaded) {
    // The entry "a" has no level, and "x" holds a null. Neither may be filled in or dropped by a
    // join that has no service to add.
    scratch::write_store(
        R"({"default-level":3,"x":{"y":null},"services":{"a":{"display-name":""}}})");
    const Json::Value loaded = stored();
    const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);

    EXPECT_EQ(0, join(R"({"services":[]})"));

    EXPECT_EQ(loaded, stored());
    const filetree::Tree after = filetree::take(qelmtls::PATH_PREFIX);
    EXPECT_TRUE(filetree::removed(before, after).empty());
    // The store is the one file that may differ. The loop also passes when nothing changed, so the
    // test does not depend on whether a rewrite counts as a change.
    for (const std::string& path : filetree::changed(before, after))
        EXPECT_EQ(qelmtls::DATASTORE_PATH, path);
    EXPECT_TRUE(testlog::lines().empty()) << testlog::dump();
}

// Join and leave refuse before they touch a file when the config, the store or the store's lock
// fails them; leave uses the same lines here.
TEST_F(JoinTest, AndLeaveRefuseWithoutTouchingAnyFile) {
    // A valid config, used by the rows in which the store is what fails.
    const std::string config = R"({"services":[
        {"service":"mail","display-name":"Mail","reloader-path":"/usr/bin/mail-reload",
         "mustache-path":"/t/mail.mustache"}]})";
    struct Case {
        const char* name;
        std::string config;
        std::function<void()> arrange;
        std::vector<testlog::Expected> lines;
    };
    const std::string store = qelmtls::DATASTORE_PATH;
    // Each row breaks one thing. The first has a sound store beside its bad config, so the refusal
    // can come from the config alone. In the format row, the rule that was broken is logged first
    // and the refused file second.
    const Case cases[] = {
        {"config without services", R"({"service":"mail"})",
         [] { scratch::write_store(R"({"default-level":1,"services":{}})"); },
         {testlog::api("Invalid registration config.")}},
        {"data store missing", config, [] {},
         {testlog::store("Load json data failed. [No such file or directory] " + store)}},
        {"data store breaking a format rule", config,
         [] { scratch::write_store(R"({"services":{}})"); },
         {testlog::validator("Invalid format: no default-level"),
          testlog::store("Json format invalid. " + store)}},
        // No lock can exist there, and no writer commit: the load says why.
        {"data store directory missing", config,
         [] { scratch::remove_tree(qelmtls::DATASTORE_DIR); },
         {testlog::store("Load json data failed. [No such file or directory] " + store)}},
    };
    for (const Case& c : cases) {
        // The same lines are expected from both operations, so each row runs twice, on a tree that
        // is reset and arranged again.
        for (auto operation : {&join, &leave}) {
            SCOPED_TRACE(std::string(c.name) + (operation == &join ? ", join" : ", leave"));
            scratch::reset();
            testlog::clear();
            c.arrange();
            const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);

            EXPECT_EQ(-1, operation(c.config));

            EXPECT_TRUE(filetree::unchanged(before, filetree::take(qelmtls::PATH_PREFIX)));
            EXPECT_TRUE(testlog::exactly(testlog::lines(), c.lines));
        }
    }
}

// The store and files of a host where "old" joined before: its descriptor bytes are not what the
// library would write, and its mode is not the default, so only a true restore brings them back.
void arrange_previous_join(const std::string& other_entries = "") {
    // The extra entries are pasted in straight after the one for "old", so a caller that passes
    // any must begin the text with a comma.
    scratch::write_store(R"({"default-level":1,"services":{
        "old":{"display-name":"Old","current-level":3})" +
                         other_entries + "}}");
    // The reloader path written here differs from the target of the link made below, so a link
    // rebuilt from the descriptor would not pass for the restored one.
    scratch::write_file(descriptor_path("old"),
                        R"({"service":"old","display-name":"Old","reloader-path":"/usr/bin/o"})");
    chmod(descriptor_path("old").c_str(), 0640);
    EXPECT_EQ(0, symlink("/usr/bin/old-reload", reloader_link_path("old").c_str()));
}

// A joined service stands between two new ones. A failure at the third therefore has to undo both
// kinds of work: files that did not exist before must go, and files that were replaced must come
// back. The reloader path is pasted into the JSON as it is, so it must not need escaping.
std::string three_services(const std::string& old_reloader) {
    return R"({"services":[
        {"service":"new1","display-name":"New 1","reloader-path":"/usr/bin/new1-reload",
         "mustache-path":"/t/new1.mustache"},
        {"service":"old","display-name":"Old again","reloader-path":")" +
           old_reloader + R"("},
        {"service":"new3","display-name":"New 3","reloader-path":"/usr/bin/new3-reload"}]})";
}

// One way for a join to fail part of the way through. The arrange step runs on top of the previous
// join and blocks a single path; it does nothing when the config itself brings the failure.
struct FailedJoin {
    const char* name;
    std::string config;
    std::function<void()> arrange;
    // The whole log, in order: the error of the failed operation, then the join's own line.
    // Undoing the work adds nothing unless a removal fails.
    std::vector<testlog::Expected> lines;
};

std::vector<FailedJoin> failed_joins() {
    const std::string desc_failed = "Install service desc failed. ";
    const std::string link_failed = "Install service reloader failed. ";
    const std::string usual = three_services("/usr/bin/old-reload-2");
    // 5001 characters, over the 4096 bytes Linux allows for a path. The text still fits in the
    // descriptor, so that file is written and the link is what fails.
    const std::string too_long = "/" + std::string(5000, 'r');
    const std::string services = qelmtls::SERVICES_DIR;
    return {
        {"first service's descriptor", usual,
         [] { otheruser::link_into_owned_directory(descriptor_path("new1")); },
         {testlog::api(desc_failed + error_part(EPERM) + ": " + descriptor_path("new1")),
          testlog::api("Install service descriptor failed.")}},
        // Its old descriptor was never replaced: writing it again would fail the same way.
        {"joined service's own descriptor", usual,
         [] { otheruser::link_into_owned_directory(descriptor_path("old")); },
         {testlog::api(desc_failed + error_part(EPERM) + ": " + descriptor_path("old")),
          testlog::api("Install service descriptor failed.")}},
        {"third service's descriptor", usual, [] { scratch::make_dirs(descriptor_path("new3")); },
         {testlog::api(desc_failed + error_part(EISDIR) + ": " + descriptor_path("new3")),
          testlog::api("Install service descriptor failed.")}},
        // The install has already removed the old link when the new one cannot be made.
        {"joined service's link", three_services(too_long), [] {},
         {testlog::api(link_failed + error_part(ENAMETOOLONG) + ": " + too_long + " -> " +
                       reloader_link_path("old")),
          testlog::api("Install service reloader failed.")}},
        {"third service's link", usual,
         [] { scratch::write_file(reloader_link_path("new3"), "#!/bin/sh\n"); },
         {testlog::api(link_failed + error_part(EEXIST) + ": /usr/bin/new3-reload -> " +
                       reloader_link_path("new3")),
          testlog::api("Install service reloader failed.")}},
        // Recorded twice, removed once: the second removal of each path fails.
        {"link after a duplicate", R"({"services":[
            {"service":"new1","display-name":"A","reloader-path":"/usr/bin/a"},
            {"service":"new1","display-name":"B","reloader-path":"/usr/bin/b"},
            {"service":"new3","display-name":"C","reloader-path":"/usr/bin/c"}]})",
         [] { scratch::make_dirs(reloader_link_path("new3")); },
         {testlog::api(link_failed + error_part(EEXIST) + ": /usr/bin/c -> " +
                       reloader_link_path("new3")),
          testlog::api("Install service reloader failed."),
          testlog::api("Fallback installed file failed.. " + error_part(ENOENT) + ": " +
                       descriptor_path("new1")),
          testlog::api("Fallback installed file failed.. " + error_part(ENOENT) + ": " +
                       reloader_link_path("new1"))}},
    };
}

TEST_F(JoinTest, FailedStepLeavesEveryFileAsItWas) {
    for (const FailedJoin& c : failed_joins()) {
        SCOPED_TRACE(c.name);
        scratch::reset();
        testlog::clear();
        arrange_previous_join();
        // Comes after the previous join, because some rows replace a file that the join has just
        // laid out.
        c.arrange();
        const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);

        EXPECT_EQ(-1, join(c.config));

        // Covers the joined service's old bytes and mode as well as the absence of files for the
        // new ones, so neither deleting everything nor writing the descriptor afresh would pass.
        EXPECT_TRUE(filetree::unchanged(before, filetree::take(qelmtls::PATH_PREFIX)));
        EXPECT_TRUE(testlog::exactly(testlog::lines(), c.lines));
    }
}

// The limit lets the descriptors through but not the store, which many entries make large.
TEST_F(JoinTest, FailedSaveLeavesEveryFileAsItWas) {
    // In bytes. The three descriptors are far smaller, so the join gets as far as saving the
    // store.
    const long limit = 4096;
    arrange_previous_join("," + jsontext::filler_entries(100));
    // Guards the test itself: if the filler entries ever came out smaller than the limit, the save
    // would succeed and nothing would be tested.
    ASSERT_GT(scratch::read_store().size(), size_t(limit));
    const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);

    // The limit holds for the join inside this call. Its return value and log lines come back in
    // the outcome, which is why the checks below read outcome.lines and not the log of this
    // process.
    const limited::Outcome outcome = limited::run_with_file_size_limit(
        limit, [] { return join(three_services("/usr/bin/old-reload-2")); });

    // A join that was cut off has no result worth comparing, so the test stops here in that case.
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(-1, outcome.result);
    // The save comes after the files of all three services are in place, so this is the failure
    // with the most to undo.
    EXPECT_TRUE(filetree::unchanged(before, filetree::take(qelmtls::PATH_PREFIX)));
    EXPECT_TRUE(testlog::exactly(
        outcome.lines,
        {testlog::store("Write json data failed. [File too large] " +
                        std::string(qelmtls::DATASTORE_PATH)),
         testlog::api("Saving to framework config failed.")}));
}

// The loader refuses files over 64 MiB: a join that would write one fails and leaves the store as
// it was, so every service still gets its context and a leave still works.
TEST_F(JoinTest, JoinThatWouldMakeFilesTooLargeToLoadFails) {
    const size_t MiB = 1 << 20;
    // The two ways to pass 64 MiB. A display name of 65 MiB makes the descriptor too large by
    // itself, so the join ends before the store is saved. With 63 MiB of filler and a 2 MiB name
    // the descriptor fits, but the store would grow to a little over 65 MiB.
    const struct {
        const char* name;
        size_t store_filler;
        size_t display_name;
        std::vector<testlog::Expected> lines;
    } cases[] = {
        {"65 MiB display name", 0, 65 * MiB,
         {testlog::api("Install service desc failed. " + error_part(EFBIG) + ": " +
                       descriptor_path("big")),
          testlog::api("Install service descriptor failed.")}},
        {"store that would outgrow the loader", 63 * MiB, 2 * MiB,
         {testlog::store("Write json data failed. [File too large] " +
                         std::string(qelmtls::DATASTORE_PATH)),
          testlog::api("Saving to framework config failed.")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch::reset();
        testlog::clear();
        // The filler is a member the join does not use but has to keep, so it counts towards the
        // size of the new store. At 63 MiB the old store still loads.
        scratch::write_store(R"({"default-level": 2, "filler": ")" +
                             std::string(c.store_filler, 'f') +
                             R"(", "services": {"web": {"display-name": "Web"}}})");
        const std::string store_before = scratch::read_store();
        Json::Value service(Json::objectValue);
        service["service"] = "big";
        // The config is built as values and not parsed from text, so the huge name is not written
        // out and read back before the join sees it.
        service["display-name"] = std::string(c.display_name, 'n');
        service["reloader-path"] = "/usr/bin/big-reload";
        Json::Value config(Json::objectValue);
        // Asking for the absent member creates it as null, and append then turns it into an array
        // with one service.
        config["services"].append(service);

        EXPECT_EQ(qelmtls::APIProvider().join_framework(config), -1);

        // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both strings on
        // failure, and one of them can be 63 MiB long.
        EXPECT_TRUE(scratch::read_store() == store_before);
        EXPECT_FALSE(scratch::exists(descriptor_path("big")));
        EXPECT_FALSE(scratch::exists(reloader_link_path("big")));
        // The log is checked before the leave below, so lines logged by that call cannot disturb
        // the comparison.
        EXPECT_TRUE(testlog::exactly(testlog::lines(), c.lines));
        // Leaving has to load the store and write it again, so a 0 here shows that the failed join
        // left a store that can still be used.
        EXPECT_EQ(qelmtls::APIProvider().leave_framework(jsontext::parse(
                      R"({"services": [{"service": "web", "display-name": "Web"}]})")),
                  0);
    }
}

}  // namespace
