// Faults of the file system under the store, the descriptor files and the rendered files: a size
// limit, a missing directory, a directory where a file must be, a dangling link, and templates
// that are no regular files. Each operation reports its failure with its lines and leaves every
// file as it was.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/qelmtls.hpp>

#include "json_file.hpp"
#include "support/file_tree.hpp"
#include "support/json_text.hpp"
#include "support/limited_child.hpp"
#include "support/other_user.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"
#include "writer_lock.hpp"

namespace {

using testlog::Expected;

// A limit of 2^40 bytes, far above anything written here, so cases that test another fault run
// through the same limited child without meeting the size limit.
constexpr long kNoLimit = 1L << 40;
// Room for a descriptor and a rendered file, not for the store with its filler.
constexpr long kRoomForSmallFiles = 1024;
// Even one small file breaks this limit: the descriptor for "mail" and the 65 bytes rendered from
// the template are both longer than 16 bytes.
constexpr long kRoomForNothing = 16;

// Drops the last character without looking at it, so the argument must end in a slash. A symbolic
// link can only be put in a directory's place under the name without the slash.
std::string without_slash(const std::string& dir) { return dir.substr(0, dir.size() - 1); }
std::string template_path() { return std::string(qelmtls::PATH_PREFIX) + "/web.mustache"; }

// A joined service "web" with all its files, and a store too large for kRoomForSmallFiles. The
// store is written as the library writes it, so that a save of the same document keeps its bytes.
void lay_out_joined_service() {
    // The 2000 filler letters alone take the store past 1024 bytes, so saving it fails under
    // kRoomForSmallFiles while a new descriptor still fits.
    QELM::JsonSaveFile(
        qelmtls::DATASTORE_PATH,
        jsontext::parse(R"({"default-level": 1, "filler": ")" + std::string(2000, 'f') +
                        R"(", "services": {"web": {"display-name": "Web", "current-level": 3}}})"));
    // The path is pasted into the JSON text unescaped, so the scratch prefix must not contain
    // quotes or backslashes.
    scratch::write_file(scratch::descriptor_path("web"),
                        R"({"service": "web", "display-name": "Web", "mustache-path": ")" +
                            template_path() + R"(", "reloader-path": "/bin/true"})");
    scratch::make_link("/bin/true", scratch::reloader_link_path("web"));
    // The section must be the one that the level 3 of "web" selects: its 64 letters are what take
    // the rendered text over kRoomForNothing.
    scratch::write_file(template_path(),
                        "{{#mozilla_old}}" + std::string(64, 'o') + "{{/mozilla_old}}\n");
    // This differs from what the template yields, so a rendered file that was replaced can be told
    // from one left alone.
    scratch::write_file(scratch::rendered_path("web"), "rendered before\n");
}

void replace_by_dangling_link(const std::string& path) {
    // The old entry has to go first, because a link cannot be made over an existing name.
    scratch::remove_tree(path);
    // The target's parent directory is missing too. If it existed, opening the link for creation
    // could create the target and the operation would succeed.
    scratch::make_link("/nonexistent/qelmtls", path);
}

Json::Value config_of(const std::string& service) {
    return jsontext::parse(R"({"services": [{"service": ")" + service +
                           R"(", "display-name": "D", "reloader-path": "/bin/true"}]})");
}

// The stored default level is 1, the modern one, so a save that went through by mistake would
// change the file.
int set_default() {
    return qelmtls::DataStoreProvider().set_default_level(qelmtls::TLS_PROFILE_OLD);
}
// "web" is stored at level 3, so here too a successful save would show in the store.
int set_web_level() {
    return qelmtls::DataStoreProvider().set_service_level("web", qelmtls::TLS_PROFILE_MODERN);
}
// "mail" is not in the layout, so joining it needs both a new descriptor and a changed store. The
// expected lines show the order: with room for nothing only the descriptor failure is logged, so
// the descriptor comes before the store. When the store save then fails at 1024 bytes, the new
// descriptor has to be gone again for the tree to match.
int join_mail() { return qelmtls::APIProvider().join_framework(config_of("mail")); }
// When the store cannot be saved, the descriptor and reloader link of "web" must still be there
// afterwards.
int leave_web() { return qelmtls::APIProvider().leave_framework(config_of("web")); }
int regen() { return qelmtls::APIProvider().regen_framework_config(); }
int render() { return qelmtls::APIProvider().render_service_template(); }

struct Case {
    const char* name;
    // Runs in the test process after the common layout and before the snapshot, without the size
    // limit.
    std::function<void()> arrange;
    std::function<int()> operation;
    long size_limit;
    // A failure does not always show here: rendering returns 0 even when its only line reports a
    // failed file, so those cases depend on the lines.
    int result;
    std::vector<Expected> lines;
};

