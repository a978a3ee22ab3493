/*
 * Checks the mustache renderer through its two entry points: one turns a text into a string, the
 * other reads a template file and writes an output file. The tests put partials in a scratch
 * directory, build JSON context layers, render, and compare both the output and errno. They cover
 * lookup, value formatting, blank lines, partials, and the limits on nesting, inclusions, input
 * and output. Failure cases also check that the previous output, string or file, is left as it
 * was.
 */
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include <qelmtls/paths.hpp>

#include "mustache_render.hpp"
#include "support/scratch_root.hpp"

namespace {

// Builds a JSON object from key and value pairs. Members are assigned in order, so a repeated key
// keeps its last value.
Json::Value object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value value(Json::objectValue);
    for (const auto& member : members) value[member.first] = member.second;
    return value;
}

class MustacheRender : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        scratch::make_dirs(dir_);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // The rendering, or "<failed: errno>".
    std::string render(const std::string& text, const std::vector<Json::Value>& context = {}) {
        // The marker is returned along with errno on failure, so comparing with failed() also
        // proves that a failed rendering wrote nothing into the output string.
        std::string output = "untouched";
        // Cleared so that a value left by an earlier call cannot pass for the error of this one.
        errno = 0;
        if (!QELM::RenderMustacheText(text, context, dir_, output))
            return "<failed: " + std::to_string(errno) + "> " + output;
        return output;
    }

    // The exact string render() returns for a failure with this errno and an unchanged output. The
    // two formats must stay in step.
    static std::string failed(int error) {
        return "<failed: " + std::to_string(error) + "> untouched";
    }

    // Scratch directory of these tests, which render() also passes as the place to look for
    // partials.
    const std::string dir_ = std::string(qelmtls::PATH_PREFIX) + "/platform-tests/mustache";
};

// The last layer of the vector is the top one. Its "a" has no "b", so {{a.b}} is empty: the first
// name found fixes the layer, and the bottom layer's a.b is not tried. "d" is absent from the top
// and so comes from the bottom.
TEST_F(MustacheRender, TopLayerIsSearchedFirstAndHoldsTheWholeDottedName) {
    const Json::Value bottom =
        object({{"a", object({{"b", "bottom"}})}, {"c", "bottom"}, {"d", "bottom"}});
    const Json::Value top = object({{"a", Json::Value(Json::objectValue)}, {"c", "top"}});
    EXPECT_EQ("[][top][bottom]", render("[{{a.b}}][{{c}}][{{d}}]", {bottom, top}));
}

TEST_F(MustacheRender, ValuesRenderAsConfigurationText) {
    Json::Value list(Json::arrayValue);
    list.append(1);
    list.append("two");
    // The values cover the formatting edges: a whole double prints without a fraction (100.0 gives
    // 100), 0.1 prints without rounding digits, and the largest unsigned 64-bit number must not
    // pass through a signed or floating type.
    const Json::Value data = object({{"int", 85},
                                     {"negative", -3},
                                     {"decimal", 1.5},
                                     {"whole_double", 100.0},
                                     {"tenth", 0.1},
                                     {"huge", Json::UInt64(18446744073709551615ull)},
                                     {"null", Json::Value()},
                                     {"html", "<a href=\"x\">&'</a>"},
                                     {"on", true},
                                     {"off", false},
                                     {"empty", Json::Value(Json::arrayValue)},
                                     {"list", list}});
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"{{int}} {{negative}} {{decimal}} {{whole_double}} {{tenth}} {{huge}}",
         "85 -3 1.5 100 0.1 18446744073709551615"},
        {"[{{null}}]{{#null}}shown{{/null}}{{^null}}hidden{{/null}}", "[]hidden"},
        {"{{html}}|{{{html}}}|{{&html}}",
         "<a href=\"x\">&'</a>|<a href=\"x\">&'</a>|<a href=\"x\">&'</a>"},
        {"{{#on}}on{{/on}}{{#off}}off{{/off}}{{^off}}not off{{/off}}", "onnot off"},
        {"{{#empty}}item{{/empty}}{{^empty}}none{{/empty}}", "none"},
        {"{{#list}}({{.}}){{/list}}", "(1)(two)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, render(c.text, {data})) << c.text;
}

