// Render snapshots: every template of templates/<server>/ rendered by the library at every level,
// kept in tests/data/render/<server>/LEVEL.conf, so that a change of a template, or of what the
// build writes into it, shows as a diff without any server installed. The target that writes the
// policy snapshots writes these too:
//     cmake --build BUILD --target policy-snapshots
// Servers are found as the directories of templates/, so a new server needs only its snapshots.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/level_rows.hpp"
#include "support/program_output.hpp"
#include "support/scratch_root.hpp"
#include "support/shipped_templates.hpp"

namespace fs = std::filesystem;

namespace {

bool writing_snapshots() { return std::getenv("QELMTLS_WRITE_POLICY_SNAPSHOTS") != nullptr; }

const char REWRITE_HINT[] =
    "if the change is meant, write the snapshots anew (target policy-snapshots) and review their "
    "diff";

// diff -u of the snapshot against what the template renders to now.
std::string unified_diff(const std::string& snapshot, const std::string& rendered) {
    const std::string now = std::string(qelmtls::PATH_PREFIX) + "/rendered-now";
    scratch::write_file(now, rendered);
    const program::Output diff = program::run(
        QELMTLS_DIFF_PROGRAM, {"-u", "--label", snapshot, "--label", "rendered now", snapshot, now});
    return diff.status == 1 ? diff.out : "diff failed (" + std::to_string(diff.status) + "): " + diff.err;
}

// Every snapshot a template has, by path.
std::set<std::string> expected_snapshots(std::vector<std::string>& problems) {
    std::set<std::string> paths;
    for (const std::string& server : shipped::servers()) {
        const std::vector<shipped::Template> templates = shipped::templates_of(server, problems);
        for (const shipped::Template& shipped : templates)
            for (const qelmtls::LevelPolicy& level : qelmtls::level_policies())
                if (!paths.insert(shipped::snapshot_path(shipped, templates.size(), level)).second)
                    problems.push_back(shipped.server + ": two templates share the snapshots of " +
                                       shipped.name);
    }
    return paths;
}

// The files below the servers' snapshot directories (the files directly in tests/data/render
// belong to the rendering tests).
std::vector<std::string> kept_snapshots() {
    std::vector<std::string> paths;
    std::error_code error;
    for (fs::directory_iterator server(shipped::snapshot_root(), error), end;
         !error && server != end; server.increment(error)) {
        if (!server->is_directory()) continue;
        for (fs::recursive_directory_iterator file(server->path(), error), last;
             !error && file != last; file.increment(error))
            if (!file->is_directory()) paths.push_back(file->path().string());
    }
    return paths;
}

class RenderSnapshotTest : public ScratchTest,
                           public ::testing::WithParamInterface<qelmtls::LevelPolicy> {};

TEST_P(RenderSnapshotTest, EveryTemplateRendersAsItsSnapshot) {
    const qelmtls::LevelPolicy& level = GetParam();
    std::vector<std::string> problems;
    const std::vector<std::string> servers = shipped::servers();
    ASSERT_FALSE(servers.empty()) << "no server directories in " << QELMTLS_TEMPLATE_SOURCE_DIR;
    for (const std::string& server : servers) {
        const std::vector<shipped::Template> templates = shipped::templates_of(server, problems);
        for (const shipped::Template& shipped : templates) {
            SCOPED_TRACE(shipped.server + "/" + shipped.name);
            std::string text;
            std::string problem;
            ASSERT_TRUE(shipped::render(shipped, level, text, problem)) << problem;
            const std::string path = shipped::snapshot_path(shipped, templates.size(), level);
            if (writing_snapshots()) {
                scratch::make_dirs(fs::path(path).parent_path().string());
                scratch::write_file(path, text);
                std::cout << "wrote " << path << '\n';
            }
            if (!scratch::exists(path)) {
                ADD_FAILURE() << "the template has no snapshot " << path << "; write the "
                              << "snapshots (target policy-snapshots) and review them";
                continue;
            }
            const std::string kept = scratch::read_file(path);
            if (text != kept)
                ADD_FAILURE() << shipped.built_path << " no longer renders at " << level.name
                              << " as its snapshot; " << REWRITE_HINT << ":\n"
                              << unified_diff(path, text);
        }
    }
    for (const std::string& problem : problems) ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(Levels, RenderSnapshotTest, levelrows::every_row(), levelrows::row_name);

using RenderSnapshotFiles = ScratchTest;

// A snapshot left behind by a template that was removed or renamed would otherwise stay, showing
// a rendering no host gets; writing the snapshots removes it.
TEST_F(RenderSnapshotFiles, EverySnapshotHasItsTemplate) {
    std::vector<std::string> problems;
    const std::set<std::string> expected = expected_snapshots(problems);
    for (const std::string& problem : problems) ADD_FAILURE() << problem;
    for (const std::string& path : kept_snapshots()) {
        if (expected.count(path) != 0) continue;
        if (writing_snapshots()) {
            scratch::remove_tree(path);
            std::cout << "removed " << path << '\n';
            continue;
        }
        ADD_FAILURE() << path << " is the snapshot of no shipped template at any level; "
                      << REWRITE_HINT;
    }
}

}  // namespace