// The list is built once, before the first reset, and the lambdas run later. They therefore
// capture the path strings by value, since the locals are gone by then.
std::vector<Case> cases() {
    const std::string store = qelmtls::DATASTORE_PATH;
    const std::string mail = scratch::descriptor_path("mail");
    const std::string rendered = scratch::rendered_path("web");
    const Expected write_failed =
        testlog::store("Write json data failed. [File too large] " + store);
    const Expected descriptor_failed = testlog::api("Install service descriptor failed.");
    // Rendering logs this same line whatever the cause, from a missing directory to an endless
    // template, with no error text.
    const Expected render_failed = testlog::api("Failed to update " + rendered);
    auto nothing = [] {};
    // The two setters tell apart where they failed: -2 when the store cannot be loaded, -1 when it
    // loads but cannot be saved. A missing store directory therefore gives -2, while a store
    // linked into another user's directory can be read and gives -1.
    return {
        {"store over the size limit, default level", nothing, set_default, kRoomForSmallFiles, -1,
         {write_failed}},
        {"store over the size limit, service level", nothing, set_web_level, kRoomForSmallFiles,
         -1, {write_failed}},
        {"store over the size limit, join", nothing, join_mail, kRoomForSmallFiles, -1,
         {write_failed, testlog::api("Saving to framework config failed.")}},
        {"store over the size limit, leave", nothing, leave_web, kRoomForSmallFiles, -1,
         {write_failed, testlog::api("Save service config failed.")}},
        {"store over the size limit, regeneration", nothing, regen, kRoomForSmallFiles, -1,
         {write_failed, testlog::api("Regen framework config failed.")}},
        {"store directory missing", [] { scratch::remove_tree(qelmtls::DATASTORE_DIR); },
         set_default, kNoLimit, -2,
         {testlog::store("Load json data failed. [No such file or directory] " + store)}},
        {"store is a directory",
         [store] { scratch::remove_tree(store); scratch::make_dirs(store); }, set_web_level,
         kNoLimit, -2, {testlog::store("Load json data failed. [Is a directory] " + store)}},
        {"store linked into another user's directory",
         [store] { otheruser::link_into_owned_directory(store); }, set_default, kNoLimit, -1,
         {testlog::store("Write json data failed. [Operation not permitted] " + store)}},
        {"store is a dangling link", [store] { replace_by_dangling_link(store); }, set_default,
         kNoLimit, -2,
         {testlog::store("Load json data failed. [No such file or directory] " + store)}},
        {"descriptor over the size limit", nothing, join_mail, kRoomForNothing, -1,
         {testlog::api("Install service desc failed. [27][File too large]: " + mail),
          descriptor_failed}},
        {"services directory missing", [] { scratch::remove_tree(qelmtls::SERVICES_DIR); },
         join_mail, kNoLimit, -1,
         {testlog::api("Install service desc failed. [2][No such file or directory]: " + mail),
          descriptor_failed}},
        {"descriptor path is a directory", [mail] { scratch::make_dirs(mail); }, join_mail,
         kNoLimit, -1,
         {testlog::api("Install service desc failed. [21][Is a directory]: " + mail),
          descriptor_failed}},
        {"services directory is a dangling link",
         [] { replace_by_dangling_link(without_slash(qelmtls::SERVICES_DIR)); }, join_mail,
         kNoLimit, -1,
         {testlog::api("Install service desc failed. [2][No such file or directory]: " + mail),
          descriptor_failed}},
        {"a FIFO among the descriptor files",
         [] { mkfifo((std::string(qelmtls::SERVICES_DIR) + "fifo").c_str(), 0600); },
         regen, kNoLimit, 0, {testlog::api("Load json data failed. [22][Invalid argument] fifo")}},
        {"rendered file over the size limit", nothing, render, kRoomForNothing, 0, {render_failed}},
        {"config directory missing", [] { scratch::remove_tree(qelmtls::CONFIG_DIR); }, render,
         kNoLimit, 0, {render_failed}},
        {"rendered path is a directory",
         [rendered] { scratch::remove_tree(rendered); scratch::make_dirs(rendered); }, render,
         kNoLimit, 0, {render_failed}},
        {"config directory is a dangling link",
         [] { replace_by_dangling_link(without_slash(qelmtls::CONFIG_DIR)); }, render, kNoLimit, 0,
         {render_failed}},
        {"template is a FIFO that nobody writes",
         [] { scratch::remove_tree(template_path()); mkfifo(template_path().c_str(), 0600); },
         render, kNoLimit, 0, {render_failed}},
        {"template is a device that never ends",
         [] {
             scratch::remove_tree(template_path());
             // Reading this device never reaches an end of file, so a reader that does not check
             // the file type would go on until the alarm.
             scratch::make_link("/dev/zero", template_path());
         },
         render, kNoLimit, 0, {render_failed}},
    };
}

using RobustFaults = ScratchTest;

// Each case is laid out and broken in this process, run in a child, and then judged here by its
// result, its log lines and the file tree.
TEST_F(RobustFaults, OperationReportsFailureAndLeavesEveryFileAsItWas) {
    for (const Case& fault : cases()) {
        SCOPED_TRACE(fault.name);
        // All cases share one fixture, so each must clear away the damage done by the one before.
        scratch::reset();
        lay_out_joined_service();
        fault.arrange();
        // Taken after arrange, so the fault itself belongs to the expected state and only changes
        // made by the operation count.
        const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);
        // A file that could block or never end must not hang the caller: the child ends if it does.
        const limited::Outcome outcome = limited::run_with_file_size_limit(fault.size_limit, [&] {
            // The default action of SIGALRM ends the process. It is set inside the child so that a
            // hang costs ten seconds and one case, not the whole test run.
            alarm(10);
            return fault.operation();
        });
        if (!outcome.finished) {
            ADD_FAILURE() << "the operation did not come back";
            // Without a finished child there is no result to compare, so the loop goes on to the
            // next case.
            continue;
        }
        EXPECT_EQ(fault.result, outcome.result);
        EXPECT_TRUE(testlog::exactly(outcome.lines, fault.lines));
        EXPECT_EQ(before, filetree::take(qelmtls::PATH_PREFIX));
    }
}

}  // namespace
