// Whole-file replacement on a host with other users: the modes a written file gets whatever the
// umask, links that another user could redirect, and temporaries that killed writers left.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/api_provider.hpp>
#include <qelmtls/paths.hpp>

#include "atomic_file.hpp"
#include "json_file.hpp"
#include "mustache_render.hpp"
#include "support/other_user.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"

namespace {

std::string in_root(const std::string& name) { return std::string(qelmtls::PATH_PREFIX) + "/" + name; }

// Uses lstat, so a link reports its own mode and not that of its target. A missing file gives
// 07777, a mode that no case expects, so the comparison fails instead of passing by chance.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// The mode is set with chmod after the write because the umask filters the mode of a newly created
// file but not chmod: 0666 stays 0666 even under umask 022.
void write_with_mode(const std::string& path, const std::string& text, mode_t mode) {
    scratch::write_file(path, text);
    chmod(path.c_str(), mode);
}

// The umask belongs to the whole process, so it must be put back however the scope ends. umask()
// returns the previous mask as it sets the new one, which is the value the destructor restores.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : saved_(umask(mask)) {}
    ~UmaskScope() { umask(saved_); }

private:
    mode_t saved_;
};

using AtomicFileTest = ScratchTest;

// How each kind of file is written by the library.
bool save_store(const std::string& path) {
    // With true as the second member, a stricter mode already on the file survives: in the table
    // below a store at 0640 stays 0640, while one at 0666 comes down to 0644.
    return QELM::JsonSaveFile(path, Json::Value(1), QELM::FileMode{0644, true});
}
// Passes no FileMode, so the default applies. The table expects 0644 from it whatever was there
// before, even over a file at 0600.
bool save_descriptor(const std::string& path) { return QELM::JsonSaveFile(path, Json::Value(1)); }
bool render_from(const std::string& template_path, const std::string& path) {
    std::vector<Json::Value> context{Json::Value(Json::objectValue)};
    return QELM::RenderMustacheToFile(template_path, context, path);
}

// Runs each case under two umasks and compares the exact mode, so a mode that is too wide and one
// that is too narrow both fail.
TEST_F(AtomicFileTest, ModesNeverLetOthersWriteWhateverTheUmask) {
    const std::string target = in_root("target");
    const std::string template_path = in_root("template");
    struct Case {
        const char* name;
        mode_t present;  // 0: no file yet
        mode_t template_mode;
        bool (*write)(const std::string&);
        mode_t expected;
    };
    // These lambdas capture nothing, which is what lets them convert to the plain function pointer
    // in Case. That is why the third one builds the template's path again instead of using
    // template_path.
    auto store = [](const std::string& path) { return save_store(path); };
    auto descriptor = [](const std::string& path) { return save_descriptor(path); };
    auto rendered = [](const std::string& path) { return render_from(in_root("template"), path); };
    const Case cases[] = {
        {"new store", 0, 0, store, 0644},
        {"store kept private", 0640, 0, store, 0640},
        {"store writable by everyone", 0666, 0, store, 0644},
        {"new descriptor", 0, 0, descriptor, 0644},
        {"private descriptor", 0600, 0, descriptor, 0644},
        {"descriptor writable by everyone", 0666, 0, descriptor, 0644},
        {"rendered from a private template", 0644, 0600, rendered, 0600},
        {"rendered from a group template", 0, 0640, rendered, 0640},
        // A template that others may write is not read at all (render_test.cpp).
        {"rendered over a file everyone may write", 0666, 0644, rendered, 0644},
        {"rendered from an executable template", 0, 0755, rendered, 0644},
    };
    // Mask 0 removes nothing, so a mode requested too wide would show. Mask 077 strips group and
    // others: a file created with 0644 would end as 0600, so the expected 0644 is reached only if
    // the writer sets the mode itself.
    for (mode_t mask : {mode_t(0), mode_t(077)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mask == 0 ? ", umask 000" : ", umask 077"));
            // Removes the previous case's result, as a case with present 0 must find no file at
            // all.
            scratch::remove_tree(target);
            if (c.present != 0) write_with_mode(target, "old", c.present);
            if (c.template_mode != 0) write_with_mode(template_path, "new\n", c.template_mode);
            // Starts after the files are arranged and ends with the iteration, so the mask covers
            // the write under test and not the setup of the next case.
            UmaskScope scope(mask);
            EXPECT_TRUE(c.write(target)) << std::strerror(errno);
            EXPECT_EQ(mode_of(target), c.expected);
        }
    }
}

