// Rendering every joined service's template into its configuration file for its level.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/api_provider.hpp>
#include <qelmtls/paths.hpp>

#include "support/scratch_root.hpp"
#include "support/test_log.hpp"

namespace {

using testlog::api;
using testlog::store;

// The tests read template and expected texts from the source data directory, not from the scratch
// tree, so a reset between cases leaves them alone.
std::string render_data(const std::string& name) {
    return std::string(QELMTLS_TEST_DATA_DIR) + "/render/" + name;
}

// The template and what it renders to for each level key.
const std::string TEMPLATE = render_data("service.mustache");
std::string golden(const char* file_name) { return scratch::read_file(render_data(file_name)); }

// Put into the output file before rendering. Finding it afterwards shows that the file was not
// touched, which a missing file could not tell apart from one that was removed.
const char PREVIOUS[] = "# rendered earlier\n";

// A descriptor as joining writes it, naming the test template.
void write_descriptor(const std::string& service) {
    scratch::write_file(scratch::descriptor_path(service),
                        R"({"service": ")" + service +
                            R"(", "display-name": "S", "mustache-path": ")" + TEMPLATE + R"("})");
}

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. With "/x" for "@T@", "@T@.gone" becomes "/x.gone" and the search resumes at
// position 2. The searched text must not be empty, as it would be found at every step and the loop
// would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

int render() { return qelmtls::APIProvider().render_service_template(); }

using RenderTest = ScratchTest;

struct LevelCase {
    const char* name;
    int default_level;
    const char* level_member;  // the entry's "current-level" member, or "" for none
    const char* golden;        // nullptr: not rendered, the earlier file stays
};

// The comma is added only together with a member. Default 1 and a level of 3 give
// {"default-level": 1, "services": {"web": {"display-name": "W", "current-level": 3}}}, and an
// empty member leaves just the display name.
std::string store_with_web(const LevelCase& c) {
    const std::string member = c.level_member;
    return R"({"default-level": )" + std::to_string(c.default_level) +
           R"(, "services": {"web": {"display-name": "W")" + (member.empty() ? "" : ", " + member) +
           "}}}";
}

TEST_F(RenderTest, RendersTheTemplateForTheEffectiveLevel) {
    // Levels 1, 2 and 3 are paired with a different default, so using the wrong one would show.
    // Level 0 or no level takes the default. A level without a policy of its own, such as 7, gives
    // the intermediate text and not that of the default 1, and so does 0 when the default is 0
    // too. A negative level is an error, whether it is the service's own or the default.
    const LevelCase cases[] = {
        {"level 1", 2, R"("current-level": 1)", "modern.conf"},
        {"level 2", 1, R"("current-level": 2)", "intermediate.conf"},
        {"level 3", 1, R"("current-level": 3)", "old.conf"},
        {"level 0 follows default 1", 1, R"("current-level": 0)", "modern.conf"},
        {"no level follows default 3", 3, "", "old.conf"},
        {"level 7", 1, R"("current-level": 7)", "intermediate.conf"},
        {"level 0 and default 0", 0, R"("current-level": 0)", "intermediate.conf"},
        {"level -1", 1, R"("current-level": -1)", nullptr},
        {"default -2 followed", -2, "", nullptr},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch::reset();
        testlog::clear();
        scratch::write_store(store_with_web(c));
        write_descriptor("web");
        scratch::write_file(scratch::rendered_path("web"), PREVIOUS);

        // A service whose level cannot be determined does not fail the run; its log line and the
        // untouched file are the only signs.
        EXPECT_EQ(render(), 0);

        EXPECT_EQ(scratch::read_file(scratch::rendered_path("web")),
                  c.golden != nullptr ? golden(c.golden) : PREVIOUS);
        std::vector<testlog::Expected> lines;
        if (c.golden == nullptr) lines.push_back(api("Get service level failed."));
        EXPECT_TRUE(testlog::exactly(testlog::lines(), lines));
    }
}

struct DescriptorCase {
    const char* name;
    const char* descriptor;  // nullptr: no descriptor file; @T@ stands for the template path
    bool rendered;           // else the earlier file stays
    // The full text of the one line expected, which names the descriptor where reading it failed
    // and the output file where rendering did.
    std::string line;        // "" for none
};

