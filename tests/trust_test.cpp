// What root reads and runs on someone else's word: templates, partials, reloaders and the config a
// join reads, each refused when another user could change it or a directory on its path, and only
// regular files ever opened for reading. The other user is a child that has become nobody.
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/qelmtls.hpp>

#include "atomic_file.hpp"
#include "mustache_render.hpp"
#include "support/child_process.hpp"
#include "support/file_tree.hpp"
#include "support/json_text.hpp"
#include "support/other_user.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"
#include "support/tool_runner.hpp"

namespace {

using testlog::api;

// Kept as a std::string so that paths below can be built with +.
const std::string PREFIX = qelmtls::PATH_PREFIX;
// Put in a service's output file before a run. A refused template must leave exactly these bytes
// there.
const char PREVIOUS[] = "# rendered earlier\n";
// Renders to the word and a newline when the mozilla_intermediate section is on, as it is under
// the stores here with default-level 2. The exact output therefore shows that the template was
// read and its section chosen.
const char TEMPLATE[] = "{{#mozilla_intermediate}}intermediate{{/mozilla_intermediate}}\n";

std::string nobody_uid() { return std::to_string(otheruser::uid()); }

// The mode is set by chmod after the write because a mode given at creation is cut by the umask:
// 0666 under umask 022 would come out as 0644, and the case would test nothing.
void write_with_mode(const std::string& path, const std::string& text, mode_t mode) {
    scratch::write_file(path, text);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// lchown changes a symbolic link itself and not its target, so links can be handed over as well as
// files and directories. The function returns void because ASSERT_EQ needs that.
void give_to_nobody(const std::string& path) {
    ASSERT_EQ(lchown(path.c_str(), otheruser::uid(), otheruser::gid()), 0) << path;
}

// Masks off the file type bits, leaving permissions plus setuid, setgid and sticky. A failed stat
// gives 0, which equals no mode the tests expect, so a missing output shows up as a mismatch.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A joined service "name" whose descriptor names template_path.
void join_service(const std::string& name, const std::string& template_path) {
    // The JSON is pasted together without escaping, so name and template_path must hold no quotes
    // or backslashes.
    scratch::write_file(scratch::descriptor_path(name),
                        R"({"service": ")" + name + R"(", "display-name": "S", "mustache-path": ")" +
                            template_path + R"("})");
}

void write_store(const std::vector<std::string>& services) {
    // The separator goes before each entry except the first: mail and web give "mail": {...},
    // "web": {...}, and an empty list gives an empty services object.
    std::string entries;
    for (const std::string& name : services)
        entries += (entries.empty() ? "" : ", ") + std::string("\"") + name + R"(": {"display-name": "S"})";
    scratch::write_store(R"({"default-level": 2, "services": {)" + entries + "}}");
}

// A child that has become nobody and repeats step until it is stopped, at most for a few seconds:
// the race it runs against the parent is bounded either way.
class Attacker {
public:
    // The step runs in a separate process, so it shares the file system with the test but not its
    // variables: whatever it changes in memory stays in the child. Callers capture paths by value.
    explicit Attacker(std::function<void()> step) {
        child_ = child::start([step](int) {
            // The order matters: groups and gid have to go while the process is still root, since
            // setuid gives up the right to change them. The last call must fail, which proves that
            // the child cannot become root again; otherwise it would be racing with root's powers.
            if (setgroups(0, nullptr) != 0 || setgid(otheruser::gid()) != 0 ||
                setuid(otheruser::uid()) != 0 || setuid(0) == 0)
                return 255;
            // The deadline ends the child by itself if the destructor never runs, for example when
            // the test process is killed. The steady clock keeps it independent of changes to the
            // system time.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < end) step();
            return 0;
        });
    }
    ~Attacker() {
        // The pid check is needed because kill treats -1 as every process the caller may signal
        // and 0 as the caller's own process group.
        if (child_.pid > 0) kill(child_.pid, SIGKILL);
        child::finish(child_);
    }
    // A copy would kill and finish the same child twice, and by the second time its pid could
    // belong to another process.
    Attacker(const Attacker&) = delete;
    Attacker& operator=(const Attacker&) = delete;
    // Tells that a child exists, not that it has become nobody: a failed change of identity ends
    // the child with status 255 after this is already true.
    bool started() const { return child_.pid > 0; }

private:
    child::Child child_;
};

