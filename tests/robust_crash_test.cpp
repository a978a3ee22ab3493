// A writer killed with SIGKILL at random moments while it joins, leaves and changes levels: after
// every kill the store loads and holds the state before or after the operation it was in, and
// what a killed save leaves beside its target is taken up by the next save.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/qelmtls.hpp>

#include "datastore.hpp"
#include "support/child_process.hpp"
#include "support/file_tree.hpp"
#include "support/json_text.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"
#include "writer_lock.hpp"

namespace {

constexpr int kKills = 250;
constexpr unsigned kSeed = 20261222;

struct Step {
    enum Kind { join, leave, service_level, default_level } kind;
    std::vector<std::string> services;
    int level;
};

// The writer's work, repeated for as long as it lives. Every step is idempotent, so a step that
// was cut short can simply be run again.
const std::vector<Step> kCycle = {
    {Step::join, {"web"}, 0},           {Step::service_level, {"web"}, 1},
    {Step::default_level, {}, 3},       {Step::join, {"mail", "dns"}, 0},
    {Step::service_level, {"mail"}, 2}, {Step::leave, {"web"}, 0},
    {Step::default_level, {}, 1},       {Step::service_level, {"dns"}, 3},
    {Step::join, {"web"}, 0},           {Step::leave, {"mail", "dns"}, 0},
    {Step::service_level, {"web"}, 0},  {Step::leave, {"web"}, 0},
};

const Step& step_at(uint32_t index) { return kCycle[index % kCycle.size()]; }

void perform(const Step& step) {
    qelmtls::APIProvider api;
    qelmtls::DataStoreProvider store;
    switch (step.kind) {
        case Step::join:
            api.join_framework(jsontext::registration_config(step.services));
            break;
        case Step::leave:
            api.leave_framework(jsontext::registration_config(step.services));
            break;
        case Step::service_level:
            store.set_service_level(step.services[0], qelmtls::TlsProfileLevel(step.level));
            break;
        case Step::default_level:
            store.set_default_level(qelmtls::TlsProfileLevel(step.level));
            break;
    }
}

// What the store should hold: the default level and each joined service's own level.
struct Model {
    int default_level = 2;
    std::map<std::string, int> levels;

    Model after(const Step& step) const {
        Model next = *this;
        for (const std::string& service : step.services) {
            if (step.kind == Step::join) next.levels.emplace(service, 0);
            if (step.kind == Step::leave) next.levels.erase(service);
            if (step.kind == Step::service_level && next.levels.count(service) != 0)
                next.levels[service] = step.level;
        }
        if (step.kind == Step::default_level) next.default_level = step.level;
        return next;
    }

    Json::Value document() const {
        Json::Value document;
        document["default-level"] = default_level;
        document["services"] = Json::Value(Json::objectValue);
        for (const auto& [service, level] : levels) {
            document["services"][service]["display-name"] = jsontext::display_name(service);
            document["services"][service]["current-level"] = level;
        }
        return document;
    }
};

// The writer reports the index of every step it completed.
int run_writer(uint32_t first, int report_fd) {
    for (uint32_t index = first; index < first + 1000; ++index) {
        perform(step_at(index));
        if (!child::send(report_fd, std::string(reinterpret_cast<char*>(&index), sizeof index)))
            return 1;
    }
    return 0;
}

bool temporary_file_left() {
    const std::string store_directory = qelmtls::DATASTORE_DIR, services = qelmtls::SERVICES_DIR;
    for (const std::string& dir : {store_directory, services})
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().filename().string()[0] == '.' &&
                entry.path() != qelmtls::writer_lock_path())
                return true;
    return false;
}

using RobustCrash = ScratchTest;

TEST_F(RobustCrash, WriterKilledAtRandomMomentsLeavesTheStoreBeforeOrAfterItsStep) {
    scratch::write_store(Model().document().toStyledString());
    std::mt19937 rng(kSeed);
    Model model;
    uint32_t next = 0;
    int cut_before = 0, cut_after = 0, temporary_files = 0;
    for (int kill_number = 0; kill_number < kKills; ++kill_number) {
        child::Child writer = child::start([next](int fd) { return run_writer(next, fd); });
        ASSERT_GT(writer.pid, 0);
        // Let it complete a few steps, then strike somewhere within the next one or two.
        uint32_t completed = 0, index = 0;
        for (uint32_t wait_for = rng() % 3; completed < wait_for; ++completed)
            ASSERT_TRUE(child::receive(writer.report_fd, &index, sizeof index));
        usleep(rng() % 3000);
        kill(writer.pid, SIGKILL);
        while (child::receive(writer.report_fd, &index, sizeof index)) ++completed;
        ASSERT_EQ(128 + SIGKILL, child::finish(writer));

        for (uint32_t i = 0; i < completed; ++i) model = model.after(step_at(next++));
        const Model cut = model.after(step_at(next));
        testlog::clear();
        const Json::Value stored = qelmtls::load_datastore();
        ASSERT_FALSE(stored.isNull()) << "kill " << kill_number << ": " << testlog::dump();
        if (stored == model.document()) {
            ++cut_before;
        } else {
            ASSERT_EQ(cut.document(), stored) << "kill " << kill_number << " in step " << next;
            model = cut;
            ++next;
            ++cut_after;
        }
        if (temporary_file_left()) ++temporary_files;
    }
    printf(
        "[ figures  ] %d kills: %d left the state before the step they cut, %d the state after; "
        "%d left a temporary file; %u steps completed\n",
        kKills, cut_before, cut_after, temporary_files, next);

    // One more save of each file removes every temporary file that a killed writer left.
    qelmtls::DataStoreProvider().set_default_level(qelmtls::TLS_PROFILE_MODERN);
    const Json::Value all = jsontext::registration_config({"web", "mail", "dns"});
    ASSERT_EQ(0, qelmtls::APIProvider().join_framework(all));
    ASSERT_EQ(0, qelmtls::APIProvider().leave_framework(all));
    std::vector<std::string> left;
    for (const auto& [path, entry] : filetree::take(qelmtls::DATASTORE_DIR)) left.push_back(path);
    const std::string services = qelmtls::SERVICES_DIR, config = qelmtls::CONFIG_DIR;
    EXPECT_EQ(
        (std::vector<std::string>{qelmtls::writer_lock_path(), config.substr(0, config.size() - 1),
                                  qelmtls::DATASTORE_PATH,
                                  services.substr(0, services.size() - 1)}),
        left);
    EXPECT_EQ(filetree::Tree(), filetree::take(qelmtls::LOCAL_RELOADER_DIR));
    EXPECT_EQ(jsontext::parse(R"({"default-level": 1, "services": {}})"),
              jsontext::parse(scratch::read_store()));
}

}  // namespace
