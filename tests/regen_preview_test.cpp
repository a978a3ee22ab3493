// APIProvider::preview_service_entry: what regeneration would change in one service's entry, from
// the same entry regeneration writes, so that check's report and regen cannot disagree.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/qelmtls.hpp>

#include "datastore.hpp"
#include "json_file.hpp"

namespace {

using qelmtls::EntryChange;
using qelmtls::EntryChangeKind;

// A text that does not parse is recorded with EXPECT and shown in the message. The test then goes
// on with whatever the parser left in the value, because the fatal ASSERT forms only work in
// functions that return void.
Json::Value parsed(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(QELM::JsonParseText(text, value)) << text;
    return value;
}

// Goes through from_json, so a case states its descriptor as the JSON text of a descriptor file.
qelmtls::ServiceDesc descriptor(const std::string& text) {
    qelmtls::ServiceDesc desc;
    desc.from_json(parsed(text));
    return desc;
}

// kind:member, one per change.
std::vector<std::string> summary(const std::vector<EntryChange>& changes) {
    // Indexed by the numeric value of EntryChangeKind, so the words must stay in the order of the
    // enumerators. A kind added without a word here would read past the end of the array.
    const char* names[] = {"entry-added", "added", "changed", "removed", "foreign-removed"};
    std::vector<std::string> words;
    for (const EntryChange& change : changes)
        words.push_back(std::string(names[static_cast<int>(change.kind)]) + ":" + change.member);
    return words;
}

// The services text is the content of the store's "services" member, not a whole store. An empty
// list of changes means that the entry is already as regeneration would write it.
struct PreviewCase {
    const char* name;
    const char* services;
    const char* descriptor;
    std::vector<std::string> changes;
};

// The lists also fix the order: the entry's own members first, then foreign members by name, so
// "aa" comes before "zz" although the store text has them the other way round. A current-level
// that is present is never listed, whatever its value, and a missing one is added. An entry that
// is no object counts as no entry at all.
const PreviewCase CASES[] = {
    {"AsRegenWrote", R"({"web": {"display-name": "W", "current-level": 3}})",
     R"({"service": "web", "display-name": "W"})", {}},
    {"NoEntry", R"({"mail": {"display-name": "M", "current-level": 0}})",
     R"({"service": "web", "display-name": "W"})", {"entry-added:"}},
    {"EntryNotAnObject", R"({"web": 3})", R"({"service": "web", "display-name": "W"})",
     {"entry-added:"}},
    {"NameAndTranslationChanged",
     R"({"web": {"display-name": "Old", "display-name-i18n": "x.old", "current-level": 1}})",
     R"({"service": "web", "display-name": "New", "display-name-i18n": "x.new"})",
     {"changed:display-name", "changed:display-name-i18n"}},
    {"TranslationAddedAndLevelMissing", R"({"web": {"display-name": "W"}})",
     R"({"service": "web", "display-name": "W", "display-name-i18n": "x.web"})",
     {"added:display-name-i18n", "added:current-level"}},
    {"TranslationDroppedAndForeignMembers",
     R"({"web": {"display-name": "W", "display-name-i18n": "x", "current-level": 2, "zz": 1, "aa": 2}})",
     R"({"service": "web", "display-name": "W"})",
     {"removed:display-name-i18n", "foreign-removed:aa", "foreign-removed:zz"}},
    {"NameOfAnotherType", R"({"web": {"display-name": 7, "current-level": 0}})",
     R"({"service": "web", "display-name": "W"})", {"changed:display-name"}},
};

class RegenPreview : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(RegenPreview, GivesWhatRegenWouldChange) {
    const PreviewCase& c = GetParam();
    const Json::Value services = parsed(c.services);
    const qelmtls::ServiceDesc desc = descriptor(c.descriptor);
    std::vector<EntryChange> changes = {EntryChange{}};  // cleared first
    ASSERT_EQ(qelmtls::APIProvider().preview_service_entry(services, desc, changes), 0);
    // Compares the whole list, so an extra change or another order fails as well.
    EXPECT_EQ(summary(changes), c.changes);

    // Regeneration's own entry, once written, leaves nothing to preview.
    Json::Value document(Json::objectValue);
    // update_service_entries takes a whole store document, so the bare services value is put under
    // its member first. The assignment copies it.
    document["services"] = services;
    qelmtls::update_service_entries(document, {desc});
    // The vector still holds the first preview's changes, so finding it empty also shows that a
    // second call does not append.
    ASSERT_EQ(qelmtls::APIProvider().preview_service_entry(document["services"], desc, changes), 0);
    // The message is only evaluated when the check fails, and then the list has a first element,
    // so front() is valid.
    EXPECT_TRUE(changes.empty()) << summary(changes).front();
}

INSTANTIATE_TEST_SUITE_P(Cases, RegenPreview, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<PreviewCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants them unique, which is why the cases are named
                             // without blanks.
                             return std::string(info.param.name);
                         });

TEST(RegenPreviewValues, ChangesCarryTheValuesBeforeAndAfter) {
    std::vector<EntryChange> changes;
    ASSERT_EQ(qelmtls::APIProvider().preview_service_entry(
                  parsed(R"({"web": {"display-name": "Old", "current-level": 1, "x": [1]}})"),
                  descriptor(R"({"service": "web", "display-name": "New"})"), changes),
              0);
    // The display name and the foreign "x" differ, while current-level 1 is kept and gives no
    // change. The check is fatal because the lines below index both elements.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].before, Json::Value("Old"));
    EXPECT_EQ(changes[0].after, Json::Value("New"));
    EXPECT_EQ(changes[1].before, parsed("[1]"));
    // A removed member has no value afterwards, which is given as JSON null.
    EXPECT_TRUE(changes[1].after.isNull());
}

// A null services value is an error, unlike an object that merely lacks the service, which is
// previewed as an added entry.
TEST(RegenPreviewValues, AStoreWithoutServicesIsRefused) {
    std::vector<EntryChange> changes;
    EXPECT_EQ(qelmtls::APIProvider().preview_service_entry(
                  Json::Value(), descriptor(R"({"service": "web", "display-name": "W"})"), changes),
              -1);
    EXPECT_TRUE(changes.empty());
}

}  // namespace
