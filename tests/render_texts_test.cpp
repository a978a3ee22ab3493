// Rendering every joined service's template into memory: the texts rendering would write, an
// outcome per service with its effective level, the descriptors read, and no file written.
#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/api_provider.hpp>
#include <qelmtls/data_store_provider.hpp>
#include <qelmtls/paths.hpp>

#include "support/file_tree.hpp"
#include "support/scratch_root.hpp"

namespace {

using qelmtls::RenderOutcome;
using qelmtls::RenderReason;
using qelmtls::RenderStatus;

// Spliced unescaped into the descriptors' JSON below, so a quote or backslash in the build's data
// path would break them.
const std::string TEMPLATE = std::string(QELMTLS_TEST_DATA_DIR) + "/render/service.mustache";

// template_member is pasted as raw JSON right after the display-name value, so it must be empty or
// start with a comma: "plain" with "" becomes {"service": "plain", "display-name": "S"}, a valid
// descriptor that names no template.
void write_descriptor(const std::string& service, const std::string& template_member) {
    scratch::write_file(scratch::descriptor_path(service),
                        R"({"service": ")" + service + R"(", "display-name": "S")" +
                            template_member + "}");
}

using RenderTextsTest = ScratchTest;

TEST_F(RenderTextsTest, GivesWhatRenderingWritesAndEveryServicesLevel) {
    // Each service takes a different way through rendering. "web" has everything, "plain" gets a
    // descriptor without a template, "broken" names a template that does not exist, and "lost"
    // gets no descriptor at all. "lost" also has no current-level, so its effective level has to
    // come from default-level.
    scratch::write_store(R"({"default-level": 2, "services": {
        "web": {"display-name": "W", "current-level": 1},
        "plain": {"display-name": "P", "current-level": 3},
        "lost": {"display-name": "L"},
        "broken": {"display-name": "B", "current-level": 3}}})");
    write_descriptor("web", R"(, "mustache-path": ")" + TEMPLATE + R"(")");
    write_descriptor("plain", "");
    write_descriptor("broken", R"(, "mustache-path": "/nonexistent.mustache")");
    // Taken once the store and descriptors are in place, so that a difference found later can only
    // come from the rendering call.
    const filetree::Tree before = filetree::take(qelmtls::PATH_PREFIX);

    // The lists start with a stale element to show that the call replaces their contents:
    // appending would give five entries, and "left over" surviving at index 0 would fail the
    // empty-text check for "broken".
    std::vector<RenderOutcome> outcomes(1);
    std::vector<std::string> texts(1, "left over");
    std::vector<Json::Value> descriptors(1);
    ASSERT_EQ(qelmtls::APIProvider().render_service_texts(outcomes, texts, descriptors), 0);

    EXPECT_TRUE(filetree::unchanged(before, filetree::take(qelmtls::PATH_PREFIX)));
    // The sizes are asserted, not just expected, because the loop below indexes the four-row table
    // and all three lists by the same i.
    ASSERT_EQ(outcomes.size(), 4u);
    ASSERT_EQ(texts.size(), 4u);
    ASSERT_EQ(descriptors.size(), 4u);
    struct Expected {
        const char* service;
        RenderStatus status;
        RenderReason reason;
        int level;
    };
    // Rows stand in name order, which is the order the outcomes come in, not the order the store
    // was written in. The level is reported for skipped and failed services too: "lost" gets the
    // default 2, "broken" its own 3.
    const Expected expected[] = {
        {"broken", RenderStatus::failed, RenderReason::template_missing, 3},
        {"lost", RenderStatus::skipped, RenderReason::descriptor_unreadable, 2},
        {"plain", RenderStatus::skipped, RenderReason::no_template, 3},
        {"web", RenderStatus::rendered, RenderReason::none, 1},
    };
    for (size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(expected[i].service);
        EXPECT_EQ(outcomes[i].service, expected[i].service);
        EXPECT_EQ(outcomes[i].status, expected[i].status);
        EXPECT_EQ(outcomes[i].reason, expected[i].reason);
        EXPECT_EQ(outcomes[i].level, expected[i].level);
        // A descriptor that was read is handed back even when nothing was rendered from it, as for
        // "plain" and "broken"; just the unreadable one is null.
        EXPECT_EQ(descriptors[i].isNull(), std::string(expected[i].service) == "lost");
        if (expected[i].status != RenderStatus::rendered) {
            EXPECT_EQ(texts[i], "");
        }
    }

    // This call does write files, so it has to come after the unchanged-tree check. What it writes
    // for "web", index 3 in name order, is the reference for the text made in memory.
    ASSERT_EQ(qelmtls::APIProvider().render_service_template(), 0);
    EXPECT_EQ(texts[3], scratch::read_file(scratch::rendered_path("web")));
    // Two empty strings would pass the comparison above.
    EXPECT_FALSE(texts[3].empty());
    EXPECT_EQ(descriptors[3]["mustache-path"], TEMPLATE);
}