TEST_F(MustacheRender, SectionLinesLeaveNoBlankLinesAndOtherLinesStay) {
    Json::Value items(Json::arrayValue);
    items.append("a");
    items.append("b");
    const Json::Value data =
        object({{"on", true}, {"off", false}, {"items", items}, {"blank", ""}});
    // A line holding nothing but a section tag or comment and spaces vanishes with its newline. A
    // line with a variable stays even if the value is empty, so {{blank}} leaves an empty line.
    // Where the section opens and closes on the same line, its two leading spaces and newline stay
    // too.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"start\n{{#off}}\nmissing\n{{/off}}\nend\n", "start\nend\n"},
        {"start\n  {{^on}}\n  missing\n  {{/on}}\nend\n", "start\nend\n"},
        {"[\n{{#items}}\n  - {{.}}\n{{/items}}\n]\n", "[\n  - a\n  - b\n]\n"},
        {"[\n{{#on}}\n{{blank}}\n{{/on}}\n]\n", "[\n\n]\n"},
        {"[\n  {{#on}}{{blank}}{{/on}}\n]\n", "[\n  \n]\n"},
        {"[\n{{! note }}\n]\n", "[\n]\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, render(c.text, {data})) << c.text;
}

TEST_F(MustacheRender, PartialsComeFromTheTemplatesDirectory) {
    scratch::make_dirs(path("templates"));
    // The first partial stands alone on its line, so its two spaces go before each rendered line
    // of "part" and the tag's own newline is dropped. The missing partial renders as nothing,
    // leaving "end".
    scratch::write_file(path("templates/main"), "main:\n  {{>part}}\n{{>missing}}end\n");
    scratch::write_file(path("templates/part"), "{{#on}}\none\n{{/on}}\ntwo\n");
    // A decoy next to the output file: its text would appear if partials were looked up there and
    // not beside the template.
    scratch::write_file(path("part"), "wrong directory\n");
    std::vector<Json::Value> context{object({{"on", true}})};
    ASSERT_TRUE(QELM::RenderMustacheToFile(path("templates/main"), context, path("out.conf")));
    EXPECT_EQ("main:\n  one\n  two\nend\n", scratch::read_file(path("out.conf")));
}

TEST_F(MustacheRender, PartialNamesAreFileNamesOfThatDirectory) {
    scratch::make_dirs(path("sub"));
    scratch::write_file(path("sub/inner"), "inner");
    scratch::write_file(path("a.conf"), "dotted name");
    EXPECT_EQ("[dotted name]", render("[{{> a.conf }}]"));
    // The first two names lead to files that exist, so EINVAL comes from the form of the name and
    // not from a file that was not found.
    for (const char* text :
         {"{{>sub/inner}}", "{{>../mustache/a.conf}}", "{{>}}", "{{>.}}", "{{>..}}"})
        EXPECT_EQ(failed(EINVAL), render(text)) << text;
    // A missing partial is empty text, but one that exists and cannot be read as a file fails the
    // rendering.
    EXPECT_EQ(failed(EISDIR), render("{{>sub}}")) << "a partial that cannot be read";
}

// A partial starts with the default delimiters whatever the including template has set, so
// {{value}} in "part" is still a tag.
TEST_F(MustacheRender, PartialsWorkUnderOtherDelimiters) {
    scratch::write_file(path("part"), "<{{value}}>\n");
    const Json::Value data = object({{"value", "v"}});
    // Inside the brackets the partial keeps its final newline, which puts "]" on the next line.
    // The second tag is alone on its line, so its four spaces indent the partial and its own
    // newline goes.
    EXPECT_EQ("[<v>\n]\n    <v>\n", render("{{=<% %>=}}[<%> part %>]\n    <%>part%>\n", {data}));
    EXPECT_EQ("(<v>\n)", render("{{=| |=}}(|>part|)", {data}));
}

TEST_F(MustacheRender, NestingIsCappedButRealRecursionRenders) {
    scratch::write_file(path("self"), "again {{>self}}");
    EXPECT_EQ(failed(ELOOP), render("{{>self}}"));
    std::string sections;
    // Each pass wraps the text in one more section, giving 65 nested levels, enough to go over the
    // cap.
    for (int i = 0; i < 65; ++i) sections = "{{#a}}" + sections + "{{/a}}";
    EXPECT_EQ(failed(ELOOP), render(sections, {object({{"a", true}})}));

    scratch::write_file(path("node"), "{{name}}{{#children}}({{>node}}){{/children}}");
    // Without its own empty list, a leaf would find its parent's children and recurse for ever.
    Json::Value tree = object({{"name", "leaf"}, {"children", Json::Value(Json::arrayValue)}});
    // The leaf is wrapped from the inside out, so depth 0 is its parent and 19 is the root.
    // Rendering passes through 21 nested copies of the partial and 20 sections, which must stay
    // within the cap.
    for (int depth = 0; depth < 20; ++depth) {
        Json::Value children(Json::arrayValue);
        children.append(tree);
        tree = object({{"name", std::to_string(depth)}, {"children", children}});
    }
    const std::string rendered = render("{{>node}}", {tree});
    EXPECT_EQ("19(18(17(16(15(14(13(12(11(10(9(8(7(6(5(4(3(2(1(0(leaf))))))))))))))))))))",
              rendered);
}

TEST_F(MustacheRender, OutputLargerThanTheCapFails) {
    Json::Value items(Json::arrayValue);
    for (int i = 0; i < 17; ++i) items.append(true);
    // 17 items each print 1 MiB, so a short template asks for 17,825,792 bytes.
    const Json::Value data = object({{"big", std::string(1 << 20, 'x')}, {"items", items}});
    EXPECT_EQ(failed(EFBIG), render("{{#items}}{{big}}{{/items}}", {data}));
}

TEST_F(MustacheRender, SyntaxErrorsFailAndKeepThePreviousOutput) {
    for (const char* text : {"{{unclosed", "{{#open}}never closed", "{{#a}}{{/b}}",
                             "{{/never opened}}", "{{=<%%>=}}", "{{>part}}"}) {
        SCOPED_TRACE(text);
        // This partial never closes its section, so the last text, valid in itself, fails through
        // the file it includes.
        scratch::write_file(path("part"), "{{#broken}}");
        scratch::write_file(path("template"), text);
        // Written again for each text, so a rendering that emptied or replaced the file before
        // failing would be noticed.
        scratch::write_file(path("out.conf"), "previous");
        std::vector<Json::Value> context{object({{"open", true}, {"a", true}})};
        errno = 0;
        EXPECT_FALSE(QELM::RenderMustacheToFile(path("template"), context, path("out.conf")));
        EXPECT_EQ(EINVAL, errno);
        EXPECT_EQ("previous", scratch::read_file(path("out.conf")));
    }
}

TEST_F(MustacheRender, FileErrorsFailWithTheirErrno) {
    std::vector<Json::Value> context;
    scratch::write_file(path("template"), "text");
    errno = 0;
    EXPECT_FALSE(QELM::RenderMustacheToFile(path("missing"), context, path("out.conf")));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_FALSE(scratch::exists(path("out.conf")));
    errno = 0;
    // The template is readable here, so ENOENT comes from the output's directory, which the
    // renderer does not create.
    EXPECT_FALSE(QELM::RenderMustacheToFile(path("template"), context, path("no-dir/out.conf")));
    EXPECT_EQ(ENOENT, errno);
}

// A layer that is not an object has no members, so {{name.part}} and {{#name}} find nothing and do
// not fail. {{.}} prints a text or number and is empty for an array or null.
TEST_F(MustacheRender, AnyJsonValueIsAContextLayer) {
    Json::Value array(Json::arrayValue);
    array.append("x");
    const struct {
        Json::Value layer;
        const char* expected;
    } cases[] = {{"text", "text"}, {7, "7"}, {array, ""}, {Json::Value(), ""}};
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, render("{{name.part}}{{#name}}x{{/name}}{{.}}", {c.layer}))
            << c.layer.toStyledString();
}