// ---------------------------------------------------------------------------------------------
// Templates and partials

using TrustRenderTest = ScratchTest;

// One placement that must be refused. The path place returns and the culprit can differ, because
// the object at fault may be a directory above the template, the target of a link or an included
// partial.
struct PlacedTemplate {
    const char* name;
    // Puts web's template (and what it includes) somewhere; returns the template's path, and in
    // culprit the file or directory the refusal must name.
    std::function<std::string(std::string& culprit)> place;
    const char* why;  // the log's words: "is owned by another user" or "may be written ..."
    bool nobody_owns;  // the culprit's owner is nobody (else root)
};

// The test process writes as root, so whatever a case does not give away belongs to root. Each
// case departs from the rule at one point, which makes the expected culprit unambiguous.
const PlacedTemplate UNTRUSTED_TEMPLATES[] = {
    {"in a directory nobody owns",
     [](std::string& culprit) {
         // The template itself is root's. The directory's owner counts all the same, because he
         // could rename the file away and put his own in its place.
         culprit = otheruser::owned_directory();
         scratch::write_file(culprit + "/web.mustache", TEMPLATE);
         return culprit + "/web.mustache";
     },
     "is owned by another user", true},
    {"below a directory nobody owns",
     [](std::string& culprit) {
         culprit = otheruser::owned_directory();
         // Both this directory and the template are root's, so the refusal has to come from a
         // check further up the path, and it names the upper directory.
         scratch::make_dirs(culprit + "/templates");
         scratch::write_file(culprit + "/templates/web.mustache", TEMPLATE);
         return culprit + "/templates/web.mustache";
     },
     "is owned by another user", true},
    {"owned by nobody",
     [](std::string& culprit) {
         culprit = PREFIX + "/web.mustache";
         scratch::write_file(culprit, TEMPLATE);
         give_to_nobody(culprit);
         return culprit;
     },
     "is owned by another user", true},
    {"that everyone may write",
     [](std::string& culprit) {
         culprit = PREFIX + "/web.mustache";
         write_with_mode(culprit, TEMPLATE, 0666);
         return culprit;
     },
     "may be written by its group or by others", false},
    {"in a directory its group may write",
     [](std::string& culprit) {
         culprit = PREFIX + "/shared";
         scratch::make_dirs(culprit);
         // Set explicitly, as the umask could have removed the group's write bit when the
         // directory was made.
         chmod(culprit.c_str(), 0775);
         scratch::write_file(culprit + "/web.mustache", TEMPLATE);
         return culprit + "/web.mustache";
     },
     "may be written by its group or by others", false},
    {"a link of root's into a directory nobody owns",
     [](std::string& culprit) {
         culprit = otheruser::owned_directory();
         scratch::write_file(culprit + "/real.mustache", TEMPLATE);
         // The link and the directory holding it are root's; what fails is the directory the link
         // leads to. Checking the path as written would not be enough.
         scratch::make_link(culprit + "/real.mustache", PREFIX + "/web.mustache");
         return PREFIX + "/web.mustache";
     },
     "is owned by another user", true},
    {"including a partial nobody owns",
     [](std::string& culprit) {
         // The template passes the check by itself. The partial is looked up beside it under its
         // bare name, and its refusal fails the whole rendering.
         scratch::write_file(PREFIX + "/web.mustache", "{{>part}}");
         culprit = PREFIX + "/part";
         scratch::write_file(culprit, TEMPLATE);
         give_to_nobody(culprit);
         return PREFIX + "/web.mustache";
     },
     "is owned by another user", true},
    {"in a sticky directory, a template nobody owns",
     [](std::string& culprit) {
         const std::string sticky = PREFIX + "/sticky";
         scratch::make_dirs(sticky);
         // A sticky directory lets everyone add files, so its mode alone is no ground for refusal
         // if root owns it. The file's own owner decides, and the culprit is the template.
         chmod(sticky.c_str(), 01777);
         culprit = sticky + "/web.mustache";
         scratch::write_file(culprit, TEMPLATE);
         give_to_nobody(culprit);
         return culprit;
     },
     "is owned by another user", true},
};

