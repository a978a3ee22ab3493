// The renderer against the official mustache test data (comments, delimiters, interpolation,
// inverted, partials, sections). Each case is one test, named after its file and case name.
//
// Outcomes:
//   pass                 the output is the expected one;
//   differs by design    the expected output holds HTML entities and the output is the same text
//                        with them decoded: the renderer never escapes, these are config files;
//   known failing        listed in known_failing() with the reason; such a case must still fail,
//                        so a fix shows up as a test to take off the list.
// MustacheConformanceFigures.PerFile prints the count of each outcome per file.

#include <cctype>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <qelmtls/paths.hpp>

#include "mustache_render.hpp"
#include "support/scratch_root.hpp"

namespace {

const char* const DATA_FILES[] = {"comments", "delimiters", "interpolation",
                                  "inverted", "partials",   "sections"};

// "<file>/<case name>" of the cases the renderer is known to get wrong, with the reason. None at
// present: the standalone lines, partial indentation and dotted-name lookup that kainjow gets
// wrong on its own are handled in mustache_render.cpp.
const std::map<std::string, std::string>& known_failing() {
    static const std::map<std::string, std::string> cases{};
    return cases;
}

struct Example {
    std::string file;
    std::string id;  // a test name: letters, digits and "_"
    Json::Value test;
};

void PrintTo(const Example& example, std::ostream* out) { *out << example.id; }

std::string key_of(const Example& example) {
    return example.file + "/" + example.test["name"].asString();
}

std::string data_path(const std::string& file) {
    return std::string(QELMTLS_MUSTACHE_SPEC_DIR) + "/" + file + ".json";
}

bool load_json(const std::string& path, Json::Value& value) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    Json::CharReaderBuilder builder;
    std::string errors;
    return Json::parseFromStream(builder, in, &value, &errors);
}

std::string test_id(const std::string& file, const std::string& name) {
    std::string id = file + "_";
    for (unsigned char c : name) id += std::isalnum(c) ? static_cast<char>(c) : '_';
    return id;
}

std::vector<Example> load_cases() {
    std::vector<Example> cases;
    std::set<std::string> ids;
    for (const char* file : DATA_FILES) {
        Json::Value document;
        if (!load_json(data_path(file), document) || !document.isObject() ||
            !document["tests"].isArray())
            continue;
        for (const Json::Value& test : document["tests"]) {
            std::string id = test_id(file, test["name"].asString());
            while (!ids.insert(id).second) id += "_";
            cases.push_back({file, id, test});
        }
    }
    // Without the data there is one case, which skips.
    if (cases.empty()) cases.push_back({"", "data_absent", Json::Value()});
    return cases;
}

const std::vector<Example>& all_cases() {
    static const std::vector<Example> cases = load_cases();
    return cases;
}

std::string partial_dir() {
    return std::string(qelmtls::PATH_PREFIX) + "/platform-tests/mustache-conformance";
}

void write_partials(const Json::Value& test) {
    scratch::remove_tree(partial_dir());
    scratch::make_dirs(partial_dir());
    const Json::Value& partials = test["partials"];
    if (!partials.isObject()) return;
    for (const std::string& name : partials.getMemberNames())
        scratch::write_file(partial_dir() + "/" + name, partials[name].asString());
}

bool render_case(const Json::Value& test, std::string& output) {
    write_partials(test);
    const std::vector<Json::Value> context{test["data"]};
    return QELM::RenderMustacheText(test["template"].asString(), context, partial_dir(), output);
}

std::string html_decoded(const std::string& text) {
    static const std::pair<const char*, char> entities[] = {{"&amp;", '&'},  {"&quot;", '"'},
                                                            {"&lt;", '<'},   {"&gt;", '>'},
                                                            {"&#39;", '\''}, {"&apos;", '\''}};
    std::string out;
    for (std::string::size_type i = 0; i < text.size();) {
        bool decoded = false;
        for (const auto& entity : entities) {
            std::string name(entity.first);
            if (text.compare(i, name.size(), name) == 0) {
                out += entity.second;
                i += name.size();
                decoded = true;
                break;
            }
        }
        if (!decoded) out += text[i++];
    }
    return out;
}

enum class Outcome { pass, by_design, known_failing, fail };

Outcome outcome_of(const Example& example, bool rendered, const std::string& output) {
    const std::string expected = example.test["expected"].asString();
    if (known_failing().count(key_of(example)) != 0) return Outcome::known_failing;
    if (rendered && output == expected) return Outcome::pass;
    if (rendered && expected != html_decoded(expected) && output == html_decoded(expected))
        return Outcome::by_design;
    return Outcome::fail;
}

class MustacheConformance : public ScratchTest, public ::testing::WithParamInterface<Example> {};

TEST_P(MustacheConformance, Renders) {
    const Example& example = GetParam();
    if (example.file.empty())
        GTEST_SKIP() << "no mustache test data in " << QELMTLS_MUSTACHE_SPEC_DIR;
    const Json::Value& test = example.test;
    std::string output;
    const bool rendered = render_case(test, output);
    const std::string expected = test["expected"].asString();
    switch (outcome_of(example, rendered, output)) {
        case Outcome::pass:
        case Outcome::by_design: break;
        case Outcome::known_failing:
            EXPECT_FALSE(rendered && output == expected)
                << "now passes: take it off known_failing()";
            GTEST_SKIP() << "known failing: " << known_failing().at(key_of(example));
        case Outcome::fail:
            EXPECT_TRUE(rendered) << test["desc"].asString();
            EXPECT_EQ(expected, output) << test["desc"].asString() << "\ntemplate:\n"
                                        << test["template"].asString();
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(MustacheOfficial, MustacheConformance, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Example>& info) {
                             return info.param.id;
                         });

struct Figures {
    int total = 0, pass = 0, by_design = 0, known = 0, fail = 0;
};

class MustacheConformanceFigures : public ScratchTest {};

TEST_F(MustacheConformanceFigures, PerFile) {
    if (all_cases().front().file.empty()) GTEST_SKIP() << "no mustache test data";
    std::map<std::string, Figures> figures;
    for (const Example& example : all_cases()) {
        std::string output;
        const bool rendered = render_case(example.test, output);
        Figures& counts = figures[example.file];
        ++counts.total;
        switch (outcome_of(example, rendered, output)) {
            case Outcome::pass: ++counts.pass; break;
            case Outcome::by_design: ++counts.by_design; break;
            case Outcome::known_failing: ++counts.known; break;
            case Outcome::fail: ++counts.fail; break;
        }
    }
    std::ostringstream table;
    for (const auto& [file, counts] : figures)
        table << file << ": " << counts.total << " total, " << counts.pass << " pass, "
              << counts.by_design << " differ by design (HTML escaping), " << counts.known
              << " known failing, " << counts.fail << " failing\n";
    std::cout << table.str();
    RecordProperty("figures", table.str());
    EXPECT_EQ(std::size(DATA_FILES), figures.size());
}

}  // namespace