TEST_F(AtomicFileTest, StaleTemporariesAreNeverReusedAndRemovedByTheNextSave) {
    const std::string store = qelmtls::DATASTORE_PATH;
    const std::string directory = qelmtls::DATASTORE_DIR;
    scratch::write_store("{}");
    // Left by writers killed mid-write, of this version and of earlier ones; another user still
    // holds open the one in the first slot this writer finds free (0 to 2 are taken below).
    const std::vector<std::string> stale = {directory + ".datastore.json.3.tmp",
                                            QELM::AtomicTempPath(store),
                                            directory + ".datastore.json.6.tmp"};
    // The stale files belong to the other user and are open to everyone. A writer that reused one
    // would put the store's text into a file that this user can still change.
    for (const std::string& path : stale) {
        write_with_mode(path, "stale", 0666);
        ASSERT_EQ(chown(path.c_str(), otheruser::uid(), otheruser::gid()), 0);
    }
    // This descriptor keeps the file's content reachable after its name is removed, which lets the
    // test see whether anyone wrote into it. It holds no lock, so it does not make the file look
    // in use.
    const int held = open(stale[0].c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A live writer's temporary, and things that are no temporaries at all.
    const std::string live = directory + ".datastore.json.0.tmp";
    scratch::write_file(live, "being written");
    const int live_fd = open(live.c_str(), O_RDONLY | O_CLOEXEC);
    // The lock is what sets this temporary apart from the stale ones: it must survive the save.
    // flock locks belong to the open file, so a second open of it conflicts even within this
    // process.
    ASSERT_EQ(flock(live_fd, LOCK_EX), 0);
    const std::string planted_dir = directory + ".datastore.json.1.tmp";
    const std::string planted_fifo = directory + ".datastore.json.2.tmp";
    const std::string planted_link = directory + ".datastore.json.4.tmp";
    const std::string other_file = directory + ".other.json.tmp";
    // A directory, a fifo and a link carry names of the temporaries' pattern without being regular
    // files, and the last file belongs to another target's name. The save must neither use nor
    // remove them.
    scratch::make_dirs(planted_dir);
    ASSERT_EQ(mkfifo(planted_fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("datastore.json", planted_link.c_str()), 0);
    scratch::write_file(other_file, "another file's");

    ASSERT_TRUE(save_store(store));

    EXPECT_EQ(scratch::read_store(), "1\n");
    for (const std::string& path : stale) EXPECT_FALSE(scratch::exists(path)) << path;
    char seen[16] = {};
    // Reads through the descriptor opened before the save. Five bytes of "stale" show that the
    // file was unlinked untouched; truncating it would give 0 bytes, and reusing it would give
    // "1\n". The buffer is zeroed and one byte is held back, so the text is terminated.
    EXPECT_EQ(pread(held, seen, sizeof seen - 1, 0), 5);
    EXPECT_STREQ(seen, "stale");
    close(held);
    EXPECT_EQ(scratch::read_file(live), "being written");
    close(live_fd);
    EXPECT_TRUE(scratch::exists(planted_dir));
    EXPECT_TRUE(scratch::exists(planted_fifo));
    EXPECT_EQ(scratch::link_target(planted_link), "datastore.json");
    EXPECT_EQ(scratch::read_file(other_file), "another file's");
}

TEST_F(AtomicFileTest, LinkIsFollowedOnlyWhereNoOtherUserDecidesItsTarget) {
    const std::string path = in_root("written");
    const std::string victim = in_root("victim");
    const std::string trusted = in_root("trusted");
    const std::string everyones = in_root("everyones");
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture the test's local paths and call
        // in_root again.
        void (*arrange)();
        std::string written;  // the file that gets the text, "" when the write is refused
    };
    const Case cases[] = {
        {"into a directory root keeps to itself",
         [] { scratch::make_link(in_root("trusted/file"), in_root("written")); },
         in_root("trusted/file")},
        {"into a directory the other user owns",
         [] { scratch::make_link(otheruser::owned_directory() + "/file", in_root("written")); },
         ""},
        {"through the other user's link to root's file",
         [] {
             // The chain is written, then hop in the other user's directory, then victim. Its end
             // belongs to root, but the other user can change the middle link at any time, so the
             // write must be refused.
             scratch::make_link(in_root("victim"), otheruser::owned_directory() + "/hop");
             scratch::make_link(otheruser::owned_directory() + "/hop", in_root("written"));
         },
         ""},
        {"through the other user's link to root's directory",
         [] {
             // Here the other user's link is a directory within the path and not its last part:
             // dir/file leads to trusted/file. Looking at the final name alone would miss it.
             scratch::make_link(in_root("trusted"), otheruser::owned_directory() + "/dir");
             scratch::make_link(otheruser::owned_directory() + "/dir/file", in_root("written"));
         },
         ""},
        {"into a directory everyone may write",
         [] { scratch::make_link(in_root("everyones/file"), in_root("written")); }, ""},
        // Written in place of the link, where the library writes anyway.
        {"to nothing",
         [] { scratch::make_link(in_root("nowhere/file"), in_root("written")); },
         in_root("written")},
    };
    // A separate lambda, so that a failed ASSERT returns from this case only and the remaining
    // cases still run.
    const auto check = [&](const Case& c) {
        SCOPED_TRACE(c.name);
        // Everything is rebuilt for each case, since a file left holding "after" by one case would
        // break the next one's expectation of "before".
        scratch::reset();
        scratch::make_dirs(trusted);
        scratch::make_dirs(everyones);
        // The sticky bit stops users from removing each other's files, but everyone can still add
        // entries, so this directory counts as one where others decide.
        chmod(everyones.c_str(), 01777);
        scratch::write_file(trusted + "/file", "before");
        scratch::write_file(everyones + "/file", "before");
        scratch::write_file(otheruser::owned_directory() + "/file", "before");
        scratch::write_file(victim, "before");
        c.arrange();
        ASSERT_TRUE(scratch::is_symlink(path));

        const bool written = QELM::WriteFileAtomic(path, "after", QELM::FileMode{0644, false});
        // Saved at once, because the checks that follow make calls of their own that may change
        // errno.
        const int error = errno;

        EXPECT_EQ(written, !c.written.empty());
        // Demands EPERM of a refused write. After a successful one errno has no meaning, so the
        // value is compared with itself and passes.
        EXPECT_EQ(error, written ? error : EPERM);
        // Looks at every possible target, not just the named one. For a refused case written is
        // "", which equals none of them, so all must still hold "before".
        for (const std::string& file : {trusted + "/file", everyones + "/file",
                                        otheruser::owned_directory() + "/file", victim})
            EXPECT_EQ(scratch::read_file(file), file == c.written ? "after" : "before") << file;
        // The link must still be a link unless the text was written in its place, as happens when
        // it points to nothing.
        EXPECT_EQ(scratch::is_symlink(path), c.written != path);
        if (c.written == path) {
            EXPECT_EQ(scratch::read_file(path), "after");
        }
    };
    for (const Case& c : cases) check(c);
}

// The attack as a service user would make it: the administrator linked the service's rendered
// file into the service's own directory, and the service points it at a file of root's.
TEST_F(AtomicFileTest, RenderDoesNotFollowALinkTheServiceUserRedirected) {
    QELMTLS_NEEDS_OTHER_USER();
    const std::string template_path = in_root("web.mustache");
    const std::string rendered = scratch::rendered_path("web");
    const std::string victim = in_root("victim");
    scratch::write_file(template_path, "ssl on;\n");
    scratch::write_file(victim, "root's own\n");
    scratch::write_store(R"({"default-level": 1, "services": {"web": {"display-name": "W"}}})");
    scratch::write_file(scratch::descriptor_path("web"),
                        R"({"service": "web", "display-name": "W", "mustache-path": ")" +
                            template_path + R"("})");
    otheruser::link_into_owned_directory(rendered);
    const std::string owned = otheruser::owned_directory() + "/web.conf";

    // The other user needs no right over root's files for this: it owns the directory, so it can
    // swap its own file for a link to victim.
    EXPECT_EQ(otheruser::run_as_nobody([&] {
                  return unlink(owned.c_str()) == 0 && symlink(victim.c_str(), owned.c_str()) == 0
                             ? 0
                             : 1;
              }),
              0);
    // Rendering returns 0 although this file is refused; the failure is visible only in the log
    // line checked at the end.
    EXPECT_EQ(qelmtls::APIProvider().render_service_template(), 0);

    EXPECT_EQ(scratch::read_file(victim), "root's own\n");
    // The redirected link is still in place, so it was neither followed nor replaced.
    EXPECT_EQ(scratch::link_target(owned), victim);
    EXPECT_TRUE(testlog::exactly(testlog::lines(),
                                   {testlog::api("Failed to update " + rendered)}));
}

// The limit is inclusive: MAX_FILE_SIZE + 1 bytes are refused with EFBIG and leave the old text
// alone, while exactly MAX_FILE_SIZE bytes are written and can be read again.
TEST_F(AtomicFileTest, TextThatCouldNotBeReadBackIsNotWritten) {
    const std::string path = in_root("big");
    scratch::write_file(path, "before");
    EXPECT_FALSE(QELM::WriteFileAtomic(path, std::string(QELM::MAX_FILE_SIZE + 1, 'x'),
                                       QELM::FileMode{0644, false}));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(scratch::read_file(path), "before");
    EXPECT_TRUE(QELM::WriteFileAtomic(path, std::string(QELM::MAX_FILE_SIZE, 'x'),
                                      QELM::FileMode{0644, false}));
    std::string back;
    // Reading with the library's own reader ties the two limits together: a writer that accepted
    // more than the reader does would leave a file nobody can load.
    EXPECT_TRUE(QELM::ReadFileText(path, back));
    EXPECT_EQ(back.size(), QELM::MAX_FILE_SIZE);
}

}  // namespace