TEST_F(TrustRenderTest, UntrustedTemplateFailsOnlyItsServiceAndIsNamed) {
    for (const PlacedTemplate& c : UNTRUSTED_TEMPLATES) {
        SCOPED_TRACE(c.name);
        // Several cases use the same path PREFIX/web.mustache, so each round needs a fresh tree
        // and an empty log.
        scratch::reset();
        testlog::clear();
        std::string culprit;
        const std::string web_template = c.place(culprit);
        const std::string mail_template = PREFIX + "/mail.mustache";
        // A sound second service shows that the refusal stays with web and does not stop the run.
        scratch::write_file(mail_template, TEMPLATE);
        join_service("mail", mail_template);
        join_service("web", web_template);
        write_store({"mail", "web"});
        scratch::write_file(scratch::rendered_path("web"), PREVIOUS);

        std::vector<qelmtls::RenderOutcome> outcomes;
        // The call returns 0 although web fails; the failure is reported in its outcome.
        ASSERT_EQ(qelmtls::APIProvider().render_service_templates(outcomes), 0);

        // The outcomes are read by position: mail is 0 and web is 1, the order in which the store
        // lists them.
        ASSERT_EQ(outcomes.size(), 2u);
        EXPECT_EQ(outcomes[0].status, qelmtls::RenderStatus::rendered);
        EXPECT_EQ(scratch::read_file(scratch::rendered_path("mail")), "intermediate\n");
        EXPECT_EQ(outcomes[1].status, qelmtls::RenderStatus::failed);
        EXPECT_EQ(outcomes[1].reason, qelmtls::RenderReason::untrusted);
        EXPECT_EQ(outcomes[1].error, EPERM);
        EXPECT_EQ(scratch::read_file(scratch::rendered_path("web")), PREVIOUS);
        // Taken from the outcome because the file refused may be a partial and not the template.
        // The check below thus ties the log line to the outcome.
        const std::string file = outcomes[1].file;
        EXPECT_TRUE(testlog::exactly(
            testlog::lines(),
            {api("Template not trusted, not read: " + culprit + " " + c.why + ", owner uid " +
                 (c.nobody_owns ? nobody_uid() : "0") + ". " + file),
             api("Failed to update " + scratch::rendered_path("web"))}))
            << testlog::dump();
    }
}

// The sticky exception: /tmp-like directories hold root's own files safely.
TEST_F(TrustRenderTest, RootsTemplateInARootOwnedStickyDirectoryRenders) {
    const std::string sticky = PREFIX + "/sticky";
    scratch::make_dirs(sticky);
    // With the sticky bit, a file may be renamed or removed only by its owner, the directory's
    // owner or root. Others can add files here but cannot replace this one.
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    scratch::write_file(sticky + "/web.mustache", TEMPLATE);
    join_service("web", sticky + "/web.mustache");
    write_store({"web"});

    EXPECT_EQ(qelmtls::APIProvider().render_service_template(), 0);
    EXPECT_EQ(scratch::read_file(scratch::rendered_path("web")), "intermediate\n");
    EXPECT_TRUE(testlog::exactly(testlog::lines(), {})) << testlog::dump();
}

// The output is readable by no more users than any file read for it.
TEST_F(TrustRenderTest, OutputModeIsTheIntersectionOfTheTemplateAndItsPartials) {
    struct Case {
        mode_t template_mode, partial_mode, expected;
    };
    // The third case tells an intersection from a copy of either mode: 0640 & 0604 is 0600, which
    // neither file has. The last expects 0644 where the round before left a 0600 output, so an old
    // output's mode must not carry over.
    for (const Case& c : {Case{0644, 0600, 0600}, Case{0644, 0640, 0640}, Case{0640, 0604, 0600},
                          Case{0644, 0644, 0644}}) {
        // to_string prints the modes in decimal, so 0644 shows up in a failure as 420.
        SCOPED_TRACE(std::to_string(c.template_mode) + " " + std::to_string(c.partial_mode));
        const std::string output = PREFIX + "/out.conf";
        write_with_mode(PREFIX + "/t.mustache", "a {{>secret}} b\n", c.template_mode);
        write_with_mode(PREFIX + "/secret", "key", c.partial_mode);
        std::vector<Json::Value> context{Json::Value(Json::objectValue)};
        ASSERT_TRUE(QELM::RenderMustacheToFile(PREFIX + "/t.mustache", context, output));
        EXPECT_EQ(scratch::read_file(output), "a key b\n");
        EXPECT_EQ(mode_of(output), c.expected);
    }
}

