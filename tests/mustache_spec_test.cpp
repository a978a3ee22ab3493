// The renderer against the official mustache test data (comments, delimiters, interpolation,
// inverted, partials, sections). Each case is one test, named after its file and case name.
//
// Outcomes:
//   pass                 the output is the expected one;
//   differs by design    the expected output holds HTML entities and the output is the same text
//                        with them decoded: the renderer never escapes, these are config files;
//   known failing        listed in known_failing() with the reason; such a case must still fail,
//                        so a fix shows up as a test to take off the list.
// MustacheSpecFigures.PerFile prints the count of each outcome per file.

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

const char* const SPEC_FILES[] = {"comments",  "delimiters", "interpolation",
                                  "inverted",  "partials",   "sections"};

// "<file>/<case name>" of the cases the renderer is known to get wrong, with the reason.
const std::map<std::string, std::string>& known_failing() {
    static const std::map<std::string, std::string> cases{};
    return cases;
}

struct SpecCase {
    std::string file;
    std::string id;  // a test name: letters, digits and "_"
    Json::Value test;
};

void PrintTo(const SpecCase& spec_case, std::ostream* out) { *out << spec_case.id; }

std::string spec_path(const std::string& file) {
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

std::vector<SpecCase> load_cases() {
    std::vector<SpecCase> cases;
    std::set<std::string> ids;
    for (const char* file : SPEC_FILES) {
        Json::Value document;
        if (!load_json(spec_path(file), document) || !document["tests"].isArray()) continue;
        for (const Json::Value& test : document["tests"]) {
            std::string id = test_id(file, test["name"].asString());
            while (!ids.insert(id).second) id += "_";
            cases.push_back({file, id, test});
        }
    }
    // Without the data there is one case, which skips.
    if (cases.empty()) cases.push_back({"", "spec_data_absent", Json::Value()});
    return cases;
}

const std::vector<SpecCase>& all_cases() {
    static const std::vector<SpecCase> cases = load_cases();
    return cases;
}

std::string partial_dir() { return std::string(qelmtls::PATH_PREFIX) + "/platform-tests/mustache-spec"; }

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
    static const std::pair<const char*, char> entities[] = {
        {"&amp;", '&'}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#39;", '\''}, {"&apos;", '\''}};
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

Outcome outcome_of(const SpecCase& spec_case, bool rendered, const std::string& output) {
    const std::string expected = spec_case.test["expected"].asString();
    const std::string key = spec_case.file + "/" + spec_case.test["name"].asString();
    if (known_failing().count(key) != 0) return Outcome::known_failing;
    if (rendered && output == expected) return Outcome::pass;
    if (rendered && expected != html_decoded(expected) && output == html_decoded(expected))
        return Outcome::by_design;
    return Outcome::fail;
}

class MustacheSpec : public ScratchTest, public ::testing::WithParamInterface<SpecCase> {};

TEST_P(MustacheSpec, Renders) {
    const SpecCase& spec_case = GetParam();
    if (spec_case.file.empty()) GTEST_SKIP() << "no mustache test data in " << QELMTLS_MUSTACHE_SPEC_DIR;
    const Json::Value& test = spec_case.test;
    std::string output;
    const bool rendered = render_case(test, output);
    const std::string expected = test["expected"].asString();
    switch (outcome_of(spec_case, rendered, output)) {
        case Outcome::pass:
        case Outcome::by_design:
            break;
        case Outcome::known_failing:
            EXPECT_FALSE(rendered && output == expected) << "now passes: take it off known_failing()";
            GTEST_SKIP() << "known failing: "
                         << known_failing().at(spec_case.file + "/" + test["name"].asString());
        case Outcome::fail:
            EXPECT_TRUE(rendered) << test["desc"].asString();
            EXPECT_EQ(expected, output) << test["desc"].asString() << "\ntemplate:\n"
                                        << test["template"].asString();
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(MustacheOfficial, MustacheSpec, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<SpecCase>& info) { return info.param.id; });

struct Figures {
    int total = 0, pass = 0, by_design = 0, known = 0, fail = 0;
};

class MustacheSpecFigures : public ScratchTest {};

TEST_F(MustacheSpecFigures, PerFile) {
    if (all_cases().front().file.empty()) GTEST_SKIP() << "no mustache test data";
    std::map<std::string, Figures> figures;
    for (const SpecCase& spec_case : all_cases()) {
        std::string output;
        const bool rendered = render_case(spec_case.test, output);
        Figures& counts = figures[spec_case.file];
        ++counts.total;
        switch (outcome_of(spec_case, rendered, output)) {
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
    EXPECT_EQ(std::size(SPEC_FILES), figures.size());
}

}  // namespace
