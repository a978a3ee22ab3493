// JSON files: values come back from a save exactly as they went in, and the strict parser refuses
// what standard JSON does not allow without ever throwing.
#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <qelmtls/paths.hpp>

#include "json_file.hpp"
#include "support/scratch_root.hpp"

namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

using JsonFileTest = ScratchTest;

TEST_F(JsonFileTest, SavedValuesLoadBackUnchanged) {
    Json::Value value(Json::objectValue);
    value["utf-8"] = "Dienst für Prüfung — 服务";
    // Names come from outside and need not be valid UTF-8; their bytes must survive as they are.
    value["not utf-8"] = "\xff\xfe\xc3(";
    const char escapes[] = "quote\" backslash\\ tab\t nul\0 bell\a";
    value["escapes"] = std::string(escapes, sizeof escapes - 1);
    value["int64"].append(Json::Value(INT64_MIN));
    value["int64"].append(Json::Value(INT64_MAX));
    value["uint64"] = Json::Value(UINT64_MAX);
    value["double"] = 0.1;
    value["empty"]["object"] = Json::Value(Json::objectValue);
    value["empty"]["array"] = Json::Value(Json::arrayValue);
    value["nested"] = Json::Value(Json::nullValue);
    Json::Value* inner = &value["nested"];
    for (int i = 0; i < 200; ++i) inner = &(*inner)["in"];
    *inner = true;

    const std::string path = std::string(qelmtls::PATH_PREFIX) + "/value.json";
    ASSERT_TRUE(QELM::JsonSaveFile(path, value));
    Json::Value loaded;
    ASSERT_TRUE(QELM::JsonLoadFile(path, loaded));
    EXPECT_EQ(loaded, value);
}

struct ParseCase {
    const char* name;
    std::string text;
    bool parses;
};

// One parser serves every call of a thread: a refused text must not spoil the next parse.
TEST_F(JsonFileTest, StrictParseRefusesWithoutThrowingAndRecovers) {
    const ParseCase cases[] = {
        {"scalar document", " 3 \n", true},
        {"nesting below the limit", nested(900), true},
        {"nesting past the limit", nested(1001), false},
        {"object after deep nesting", R"({"a": [1]})", true},
        {"unclosed nesting past the limit", std::string(100000, '['), false},
        {"string after deep nesting", R"("s")", true},
        {"trailing comma", "[1,]", false},
        {"single quotes", "['a']", false},
        {"block comment", "/* c */ 1", false},
        {"not a number", "[NaN]", false},
        {"duplicate key", R"({"a": 1, "a": 1})", false},
        {"nothing", "", false},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value value;
        errno = 0;
        EXPECT_EQ(QELM::JsonParseText(c.text, value), c.parses);
        EXPECT_EQ(errno, c.parses ? 0 : EBADMSG);
    }
}

}  // namespace
