// Several processes join, leave and change the levels of their own services at once while others
// acquire server contexts: every change is there at the end, and every read sees a whole store.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/qelmtls.hpp>

#include "support/child_process.hpp"
#include "support/json_text.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"
#include "support/tls_fixture.hpp"

namespace {

constexpr int kWriters = 4;
constexpr int kRounds = 40;
constexpr int kReaders = 3;
constexpr int kLeastReads = 50;

std::string own_service(int writer, char which) {
    return "writer" + std::to_string(writer) + "-" + which;
}

// The level a writer gives in a round: each writer and each of its services its own sequence.
qelmtls::TlsProfileLevel level_in_round(int writer, int round, int shift) {
    return qelmtls::TlsProfileLevel(1 + (round + writer + shift) % 3);
}

// Joined before the writers start and never touched by them.
const char kSteadyServices[] =
    R"({"steady": {"display-name": "Steady", "current-level": 1}})";

// Each round joins both own services, sets their levels and leaves the second again; the first
// writer also moves the default level. Every failed operation is reported as a line.
int run_writer(int writer, int report_fd) {
    qelmtls::APIProvider api;
    qelmtls::DataStoreProvider store;
    const std::string a = own_service(writer, 'a'), b = own_service(writer, 'b');
    std::string failures;
    auto expect_zero = [&](const char* operation, int result) {
        if (result != 0)
            failures += std::string(operation) + " gave " + std::to_string(result) + "\n";
    };
    for (int round = 0; round < kRounds; ++round) {
        expect_zero("join", api.join_framework(jsontext::registration_config({a, b})));
        expect_zero("set a", store.set_service_level(a, level_in_round(writer, round, 0)));
        expect_zero("set b", store.set_service_level(b, level_in_round(writer, round, 1)));
        expect_zero("leave b", api.leave_framework(jsontext::registration_config({b})));
        if (writer == 0)
            expect_zero("set default", store.set_default_level(level_in_round(0, round, 2)));
    }
    return child::send(report_fd, failures) ? 0 : 1;
}

bool stop_requested(int stop_fd) {
    pollfd ready{stop_fd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}

// One read: a context for "steady" always; for a writer's service a context, or the one line that
// says it is not joined just now. Anything else is reported.
std::string read_once(int reader, int read, int& contexts, int& unjoined) {
    const std::string service =
        read % 2 == 0 ? "steady"
                      : own_service((reader + read) % kWriters, read % 4 == 1 ? 'a' : 'b');
    testlog::clear();
    SSL_CTX* ctx = QELMTLS_acquire_server_context(service.c_str());
    const std::vector<std::string> lines = testlog::texts();
    QELMTLS_release_context(ctx);
    const bool legitimately_unjoined =
        service != "steady" &&
        lines == std::vector<std::string>{"Service is not joined framework. " + service};
    if (ctx != nullptr && lines.empty()) {
        ++contexts;
        return "";
    }
    if (ctx == nullptr && legitimately_unjoined) {
        ++unjoined;
        return "";
    }
    return "read of " + service + " gave " + (ctx ? "a context" : "no context") + " with:\n" +
           testlog::dump();
}

int run_reader(int reader, int stop_fd, int report_fd) {
    int reads = 0, contexts = 0, unjoined = 0;
    std::string failures;
    for (; reads < kLeastReads || !stop_requested(stop_fd); ++reads) {
        failures += read_once(reader, reads, contexts, unjoined);
        int level = qelmtls::DataStoreProvider().get_service_level("steady");
        if (level != 1) failures += "steady read as level " + std::to_string(level) + "\n";
    }
    std::ostringstream report;
    report << reads << " " << contexts << " " << unjoined << "\n" << failures;
    return child::send(report_fd, report.str()) ? 0 : 1;
}

Json::Value expected_store() {
    Json::Value store;
    store["services"] = jsontext::parse(kSteadyServices);
    store["default-level"] = level_in_round(0, kRounds - 1, 2);
    for (int writer = 0; writer < kWriters; ++writer) {
        Json::Value& entry = store["services"][own_service(writer, 'a')];
        entry["display-name"] = jsontext::display_name(own_service(writer, 'a'));
        entry["current-level"] = level_in_round(writer, kRounds - 1, 0);
    }
    return store;
}

using RobustConcurrency = ScratchTest;

TEST_F(RobustConcurrency, WritersOfDistinctServicesAndReadersAtOnce) {
    ASSERT_TRUE(tlsfixture::write_dh_files());
    scratch::write_store(std::string(R"({"default-level": 2, "services": )") + kSteadyServices + "}");
    int stop[2];
    ASSERT_EQ(0, pipe(stop));
    std::vector<child::Child> writers, readers;
    for (int reader = 0; reader < kReaders; ++reader)
        readers.push_back(child::start([&, reader](int fd) {
            close(stop[1]);
            return run_reader(reader, stop[0], fd);
        }));
    for (int writer = 0; writer < kWriters; ++writer)
        writers.push_back(child::start([&, writer](int fd) {
            close(stop[1]);
            return run_writer(writer, fd);
        }));
    close(stop[0]);

    for (child::Child& writer : writers) {
        EXPECT_EQ("", child::receive_all(writer.report_fd));
        EXPECT_EQ(0, child::finish(writer));
    }
    close(stop[1]);
    int reads = 0, contexts = 0, unjoined = 0;
    for (child::Child& reader : readers) {
        std::istringstream report(child::receive_all(reader.report_fd));
        int r = 0, c = 0, u = 0;
        report >> r >> c >> u;
        reads += r, contexts += c, unjoined += u;
        EXPECT_EQ(r, c + u) << report.rdbuf();
        EXPECT_EQ(0, child::finish(reader));
    }
    const int writes = kRounds * (4 * kWriters + 1);
    printf(
        "[ figures  ] %d writer and %d reader processes: %d writes, %d reads (%d contexts, %d not "
        "joined at the time)\n",
        kWriters, kReaders, writes, reads, contexts, unjoined);

    EXPECT_EQ(expected_store(), jsontext::parse(scratch::read_store()));
    for (int writer = 0; writer < kWriters; ++writer) {
        EXPECT_TRUE(scratch::exists(scratch::descriptor_path(own_service(writer, 'a'))));
        EXPECT_EQ("/bin/true",
                  scratch::link_target(scratch::reloader_link_path(own_service(writer, 'a'))));
        EXPECT_FALSE(scratch::exists(scratch::descriptor_path(own_service(writer, 'b'))));
        EXPECT_FALSE(scratch::exists(scratch::reloader_link_path(own_service(writer, 'b'))));
    }
}

}  // namespace
