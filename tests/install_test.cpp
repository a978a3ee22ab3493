// A service's own files, one operation at a time: what each creates or removes, and what each
// logs when it cannot.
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
#include "support/other_user.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"

namespace {

using testlog::error_part;
using scratch::descriptor_path;
using scratch::reloader_link_path;
using scratch::rendered_path;

// Members missing from the JSON stay missing from the descriptor, so a test can check that they
// are not written to the file as empty strings.
qelmtls::ServiceDesc descriptor_of(const std::string& json) {
    qelmtls::ServiceDesc desc;
    desc.from_json(jsontext::parse(json));
    return desc;
}

// Built at the first call and shared by reference afterwards, so callers must not count on a copy
// of their own. Its reloader path is just text to be written: installing the descriptor makes no
// link, and the link tests pass their target separately.
const qelmtls::ServiceDesc& web_descriptor() {
    static const qelmtls::ServiceDesc desc = descriptor_of(
        R"({"service":"web","display-name":"Web","display-name-i18n":"web.name",
            "mustache-path":"/t/web.mustache","reloader-path":"/r/web"})");
    return desc;
}

// GoogleTest makes a new fixture for each test but not for each row of a table, so tests that loop
// over cases have to clear the list and the log themselves.
class InstallTest : public ScratchTest {
protected:
    qelmtls::APIProvider api;
    // The install operations append the path they made to this list. It is how a caller learns
    // what to take back later, so a failed install must leave it alone.
    std::vector<std::string> installed;
};

TEST_F(InstallTest, DescriptorIsWrittenWholeAndRecordedEveryTime) {
    ASSERT_EQ(0, api.install_service_descriptor("web", web_descriptor(), installed));
    // The exact bytes are compared, not the parsed values: members sorted by name, four spaces of
    // indent and a newline at the end.
    EXPECT_EQ("{\n"
              "    \"display-name\" : \"Web\",\n"
              "    \"display-name-i18n\" : \"web.name\",\n"
              "    \"mustache-path\" : \"/t/web.mustache\",\n"
              "    \"reloader-path\" : \"/r/web\",\n"
              "    \"service\" : \"web\"\n"
              "}\n",
              scratch::read_file(descriptor_path("web")));

    // The file is named by the argument, its content comes from the descriptor.
    ASSERT_EQ(0, api.install_service_descriptor(
                     "web", descriptor_of(R"({"service":"www","display-name":""})"), installed));
    // The empty display name is written because it was given, while the three members that were
    // not given are left out. The shorter text also shows that the file was replaced as a whole,
    // with no tail of the first one behind it.
    EXPECT_EQ("{\n    \"display-name\" : \"\",\n    \"service\" : \"www\"\n}\n",
              scratch::read_file(descriptor_path("web")));
    // The same path stands in the list twice, because each install records its file without
    // looking for an earlier entry. Whoever walks the list to undo an install must expect such
    // repeats.
    EXPECT_EQ(std::vector<std::string>(2, descriptor_path("web")), installed);
    EXPECT_TRUE(testlog::lines().empty()) << testlog::dump();
}

TEST_F(InstallTest, ReloaderLinkReplacesAnyOldLink) {
    struct Case {
        const char* name;
        const char* old_target;  // nullptr: nothing at the link path
    };
    const Case cases[] = {
        {"no link yet", nullptr},
        {"link to a program", "/usr/bin/true"},
        {"dangling link", "/nowhere/reload"},
    };
    // A failed ASSERT returns from the function it stands in. Inside this lambda that ends one
    // case, and the loop below goes on with the next.
    const auto check = [&](const Case& c) {
        SCOPED_TRACE(c.name);
        scratch::reset();
        testlog::clear();
        installed.clear();
        const std::string link = reloader_link_path("web");
        if (c.old_target != nullptr) {
            // The dangling link matters because a check that follows links would report nothing at
            // the path, and making the new link would then fail with EEXIST.
            ASSERT_EQ(0, symlink(c.old_target, link.c_str()));
        }

        // A relative target is kept as given: it is resolved from the link's directory.
        ASSERT_EQ(0, api.install_service_reloader("web", "../bin/web-reload", installed));
        // The target is read from the link and not resolved, so no program has to exist at the far
        // end.
        EXPECT_EQ("../bin/web-reload", scratch::link_target(link));
        // One entry, whether or not an old link had to go first: the removal is not recorded.
        EXPECT_EQ(std::vector<std::string>{link}, installed);
        EXPECT_TRUE(testlog::lines().empty()) << testlog::dump();
    };
    for (const Case& c : cases) check(c);
}