// A user who owns a directory above the template swaps it for a link to a directory only root
// may read, which holds a file of the partial's name. Every rendering is refused, none copies the
// secret, and each ends.
TEST_F(TrustRenderTest, DirectorySwappedWhileRenderingNeverLeaksTheSecret) {
    const std::string owned = otheruser::owned_directory();
    const std::string closed = PREFIX + "/closed";
    scratch::make_dirs(closed);
    ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
    // The names match those in the swapped directory, so a path resolved again after the swap
    // would find a file. The files are 0644, leaving the 0700 directory as the thing that closes
    // them to others.
    write_with_mode(closed + "/web.mustache", "{{>part}}", 0644);
    write_with_mode(closed + "/part", "SECRET\n", 0644);
    scratch::make_dirs(owned + "/t");
    scratch::write_file(owned + "/t/web.mustache", "{{>part}}");
    scratch::write_file(owned + "/t/part", "public\n");
    ASSERT_EQ(symlink(closed.c_str(), (owned + "/closed-link").c_str()), 0);
    // Ownership changes after all is laid out. The child needs to own what it renames, and the
    // link is among the entries handed over.
    for (const std::string& path : {owned + "/t", owned + "/t/web.mustache", owned + "/t/part",
                                    owned + "/closed-link"})
        give_to_nobody(path);
    const std::string output = PREFIX + "/web.conf";

    Attacker attacker([owned] {
        // One turn takes the name t through four states: missing, a link to the closed directory,
        // missing again, and the real directory once more. A rendering may meet any of them, even
        // between opening the template and its partial.
        rename((owned + "/t").c_str(), (owned + "/aside").c_str());
        rename((owned + "/closed-link").c_str(), (owned + "/t").c_str());
        rename((owned + "/t").c_str(), (owned + "/closed-link").c_str());
        rename((owned + "/aside").c_str(), (owned + "/t").c_str());
    });
    ASSERT_TRUE(attacker.started());
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        std::vector<Json::Value> context{Json::Value(Json::objectValue)};
        // Declared inside the loop so that the result of one rendering cannot be counted for the
        // next.
        QELM::RenderFailure failure;
        // Two refusals are valid: untrusted when t exists in either form, and ENOENT when the
        // rendering falls into a gap between two renames.
        if (!QELM::RenderMustacheToFile(owned + "/t/web.mustache", context, output, failure) &&
            (failure.stage == QELM::RenderFailure::Stage::untrusted || failure.error == ENOENT))
            ++refused;
        ASSERT_EQ(scratch::read_file(output).find("SECRET"), std::string::npos) << "render " << i;
    }
    // No rendering may succeed even while t is the real directory, since nobody owns the directory
    // above it.
    EXPECT_EQ(refused, 300);
}

// ---------------------------------------------------------------------------------------------
// Only regular files are opened for reading