// Each partial includes the next one twice: the last of n files is reached 2^(n-1) times.
void write_fan_out(const std::string& dir, int files, const std::string& leaf) {
    for (int i = 0; i + 1 < files; ++i) {
        const std::string next = "{{>p_" + std::to_string(i + 1) + "}}";
        scratch::write_file(dir + "/p_" + std::to_string(i), next + next);
    }
    // The last file holds no tag, which ends the chain. Files with higher numbers left by a longer
    // earlier case are therefore not reached.
    scratch::write_file(dir + "/p_" + std::to_string(files - 1), leaf);
}

TEST_F(MustacheRender, RenderingWithinItsBudgetOfInclusionsAndOutput) {
    const struct {
        const char* name;
        int files;
        std::string leaf;
        // The number is the errno: on Linux 7 is E2BIG, for too many inclusions, and 27 is EFBIG,
        // for too much output. With 41 files the leaf would be reached 2^40 times, so the test
        // ends only because the budget stops it.
        const char* result;  // nullptr: rendered
    } cases[] = {
        // 2^14 - 2 inclusions, 163,840 bytes.
        {"14 files of 20 bytes", 14, std::string(20, 'x'), nullptr},
        {"41 files of 20 bytes", 41, std::string(20, 'x'), "<failed: 7> untouched"},
        // 2^5 - 2 inclusions, but 16 copies of 1 MiB and more.
        {"a 1 MiB partial reached 16 times", 5, std::string(1 << 20, 'x'),
         "<failed: 27> untouched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_fan_out(dir_, c.files, c.leaf);
        const std::string rendered = render("{{>p_0}}");
        // The leaf is printed once per path to it: 20 bytes << 13 is 163,840.
        if (c.result == nullptr)
            EXPECT_EQ(rendered.size(), c.leaf.size() << (c.files - 1));
        else
            EXPECT_EQ(rendered, c.result);
    }
}

// n bytes of template: lines of variables and text, so that the size cap, and not a cheaper
// kind of text, is what is tested.
std::string template_of_size(std::size_t n) {
    // This line is 21 bytes, so for n = 50 the text is two lines and eight "x", exactly n bytes.
    const std::string line = "ssl_protocols {{a}};\n";
    std::string text;
    text.reserve(n);
    while (text.size() + line.size() <= n) text += line;
    return text + std::string(n - text.size(), 'x');
}

TEST_F(MustacheRender, TemplatesAndPartialsAreBoundedInSize) {
    constexpr std::size_t CAP = QELM::MAX_TEMPLATE_SIZE;
    // The cases need ALL to lie between CAP and twice CAP: ALL - CAP is unsigned, and a partial of
    // that size must itself fit under CAP.
    constexpr std::size_t ALL = QELM::MAX_PARTIALS_SIZE;
    // In the last two cases "p" is ALL / 5 lines of one byte. Indentations of 2 and 0 make them 3
    // and 1 bytes, 4/5 of ALL in total, which fits. Indentations of 3 and 2 make 4 and 3 bytes,
    // 7/5 of ALL, which does not.
    const struct {
        const char* name;
        std::string text;
        std::vector<std::pair<const char*, std::string>> partials;
        const char* failing;  // the file named; nullptr: rendered
    } cases[] = {
        {"a template at the cap", template_of_size(CAP), {}, nullptr},
        {"a template over the cap", template_of_size(CAP + 1), {}, "template"},
        {"a partial at the cap", "{{>p}}", {{"p", template_of_size(CAP)}}, nullptr},
        {"a partial over the cap", "{{>p}}", {{"p", template_of_size(CAP + 1)}}, "p"},
        {"partials at the cap together",
         "{{>p}}{{>q}}",
         {{"p", template_of_size(CAP)}, {"q", template_of_size(ALL - CAP)}},
         nullptr},
        {"partials over the cap together",
         "{{>p}}{{>q}}{{>r}}",
         {{"p", template_of_size(CAP)}, {"q", template_of_size(ALL - CAP)}, {"r", "x"}},
         "r"},
        // Each indentation is a partial read again, its lines each longer by the indentation.
        {"one partial at two indentations",
         "  {{>p}}\n{{>p}}",
         {{"p", std::string(ALL / 5, '\n')}},
         nullptr},
        {"one partial at two longer indentations",
         "   {{>p}}\n  {{>p}}\n",
         {{"p", std::string(ALL / 5, '\n')}},
         "p"},
    };
    const std::vector<Json::Value> context{object({{"a", "TLSv1.3"}})};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch::write_file(path("template"), c.text);
        for (const auto& [name, text] : c.partials) scratch::write_file(path(name), text);
        scratch::write_file(path("out.conf"), "previous");
        QELM::RenderFailure failure;
        // A fresh copy per case, so nothing done to the layers in one rendering carries over to
        // the next.
        std::vector<Json::Value> layers = context;
        errno = 0;
        const bool rendered =
            QELM::RenderMustacheToFile(path("template"), layers, path("out.conf"), failure);
        if (c.failing == nullptr) {
            EXPECT_TRUE(rendered);
            // A rough lower bound that suits all the sizes above and still tells a real rendering
            // from an empty file or "previous".
            EXPECT_GT(scratch::read_file(path("out.conf")).size(), CAP / 2);
            continue;
        }
        EXPECT_FALSE(rendered);
        EXPECT_EQ(EFBIG, errno);
        EXPECT_EQ(failure.stage, QELM::RenderFailure::Stage::limit);
        EXPECT_EQ(failure.error, EFBIG);
        // The file named is the one that crosses the limit: with p and q filling the total, the
        // single byte of "r" is blamed.
        EXPECT_EQ(failure.file, path(c.failing));
        EXPECT_EQ("previous", scratch::read_file(path("out.conf")));
    }
    // A text handed over whole is bounded the same, and renders whole up to the cap.
    EXPECT_EQ(failed(EFBIG), render(template_of_size(CAP + 1), context));
    const std::string text = template_of_size(CAP);
    std::string expected;
    std::string::size_type from = 0;
    // Builds the expected text without the renderer: copies what lies between tags and puts the
    // value in place of each one. The 5 is the length of "{{a}}".
    for (std::string::size_type at = text.find("{{a}}"); at != std::string::npos;
         from = at + 5, at = text.find("{{a}}", from))
        expected.append(text, from, at - from).append("TLSv1.3");
    expected.append(text, from);
    // Compared as a bool so that a mismatch does not print two very large texts.
    EXPECT_TRUE(render(text, context) == expected);
}