// "web" is the case; "zz", rendered after it, shows that the others are still handled.
TEST_F(RenderTest, DescriptorDecidesWhetherAndWhatIsRendered) {
    const std::string descriptor = scratch::descriptor_path("web");
    const std::string output = scratch::rendered_path("web");
    // A descriptor without mustache-path is skipped silently, as the service has nothing to
    // render. A path of another type is refused as invalid. Null and the empty string pass that
    // check and fail later, when the output is to be updated, just as a missing template or a
    // directory does.
    const DescriptorCase cases[] = {
        {"no descriptor file", nullptr, false,
         "Read service descriptor failed. [2][No such file or directory] " + descriptor},
        {"descriptor not JSON", R"({"mustache-path": "@T@")", false,
         "Read service descriptor failed. [74][Bad message] " + descriptor},
        {"no mustache-path", R"({"service": "web", "display-name": "W"})", false, ""},
        {"not an object", R"([{"service": "web", "mustache-path": "@T@"}])", false,
         "Service descriptor is not a JSON object. " + descriptor},
        {"mustache-path a number", R"({"service": "web", "mustache-path": 7})", false,
         "Invalid mustache-path in service descriptor. " + descriptor},
        {"mustache-path an object", R"({"service": "web", "mustache-path": {"p": "@T@"}})", false,
         "Invalid mustache-path in service descriptor. " + descriptor},
        {"mustache-path null", R"({"service": "web", "mustache-path": null})", false,
         "Failed to update " + output},
        {"mustache-path empty", R"({"service": "web", "mustache-path": ""})", false,
         "Failed to update " + output},
        {"template missing", R"({"service": "web", "mustache-path": "@T@.gone"})", false,
         "Failed to update " + output},
        {"template a directory", R"({"service": "web", "mustache-path": "/"})", false,
         "Failed to update " + output},
        {"service value names another", R"({"service": "other", "mustache-path": "@T@"})", true,
         ""},
    };
    for (const DescriptorCase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch::reset();
        testlog::clear();
        // "web" has no level and takes the default 1, while "zz" has level 2, so the two outputs
        // differ and cannot be mistaken for each other.
        scratch::write_store(R"({"default-level": 1, "services": {
            "zz": {"display-name": "Z", "current-level": 2}, "web": {"display-name": "W"}}})");
        if (c.descriptor != nullptr)
            scratch::write_file(descriptor, replaced(c.descriptor, "@T@", TEMPLATE));
        write_descriptor("zz");
        scratch::write_file(output, PREVIOUS);

        EXPECT_EQ(render(), 0);

        EXPECT_EQ(scratch::read_file(output), c.rendered ? golden("modern.conf") : PREVIOUS);
        // The output is named after the entry in the store, not after the "service" value in the
        // descriptor, so the case that says "other" still writes the file of "web".
        EXPECT_FALSE(scratch::exists(scratch::rendered_path("other")));
        // Holds in every case, so a fault in one descriptor does not stop the services after it.
        EXPECT_EQ(scratch::read_file(scratch::rendered_path("zz")), golden("intermediate.conf"));
        std::vector<testlog::Expected> lines;
        if (!c.line.empty()) lines.push_back(api(c.line));
        EXPECT_TRUE(testlog::exactly(testlog::lines(), lines));
    }
}

// No descriptor is written, so each service leaves one line and the log shows the order. "Mail"
// comes first because capital letters have lower byte values than small ones.
TEST_F(RenderTest, ServicesAreHandledInAscendingByteOrderOfTheirNames) {
    scratch::write_store(R"({"default-level": 1, "services": {
        "zeta": {"display-name": "Z"}, "beta": {"display-name": "b"},
        "Mail": {"display-name": "M"}, "alpha": {"display-name": "a"}}})");

    EXPECT_EQ(render(), 0);

    std::vector<testlog::Expected> lines;
    for (const char* name : {"Mail", "alpha", "beta", "zeta"})
        lines.push_back(api("Read service descriptor failed. [2][No such file or directory] " +
                            scratch::descriptor_path(name)));
    EXPECT_TRUE(testlog::exactly(testlog::lines(), lines));
}

// The store may have been edited by hand: a name that is no file name would read and write files
// outside the services and config directories, a NUL would cut the path short, and the empty name
// would take the hidden ".conf" files for a service's, a name no other operation admits.
TEST_F(RenderTest, StoreNameThatIsNoFileNameIsNotRendered) {
    scratch::write_store(R"({"default-level": 1, "services": {"": {"display-name": "E"},
        "up/web": {"display-name": "U"}, "web": {"display-name": "W"},
        "x\u0000y": {"display-name": "X"}}})");
    // Both directories exist, so reading and writing "up/web" would work if it were tried. Only
    // the check of the name can keep the file from appearing.
    scratch::make_dirs(std::string(qelmtls::SERVICES_DIR) + "up");
    scratch::make_dirs(std::string(qelmtls::CONFIG_DIR) + "up");
    write_descriptor("");
    write_descriptor("up/web");
    write_descriptor("web");
    // This is the file a path for "x\0y" would open if it were cut at the NUL, before the ".conf".
    // It is a complete descriptor, so a missing check would produce the output "x" looked for
    // below.
    scratch::write_file(std::string(qelmtls::SERVICES_DIR) + "x",
                        R"({"service": "x", "mustache-path": ")" + TEMPLATE + R"("})");

    std::vector<qelmtls::RenderOutcome> outcomes;
    EXPECT_EQ(qelmtls::APIProvider().render_service_templates(outcomes), 0);

    EXPECT_FALSE(scratch::exists(scratch::rendered_path("")));
    EXPECT_FALSE(scratch::exists(scratch::rendered_path("up/web")));
    EXPECT_FALSE(scratch::exists(std::string(qelmtls::CONFIG_DIR) + "x"));
    EXPECT_EQ(scratch::read_file(scratch::rendered_path("web")), golden("modern.conf"));
    // Skipped services get an outcome as well, so there is one for each of the four entries.
    ASSERT_EQ(outcomes.size(), 4u);
    // The outcomes follow the order of the names: the empty one, "up/web", "web" and the one with
    // the NUL. Index 2 is therefore the one that is rendered.
    for (std::size_t i : {0, 1, 3}) {
        SCOPED_TRACE(outcomes[i].service);
        EXPECT_EQ(outcomes[i].status, qelmtls::RenderStatus::skipped);
        EXPECT_EQ(outcomes[i].reason, qelmtls::RenderReason::unsafe_name);
    }
    // The NUL is logged as a backslash and a 0, so the name can neither cut the line short nor put
    // a raw NUL into it.
    EXPECT_TRUE(testlog::exactly(testlog::lines(),
                                 {api("Invalid service name, not rendered. "),
                                  api("Invalid service name, not rendered. up/web"),
                                  api("Invalid service name, not rendered. x\\0y")}));
}