TEST_F(InstallTest, RemovalsTakeOnlyTheServicesOwnFiles) {
    // The program lies below the prefix, so the snapshots would show it missing if a removal
    // followed the link instead of taking the link itself.
    const std::string program = std::string(qelmtls::PATH_PREFIX) + "/usr/bin/web-reload";
    scratch::make_dirs(std::string(qelmtls::PATH_PREFIX) + "/usr/bin");
    scratch::write_script(program, "exit 0");
    ASSERT_EQ(0, symlink(program.c_str(), reloader_link_path("web").c_str()));
    scratch::write_file(descriptor_path("web"), "{}");
    scratch::write_file(rendered_path("web"), "tls on\n");
    // Taken once everything is laid out, so the comparison below sees just what the three removals
    // did.
    const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);

    EXPECT_EQ(0, api.uninstall_service_reloader("web"));
    EXPECT_EQ(0, api.uninstall_service_descriptor("web"));
    EXPECT_EQ(0, api.cleanup_service_template("web"));

    const filetree::Tree after = filetree::take(qelmtls::PATH_PREFIX);
    EXPECT_EQ((std::vector<std::string>{reloader_link_path("web"), rendered_path("web"),
                                        descriptor_path("web")}),
              filetree::removed(before, after));
    // Nothing may be altered or added either, which covers the program the link pointed to.
    EXPECT_TRUE(filetree::changed(before, after).empty());
    EXPECT_TRUE(testlog::lines().empty()) << testlog::dump();
}

// One operation that cannot succeed: arrange prepares the tree, act makes the call, and the other
// members say what must come of it.
struct FailureCase {
    const char* name;
    std::function<void()> arrange;
    std::function<int(const qelmtls::APIProvider&, std::vector<std::string>&)> act;
    // Both uninstall operations return 0 even when they log an error, so leaving goes on when a
    // file is already gone. The installs and the cleanup of the rendered file return -1.
    int result;
    // The text of the single log line expected, with the error and the path in it.
    std::string line;
    std::vector<std::string> removed;  // what the failing operation took away anyway
};