// A link flipped between a file and a FIFO while root reads through it: an inotify watch on the
// FIFO counts every open of it.
TEST(RegularFilesOnly, FifoBehindAFlippedLinkIsNeverOpened) {
    scratch::reset();
    const std::string owned = otheruser::owned_directory();
    const std::string fifo = owned + "/fifo", file = owned + "/file", link = owned + "/link";
    // Opening a FIFO to read normally blocks until a writer comes, so one that root opened by
    // mistake could hang it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    scratch::write_file(file, "{}");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    for (const std::string& path : {fifo, file, link}) give_to_nobody(path);
    // Non-blocking, so that the draining loop below ends when the queue is empty instead of
    // waiting for another event.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch follows the FIFO itself, so an open through the link counts too. It is set before
    // the flipping starts, so no open is missed.
    ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);

    int fifo_opens = 0;
    {
        // The inner scope stops the child before the events are counted.
        Attacker attacker([owned] {
            // Each flip replaces the link whole; a flip that fails is tried again on the next turn.
            if (symlink((owned + "/fifo").c_str(), (owned + "/next").c_str()) == 0)
                rename((owned + "/next").c_str(), (owned + "/link").c_str());
            if (symlink((owned + "/file").c_str(), (owned + "/next").c_str()) == 0)
                rename((owned + "/next").c_str(), (owned + "/link").c_str());
        });
        ASSERT_TRUE(attacker.started());
        for (int i = 0; i < 400; ++i) {
            std::string text;
            mode_t mode = 0;
            // Results are ignored, because either outcome is fine depending on where the link
            // points. Both overloads are run, as each has to keep off the FIFO.
            QELM::ReadFileText(link, text);
            QELM::ReadFileText(link, text, QELM::Links::follow, mode);
        }
    }
    char buffer[4096];
    // With the queue empty, read returns -1 and the loop ends. One read may deliver several
    // events, which the inner loop walks through.
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + n;) {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(at);
            if ((event->mask & IN_OPEN) != 0) ++fifo_opens;
            // Events vary in size: len bytes of name follow the fixed header, so the step has to
            // add both.
            at += sizeof(inotify_event) + event->len;
        }
    close(watch);
    EXPECT_EQ(fifo_opens, 0);
}

// ---------------------------------------------------------------------------------------------
// Reloaders

std::string run_log() { return PREFIX + "/runs.log"; }

// The script appends its label to one shared log, which then shows which programs ran, how often
// and in what order.
void write_program(const std::string& path, const std::string& label) {
    scratch::write_script(path, "echo " + label + " >> " + run_log());
}

using TrustReloadTest = ScratchTest;

TEST_F(TrustReloadTest, UntrustedReloaderIsSkippedWithALineAndTheNextRuns) {
    const std::string owned = otheruser::owned_directory();
    // The program is root's but its directory is not; c-reload below is the reverse, nobody's file
    // in root's directory. With b between them, the run must go on after one refusal and still
    // refuse the next.
    write_program(owned + "/a-reload", "a");
    scratch::make_dirs(PREFIX + "/bin");
    write_program(PREFIX + "/bin/b-reload", "b");
    write_program(PREFIX + "/bin/c-reload", "c");
    give_to_nobody(PREFIX + "/bin/c-reload");
    const std::string a = qelmtls::reloader_link_path("a"), b = qelmtls::reloader_link_path("b"),
                      c = qelmtls::reloader_link_path("c");
    scratch::make_link(owned + "/a-reload", a);
    scratch::make_link(PREFIX + "/bin/b-reload", b);
    scratch::make_link(PREFIX + "/bin/c-reload", c);

    std::vector<qelmtls::ReloadOutcome> outcomes;
    // Skipped reloaders do not turn the result into a failure; they are told apart by their
    // status.
    ASSERT_EQ(qelmtls::APIProvider().execute_service_reloaders(outcomes, qelmtls::ReloadOptions()), 0);

    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].status, qelmtls::ReloadStatus::untrusted);
    EXPECT_EQ(outcomes[0].error, EPERM);
    EXPECT_EQ(outcomes[1].status, qelmtls::ReloadStatus::succeeded);
    EXPECT_EQ(outcomes[2].status, qelmtls::ReloadStatus::untrusted);
    EXPECT_EQ(scratch::read_file(run_log()), "b\n");
    // Each line names the object at fault first and ends with the reloader's link, not the program
    // it points to. For a the fault is the directory, for c the program itself.
    EXPECT_TRUE(testlog::exactly(
        testlog::lines(),
        {api("Reloader not trusted, not run: " + owned + " is owned by another user, owner uid " +
             nobody_uid() + ". " + a),
         api("Reloader not trusted, not run: " + PREFIX + "/bin/c-reload is owned by another user, owner uid " +
             nobody_uid() + ". " + c)}))
        << testlog::dump();
}

// ---------------------------------------------------------------------------------------------
// Joining

std::string config_with_reloader(const std::string& reloader) {
    return R"({"services": [{"service": "web", "display-name": "Web", "reloader-path": ")" +
           reloader + R"("}]})";
}

using TrustJoinTest = ScratchTest;