TEST_F(RenderTextsTest, GivesTheStoredServicesRenderedFrom) {
    scratch::write_store(R"({"default-level": 2, "services": {
        "web": {"display-name": "W", "current-level": 1}, "lost": {"display-name": "L"}}})");
    write_descriptor("web", R"(, "mustache-path": ")" + TEMPLATE + R"(")");
    std::vector<RenderOutcome> outcomes;
    std::vector<std::string> texts;
    std::vector<Json::Value> descriptors;
    Json::Value services;
    ASSERT_EQ(qelmtls::APIProvider().render_service_texts(outcomes, texts, descriptors, services), 0);
    // The fourth argument hands back the stored services, which must equal what a separate read of
    // the store lists.
    EXPECT_EQ(services, qelmtls::DataStoreProvider().list_services());
    ASSERT_EQ(outcomes.size(), 2u);
    // Index 0 is "lost" at the default level and index 1 is "web" at its own.
    EXPECT_EQ(outcomes[0].level, 2);
    EXPECT_EQ(outcomes[1].level, 1);
}

// One service at a time: each visit sees what the lists hold at its index, and the store's services
// while the services are visited.
TEST_F(RenderTextsTest, OneAtATimeGivesWhatTheListsGive) {
    scratch::write_store(R"({"default-level": 2, "services": {
        "web": {"display-name": "W", "current-level": 1}, "lost": {"display-name": "L"}}})");
    write_descriptor("web", R"(, "mustache-path": ")" + TEMPLATE + R"(")");
    std::vector<RenderOutcome> outcomes;
    std::vector<std::string> texts;
    std::vector<Json::Value> descriptors;
    Json::Value services;
    ASSERT_EQ(qelmtls::APIProvider().render_service_texts(outcomes, texts, descriptors, services), 0);
    std::size_t visits = 0;
    Json::Value visited;
    const int result = qelmtls::APIProvider().render_service_texts(
        [&](const Json::Value& stored, RenderOutcome& outcome, std::string& text,
            Json::Value& descriptor) {
            // An ASSERT leaves just the lambda, not the test: a surplus visit fails here before it
            // can index past the lists, and the rendering call goes on.
            ASSERT_LT(visits, outcomes.size());
            EXPECT_EQ(stored, services);
            EXPECT_EQ(outcome.service, outcomes[visits].service);
            EXPECT_EQ(outcome.status, outcomes[visits].status);
            EXPECT_EQ(outcome.level, outcomes[visits].level);
            EXPECT_EQ(text, texts[visits]);
            EXPECT_EQ(descriptor, descriptors[visits]);
            ++visits;
        },
        visited);
    EXPECT_EQ(result, 0);
    // Catches missing visits, which the checks inside the callback cannot notice.
    EXPECT_EQ(visits, 2u);
    EXPECT_EQ(visited, services);
    // Index 1 is "web"; without this, the text comparisons could pass with nothing rendered.
    EXPECT_FALSE(texts[1].empty());
}

// No store is written here. The call still returns 0, and the one-element lists must come back
// empty.
TEST_F(RenderTextsTest, StoreThatCannotBeLoadedGivesNoServices) {
    std::vector<RenderOutcome> outcomes(1);
    std::vector<std::string> texts(1);
    std::vector<Json::Value> descriptors(1);
    EXPECT_EQ(qelmtls::APIProvider().render_service_texts(outcomes, texts, descriptors), 0);
    EXPECT_TRUE(outcomes.empty());
    EXPECT_TRUE(descriptors.empty());
    EXPECT_TRUE(texts.empty());
    // Starts as an empty object, which is not null, so a null afterwards shows that the call reset
    // it.
    Json::Value services(Json::objectValue);
    EXPECT_EQ(qelmtls::APIProvider().render_service_texts(outcomes, texts, descriptors, services), 0);
    EXPECT_TRUE(services.isNull());
}

// More templates than a run keeps: those past the bound are read for each rendering, and every
// service still gets its own template's text.
TEST_F(RenderTextsTest, ManyTemplatesEachRenderTheirOwn) {
    const std::string directory = std::string(qelmtls::PATH_PREFIX) + "/many-templates";
    scratch::make_dirs(directory);
    // Sets the mode explicitly, whatever the umask left: a template in a group-writable directory
    // fails to render, as the shared-template cases below show.
    ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
    Json::Value store;
    store["default-level"] = 2;
    // Counting from 100 keeps the numbers at three digits, so name order is s100 to s179, then
    // t100 to t179. Each template's second use thus comes 80 services after its first.
    const int count = 80;
    for (int i = 0; i < count; ++i) {
        const std::string service = "s" + std::to_string(100 + i);
        const std::string path = directory + "/" + service + ".mustache";
        scratch::write_file(path, service + "\n");
        store["services"][service]["display-name"] = service;
        write_descriptor(service, R"(, "mustache-path": ")" + path + R"(")");
        // Every template named twice, the second time after the run's bound has been reached.
        const std::string again = "t" + std::to_string(100 + i);
        store["services"][again]["display-name"] = again;
        write_descriptor(again, R"(, "mustache-path": ")" + path + R"(")");
    }
    scratch::write_store(store.toStyledString());
    std::vector<RenderOutcome> outcomes;
    std::vector<std::string> texts;
    std::vector<Json::Value> descriptors;
    ASSERT_EQ(qelmtls::APIProvider().render_service_texts(outcomes, texts, descriptors), 0);
    ASSERT_EQ(outcomes.size(), 2u * count);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(outcomes[i].service);
        EXPECT_EQ(outcomes[i].status, RenderStatus::rendered);
        // Dropping the first letter maps both users of a template to its content: "s105" and
        // "t105" must each give "s105" and a newline.
        EXPECT_EQ(texts[i], "s" + outcomes[i].service.substr(1) + "\n");
    }
}