TEST_F(RenderTest, StoreWithoutServicesRendersNothing) {
    const std::string store_path = qelmtls::DATASTORE_PATH;
    struct Case {
        const char* name;
        const char* store;  // nullptr: no data store file
        std::vector<testlog::Expected> lines;
    };
    const Case cases[] = {
        {"data store missing", nullptr,
         {store("Load json data failed. [No such file or directory] " + store_path)}},
        {"no services", R"({"default-level": 1, "services": {}})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch::reset();
        testlog::clear();
        if (c.store != nullptr) scratch::write_store(c.store);
        // The descriptor and its template are in place, so only the store can be the reason that
        // nothing is rendered.
        write_descriptor("web");

        // Even a missing store gives 0 here, while regeneration returns -1 for it. A caller cannot
        // tell from the result whether there was a store.
        EXPECT_EQ(render(), 0);

        EXPECT_FALSE(scratch::exists(scratch::rendered_path("web")));
        EXPECT_TRUE(testlog::exactly(testlog::lines(), c.lines));
    }
}

// One service's template that reads what it must not, or never ends, fails that service alone.
TEST_F(RenderTest, PartialOverBudgetOrLinkedFailsOnlyItsService) {
    const std::string dir = std::string(qelmtls::PATH_PREFIX) + "/templates";
    const struct {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture anything and get the directory
        // as an argument.
        void (*arrange)(const std::string& dir);
    } cases[] = {
        {"41 partials that each include the next twice",
         [](const std::string& dir) {
             // Each file holds only two short tags, but the text doubles at every step. p_0 would
             // contain p_40 2^40 times, and with 20 characters each that is about 22 terabytes, so
             // rendering has to give up on a limit and not on running out of memory.
             for (int i = 0; i < 40; ++i) {
                 const std::string next = "{{>p_" + std::to_string(i + 1) + "}}";
                 scratch::write_file(dir + "/p_" + std::to_string(i), next + next);
             }
             // The last partial includes nothing, so the chain does end; the case is about size
             // and not about a loop.
             scratch::write_file(dir + "/p_40", std::string(20, 'x'));
         }},
        {"a partial linked to a file of root's",
         [](const std::string& dir) {
             // The target exists and holds plain text, so the partial would render if the link
             // were followed. The failure is thus due to the link and not to a missing file.
             scratch::write_file(dir + "/secret", "root's secret");
             scratch::make_link("secret", (dir + "/p_0"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch::reset();
        testlog::clear();
        // Has to come after the reset, which empties the scratch tree, and before arrange writes
        // its files there.
        scratch::make_dirs(dir);
        // The template consists of the partial alone, so whatever goes wrong comes from p_0 or
        // from what it includes.
        scratch::write_file(dir + "/bad.mustache", "{{>p_0}}");
        c.arrange(dir);
        // "bad" is handled before "web", so the output of "web" shows that the run went on after
        // the failure.
        scratch::write_store(R"({"default-level": 1, "services": {
            "bad": {"display-name": "B"}, "web": {"display-name": "W"}}})");
        // Written out here because write_descriptor names the shared test template, and this
        // service needs the one in the scratch tree.
        scratch::write_file(scratch::descriptor_path("bad"),
                            R"({"service": "bad", "display-name": "B", "mustache-path": ")" + dir +
                                R"(/bad.mustache"})");
        write_descriptor("web");

        EXPECT_EQ(render(), 0);

        // There was no earlier output, so this also shows that a failed rendering leaves no
        // half-written file behind.
        EXPECT_FALSE(scratch::exists(scratch::rendered_path("bad")));
        EXPECT_EQ(scratch::read_file(scratch::rendered_path("web")), golden("modern.conf"));
        EXPECT_TRUE(testlog::exactly(testlog::lines(),
                                       {api("Failed to update " + scratch::rendered_path("bad"))}));
    }
}

}  // namespace