// The table is made when the test runs. Its lambdas outlive this function, so they capture the
// paths by copy.
std::vector<FailureCase> failure_cases() {
    const std::string desc = descriptor_path("web");
    const std::string link = reloader_link_path("web");
    const std::string target = "/usr/bin/web-reload";
    // Longer than the 4096 bytes Linux allows for a path, so symlink fails with ENAMETOOLONG.
    const std::string too_long_target(5000, 'r');
    auto install_desc = [](const qelmtls::APIProvider& api, std::vector<std::string>& list) {
        return api.install_service_descriptor("web", web_descriptor(), list);
    };
    // An install replaces an old symbolic link and nothing else. The rows with a regular file or a
    // directory at the link's path expect EEXIST, with that file or directory still there
    // afterwards.
    auto install_link = [target](const qelmtls::APIProvider& api, std::vector<std::string>& list) {
        return api.install_service_reloader("web", target, list);
    };
    auto uninstall_desc = [](const qelmtls::APIProvider& api, std::vector<std::string>&) {
        return api.uninstall_service_descriptor("web");
    };
    const std::string desc_failed = "Install service desc failed. ";
    const std::string link_failed = "Install service reloader failed. ";
    return {
        {"descriptor, services directory missing",
         [] { scratch::remove_tree(qelmtls::SERVICES_DIR); }, install_desc, -1,
         desc_failed + error_part(ENOENT) + ": " + desc, {}},
        {"descriptor, directory at its path", [desc] { scratch::make_dirs(desc); }, install_desc,
         -1, desc_failed + error_part(EISDIR) + ": " + desc, {}},
        {"descriptor, linked into another user's directory",
         [desc] { otheruser::link_into_owned_directory(desc); }, install_desc, -1,
         desc_failed + error_part(EPERM) + ": " + desc, {}},
        {"link, regular file at its path", [link] { scratch::write_file(link, "#!/bin/sh\n"); },
         install_link, -1, link_failed + error_part(EEXIST) + ": " + target + " -> " + link, {}},
        {"link, directory at its path", [link] { scratch::make_dirs(link); }, install_link, -1,
         link_failed + error_part(EEXIST) + ": " + target + " -> " + link, {}},
        {"link, local reloader directory missing",
         [] { scratch::remove_tree(qelmtls::LOCAL_RELOADER_DIR); }, install_link, -1,
         link_failed + error_part(ENOENT) + ": " + target + " -> " + link, {}},
        {"link, empty target", [] {},
         [](const qelmtls::APIProvider& api, std::vector<std::string>& list) {
             // The system refuses an empty target with ENOENT, and the log line then has nothing
             // between the colon and the arrow.
             return api.install_service_reloader("web", "", list);
         },
         -1, link_failed + error_part(ENOENT) + ":  -> " + link, {}},
        {"link, target too long once the old link is gone",
         [link] { ASSERT_EQ(0, symlink("/usr/bin/old-reload", link.c_str())); },
         [too_long_target](const qelmtls::APIProvider& api, std::vector<std::string>& list) {
             // The old link is removed before the new one is tried, so this failure leaves no link
             // at all. That is why the row lists the link as removed; bringing it back is up to
             // the caller, as a join does.
             return api.install_service_reloader("web", too_long_target, list);
         },
         -1, link_failed + error_part(ENAMETOOLONG) + ": " + too_long_target + " -> " + link,
         {link}},
        {"descriptor removal, nothing there", [] {}, uninstall_desc, 0,
         "Uninstall service desc failed. " + error_part(ENOENT) + ": " + desc, {}},
        {"descriptor removal, directory at its path", [desc] { scratch::make_dirs(desc); },
         uninstall_desc, 0, "Uninstall service desc failed. " + error_part(EISDIR) + ": " + desc,
         {}},
        {"link removal, nothing there", [] {},
         [](const qelmtls::APIProvider& api, std::vector<std::string>&) {
             return api.uninstall_service_reloader("web");
         },
         0, "uninstall service reloader failed. " + error_part(ENOENT) + ": " + link, {}},
        {"rendered file removal, nothing there", [] {},
         [](const qelmtls::APIProvider& api, std::vector<std::string>&) {
             // Unlike the two uninstall operations, this one tells its caller that there was
             // nothing to remove.
             return api.cleanup_service_template("web");
         },
         -1, "cleanup render path failed. " + error_part(ENOENT) + ": " + rendered_path("web"),
         {}},
    };
}

TEST_F(InstallTest, FailuresAreLoggedWithTheErrorAndRecordNothing) {
    for (const FailureCase& c : failure_cases()) {
        SCOPED_TRACE(c.name);
        scratch::reset();
        testlog::clear();
        installed.clear();
        c.arrange();
        // The snapshot follows arrange, or the files laid out for the case would count as changes
        // made by the operation.
        const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);

        EXPECT_EQ(c.result, c.act(api, installed));

        const filetree::Tree after = filetree::take(qelmtls::PATH_PREFIX);
        EXPECT_EQ(c.removed, filetree::removed(before, after));
        // A failed install must not leave a half-written or temporary file behind, which would
        // show up here as a change.
        EXPECT_TRUE(filetree::changed(before, after).empty());
        EXPECT_TRUE(installed.empty());
        EXPECT_TRUE(testlog::exactly(testlog::lines(), {testlog::api(c.line)}));
    }
}