TEST_F(TrustJoinTest, ReloaderThatAnotherUserControlsOrThatIsRelativeIsRefused) {
    const std::string owned = otheruser::owned_directory();
    write_program(owned + "/reload", "web");
    struct Case {
        const char* name;
        std::string reloader;
        std::string line;
    };
    const Case cases[] = {
        {"in a directory nobody owns", owned + "/reload",
         "Reloader not trusted, not joined: " + owned + " is owned by another user, owner uid " +
             nobody_uid() + ". web: " + owned + "/reload"},
        {"relative", "bin/reload", "Relative reloader-path, not joined. web: bin/reload"},
    };
    // Written once for both cases: a refused join must leave the tree unchanged, so the second
    // starts from the same store.
    scratch::write_store(R"({"default-level": 2, "services": {}})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testlog::clear();
        // Taken after the store is written, so the comparison covers everything the join might
        // touch: store, descriptor and link.
        const filetree::Tree before = filetree::take(PREFIX);
        const Json::Value config = jsontext::parse(config_with_reloader(c.reloader));

        // The program in the first case exists, so that refusal is about trust and not about a
        // missing file. A relative path would mean a different program in each working directory.
        EXPECT_EQ(qelmtls::APIProvider().join_framework(config), -1);

        EXPECT_TRUE(filetree::unchanged(before, filetree::take(PREFIX)));
        EXPECT_TRUE(testlog::exactly(testlog::lines(), {api(c.line)})) << testlog::dump();
    }
}

TEST_F(TrustJoinTest, ToolRefusesUntrustedReloadersEvenWithoutTheExistenceChecks) {
    if (!tool::available()) GTEST_SKIP() << "tls-profile is not built";
    const std::string owned = otheruser::owned_directory();
    write_program(owned + "/reload", "web");
    scratch::write_store(R"({"default-level": 2, "services": {}})");
    // The join runs with and without --no-check and expects the same words both times, so the
    // option must not switch off the trust check.
    for (const std::vector<std::string>& options : {std::vector<std::string>{},
                                                    std::vector<std::string>{"--no-check"}}) {
        std::vector<std::string> join{"join"};
        join.insert(join.end(), options.begin(), options.end());
        join.push_back("-");
        tool::Run untrusted = tool::run(join, config_with_reloader(owned + "/reload"));
        EXPECT_EQ(untrusted.status, 1);
        // The tool names both the configured path and the directory at fault, with the uid of its
        // owner.
        EXPECT_EQ(untrusted.err, "tls-profile: services[0] (web): \"reloader-path\" " + owned +
                                     "/reload is not trusted: " + owned + " is owned by uid " +
                                     nobody_uid() + ", neither root nor the caller.\n"
                                     "tls-profile: nothing was joined.\n");
        tool::Run relative = tool::run(join, config_with_reloader("bin/reload"));
        EXPECT_EQ(relative.status, 1);
        EXPECT_EQ(relative.err, "tls-profile: services[0] (web): \"reloader-path\" bin/reload is "
                                "not an absolute path.\ntls-profile: nothing was joined.\n");
    }
    // Checked once after all four runs, as a link left by any of them would still be there.
    EXPECT_FALSE(scratch::exists(qelmtls::reloader_link_path("web")));
}

TEST_F(TrustJoinTest, ToolReadsNoRegistrationConfigThatAnotherUserControls) {
    if (!tool::available()) GTEST_SKIP() << "tls-profile is not built";
    const std::string owned = otheruser::owned_directory();
    scratch::make_dirs(PREFIX + "/bin");
    // The reloader named in the config is root's and in root's directory, so the config file's own
    // place is the one reason left to refuse.
    write_program(PREFIX + "/bin/reload", "web");
    scratch::write_file(owned + "/web.json", config_with_reloader(PREFIX + "/bin/reload"));
    scratch::write_store(R"({"default-level": 2, "services": {}})");

    tool::Run run = tool::run({"join", owned + "/web.json"});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tls-profile: " + owned + "/web.json is not trusted: " + owned +
                           " is owned by uid " + nobody_uid() + ", neither root nor the caller.\n");
    // No descriptor means that the join stopped before registering the service.
    EXPECT_FALSE(scratch::exists(scratch::descriptor_path("web")));
}

}  // namespace
