// Policy snapshots: for every level, what `tls-profile inspect --json` reads back from the context
// the library makes, kept in tests/data/policy/LEVEL.json. A change of policy (a row of the level
// table, or OpenSSL's reading of it) fails here until the snapshots are written anew with
//     cmake --build BUILD --target policy-snapshots
// which runs these tests with QELMTLS_WRITE_POLICY_SNAPSHOTS set; the change is then reviewed as
// the diff of those files.
#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <json/writer.h>

#include <qelmtls/qelmtls.hpp>

#include "support/json_text.hpp"
#include "support/level_rows.hpp"
#include "support/scratch_root.hpp"
#include "support/tls_fixture.hpp"
#include "support/tool_runner.hpp"

namespace {

std::string snapshot_path(const qelmtls::LevelPolicy& row) {
    return std::string(QELMTLS_TEST_DATA_DIR) + "/policy/" + row.name + ".json";
}

// One member or array element a line where it does not fit on one, so that a diff shows each
// cipher that comes or goes; without the blank the writer leaves before a line break (a string
// holds no raw line break, so each " \n" is one of those).
std::string snapshot_text(const Json::Value& report) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, report) + "\n";
    for (size_t at = text.find(" \n"); at != std::string::npos; at = text.find(" \n", at))
        text.erase(at, 1);
    return text;
}

bool writing_snapshots() { return std::getenv("QELMTLS_WRITE_POLICY_SNAPSHOTS") != nullptr; }

class PolicySnapshotTest : public ScratchTest,
                           public ::testing::WithParamInterface<qelmtls::LevelPolicy> {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        if (!tool::available()) GTEST_SKIP() << "tls-profile is not built";
        ASSERT_TRUE(tlsfixture::write_dh_files());
    }
};

// The service is named after its level, so each snapshot says which level it shows.
TEST_P(PolicySnapshotTest, InspectReadsBackTheSnapshot) {
    const qelmtls::LevelPolicy& row = GetParam();
    scratch::write_store(std::string(R"({"default-level": 2, "services": {")") + row.name +
                         R"(": {"display-name": "Snapshot", "current-level": )" +
                         std::to_string(row.level) + "}}}");

    tool::Run run = tool::run({"inspect", row.name, "--json"});

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string text = snapshot_text(jsontext::parse(run.out));
    if (writing_snapshots()) {
        scratch::write_file(snapshot_path(row), text);
        std::cout << "wrote " << snapshot_path(row) << '\n';
    }
    EXPECT_EQ(text, scratch::read_file(snapshot_path(row)))
        << "the " << row.name << " level no longer reads back as " << snapshot_path(row)
        << "; if the change is meant, write the snapshots anew (target policy-snapshots) and "
           "review their diff";
}

INSTANTIATE_TEST_SUITE_P(Levels, PolicySnapshotTest, levelrows::every_row(),
                         levelrows::row_name);

}  // namespace