// A name reaching outside the three directories, or cut short by a NUL, is refused by every
// operation before it touches anything: files named like the harmless reading of each name are
// laid out in every directory, and all of them must stay.
TEST_F(InstallTest, NameThatIsNoFileNameIsRefusedByEveryOperation) {
    using Operation = std::function<int(const qelmtls::APIProvider&, const std::string&,
                                        std::vector<std::string>&)>;
    // All five operations are wrapped in one signature so that each can be tried with each name.
    // The ones that record nothing ignore the list. The text beside each wrapper is also the name
    // expected in the log line.
    const std::pair<const char*, Operation> operations[] = {
        {"install_service_descriptor",
         [](const qelmtls::APIProvider& api, const std::string& name,
            std::vector<std::string>& list) {
             return api.install_service_descriptor(name, web_descriptor(), list);
         }},
        {"uninstall_service_descriptor",
         [](const qelmtls::APIProvider& api, const std::string& name, std::vector<std::string>&) {
             return api.uninstall_service_descriptor(name);
         }},
        {"install_service_reloader",
         [](const qelmtls::APIProvider& api, const std::string& name,
            std::vector<std::string>& list) {
             return api.install_service_reloader(name, "/usr/bin/web-reload", list);
         }},
        {"uninstall_service_reloader",
         [](const qelmtls::APIProvider& api, const std::string& name, std::vector<std::string>&) {
             return api.uninstall_service_reloader(name);
         }},
        {"cleanup_service_template",
         [](const qelmtls::APIProvider& api, const std::string& name, std::vector<std::string>&) {
             return api.cleanup_service_template(name);
         }},
    };
    // The name that is passed, and beside it the way the log must show it. The explicit length 5
    // keeps the NUL and the x; without it the string would end at "web", a valid name. The log
    // shows the NUL as a backslash and a zero.
    const std::pair<std::string, std::string> names[] = {
        {"", ""},
        {"sub/web", "sub/web"},
        {"../web", "../web"},
        {std::string("web\0x", 5), "web\\0x"},
    };
    for (const char* directory :
         {qelmtls::SERVICES_DIR, qelmtls::CONFIG_DIR, qelmtls::LOCAL_RELOADER_DIR}) {
        const std::string dir = directory;
        scratch::make_dirs(dir + "sub");
        // The files a careless reading of the names would reach: an empty name leads to ".conf",
        // the two names with a slash lead into "sub" and to the parent directory, and a path cut
        // at the NUL ends in "web".
        for (const std::string& path : {dir + "web", dir + "web.conf", dir + ".conf",
                                        dir + "sub/web.conf", dir + "../web.conf"})
            scratch::write_file(path, "keep\n");
    }
    // One snapshot serves all 20 calls, five operations with four names each, because none of them
    // may change anything.
    const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);

    for (const auto& [operation, call] : operations) {
        for (const auto& [name, logged] : names) {
            SCOPED_TRACE(std::string(operation) + " of \"" + logged + "\"");
            testlog::clear();
            installed.clear();
            // Here the uninstall operations return -1 too, though they return 0 for a file that is
            // merely missing: a bad name is the caller's mistake.
            EXPECT_EQ(-1, call(api, name, installed));
            EXPECT_TRUE(installed.empty());
            EXPECT_TRUE(testlog::exactly(
                testlog::lines(),
                {testlog::api("Invalid service name for " + std::string(operation) + ": " +
                              logged)}));
            // Compared after each call and not once at the end, so the trace names the operation
            // and the name that did the damage.
            EXPECT_TRUE(filetree::unchanged(before, filetree::take(qelmtls::PATH_PREFIX)));
        }
    }
}

}  // namespace