// A template two services share is read once for the run: whatever happens to it between the two
// renderings, the second service's outcome is the one a rendering of that service alone gives
// after it. Its directory is looked at afresh, its partials are read afresh, and a template that
// could not be read is tried again.
struct SharedTemplateCase {
    // Also selects behaviour: the test compares it with the late-template case's wording, so the
    // two strings must change together.
    const char* name;
    // Run once, after the first service's visit and before the second is rendered.
    std::function<void(const std::string& directory)> between;
    RenderStatus second;
};

// Found by GoogleTest through argument-dependent lookup, so a failing case prints its name instead
// of the struct's bytes.
void PrintTo(const SharedTemplateCase& c, std::ostream* out) { *out << c.name; }

const SharedTemplateCase SHARED_TEMPLATE_CASES[] = {
    {"its directory made writable by its group",
     [](const std::string& directory) { ASSERT_EQ(chmod(directory.c_str(), 0775), 0); },
     RenderStatus::failed},
    {"its partial changed",
     [](const std::string& directory) { scratch::write_file(directory + "/part", "changed\n"); },
     RenderStatus::rendered},
    {"its partial made writable by others",
     [](const std::string& directory) {
         ASSERT_EQ(chmod((directory + "/part").c_str(), 0666), 0);
     },
     RenderStatus::failed},
    {"it appears after a failed read",
     [](const std::string& directory) {
         scratch::write_file(directory + "/late.mustache", "late {{>part}}");
     },
     RenderStatus::rendered},
};

class SharedTemplateTest : public ScratchTest,
                           public ::testing::WithParamInterface<SharedTemplateCase> {};

TEST_P(SharedTemplateTest, SecondServiceGetsWhatItsOwnRenderingGives) {
    const std::string directory = std::string(qelmtls::PATH_PREFIX) + "/shared-template";
    scratch::make_dirs(directory);
    ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
    scratch::write_file(directory + "/t.mustache", "head {{>part}}tail\n");
    scratch::write_file(directory + "/part", "first\n");
    // In this case the descriptors name late.mustache, which does not exist until the case's step
    // creates it, so the first service must fail.
    const bool late = std::string(GetParam().name) == "it appears after a failed read";
    const std::string shared = directory + (late ? "/late.mustache" : "/t.mustache");
    // Neither service has a current-level, so both render at level 2 and differ in nothing that
    // affects the text; "a" is visited first.
    scratch::write_store(R"({"default-level": 2, "services": {
        "a": {"display-name": "A"}, "b": {"display-name": "B"}}})");
    write_descriptor("a", R"(, "mustache-path": ")" + shared + R"(")");
    write_descriptor("b", R"(, "mustache-path": ")" + shared + R"(")");

    std::vector<RenderOutcome> outcomes;
    std::vector<std::string> texts;
    Json::Value services;
    ASSERT_EQ(qelmtls::APIProvider().render_service_texts(
                  [&](const Json::Value&, RenderOutcome& outcome, std::string& text, Json::Value&) {
                      outcomes.push_back(outcome);
                      texts.push_back(text);
                      // The size is 1 just during the visit for "a", so the change falls exactly
                      // between the two renderings.
                      if (outcomes.size() == 1) GetParam().between(directory);
                  },
                  services),
              0);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].status, late ? RenderStatus::failed : RenderStatus::rendered);
    std::string alone_text;
    RenderOutcome alone;
    // Rendered by a new provider after the change, as the reference for "b". Its return value is
    // ignored because some cases expect failure; the outcome is compared instead.
    qelmtls::APIProvider().render_service_text("b", alone_text, alone);
    // Checked against the table as well, since the shared run and the lone rendering could agree
    // on a wrong status.
    EXPECT_EQ(outcomes[1].status, GetParam().second);
    EXPECT_EQ(outcomes[1].status, alone.status);
    EXPECT_EQ(outcomes[1].reason, alone.reason);
    EXPECT_EQ(outcomes[1].error, alone.error);
    EXPECT_EQ(outcomes[1].file, alone.file);
    EXPECT_EQ(texts[1], alone_text);
}

// A new row in the table becomes a test of its own with no change here.
INSTANTIATE_TEST_SUITE_P(Changes, SharedTemplateTest, ::testing::ValuesIn(SHARED_TEMPLATE_CASES));

}  // namespace