TEST_F(MustacheRender, PartialThatIsALinkIsRefused) {
    scratch::write_file(path("secret"), "root's secret");
    const struct {
        const char* name;
        const char* target;
    } cases[] = {{"link to a file", "secret"}, {"link to nothing", "missing"}};
    // A failed ASSERT returns from the enclosing function, so inside this lambda it ends one case
    // and the loop goes on.
    const auto check = [&](const auto& c) {
        SCOPED_TRACE(c.name);
        // symlink() fails if the name exists, so the link of the previous case has to go first.
        scratch::remove_tree(path("part"));
        ASSERT_EQ(symlink(c.target, path("part").c_str()), 0);
        // The link to nothing must also give ELOOP, and not render as empty like a missing
        // partial.
        EXPECT_EQ(render("[{{>part}}]"), failed(ELOOP));
    };
    for (const auto& c : cases) check(c);
    // A link to the template itself is fine: only partials are read from the directory.
    scratch::write_file(path("real.mustache"), "[{{>part}}]");
    ASSERT_EQ(symlink("real.mustache", path("linked.mustache").c_str()), 0);
    // "part" is still the dangling link of the last case; it is removed so that the write creates
    // a regular file.
    scratch::remove_tree(path("part"));
    scratch::write_file(path("part"), "p");
    std::vector<Json::Value> context;
    ASSERT_TRUE(QELM::RenderMustacheToFile(path("linked.mustache"), context, path("out.conf")));
    EXPECT_EQ(scratch::read_file(path("out.conf")), "[p]");
}

}  // namespace
