// What the engine tells a front while probes run: counts that reach the handshakes the probes
// made, one call at a time, and for a queue the endpoint each handshake was made with.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <csignal>

#include <gtest/gtest.h>

#include <qelmtls/qelmtls.hpp>

#include "endpoint_probe.hpp"
#include "failure_text.hpp"
#include "probe_queue.hpp"
#include "service_context.hpp"
#include "support/local_tls_server.hpp"
#include "support/scratch_root.hpp"
#include "support/tls_fixture.hpp"

namespace {

using namespace tls_profile;
using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

class ProbeProgressTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        ASSERT_TRUE(tlsfixture::write_dh_files());
        scratch::write_store(R"({"default-level": 2, "services": {
            "served": {"display-name": "S", "current-level": 3},
            "audited": {"display-name": "A", "current-level": 2}}})");
        ContextFailure error;
        level_ = read_service_context("audited", error);
        ASSERT_TRUE(level_) << failure_text(error);
    }

    static SSL_CTX* served_context() {
        SslCtx ctx(QELMTLS_acquire_server_context("served"), &SSL_CTX_free);
        if (!ctx || !tlsfixture::use_server_cert(ctx.get())) return nullptr;
        return ctx.release();
    }

    std::optional<ServiceContext> level_;
};

// Every call, in the order heard: made never falls, never passes expected, and the last call is
// exact with what the probe counted.
void expect_counts_reach(const std::vector<HandshakeCount>& heard, int handshakes) {
    ASSERT_FALSE(heard.empty());
    for (std::size_t i = 0; i < heard.size(); ++i) {
        EXPECT_LE(heard[i].made, heard[i].expected) << "call " << i;
        if (i > 0) {
            EXPECT_GE(heard[i].made, heard[i - 1].made) << "call " << i;
        }
        if (i + 1 < heard.size()) {
            EXPECT_FALSE(heard[i].exact) << "call " << i;
        }
    }
    EXPECT_TRUE(heard.back().exact);
    EXPECT_EQ(heard.back().made, handshakes);
    EXPECT_EQ(heard.back().expected, handshakes);
}

TEST_F(ProbeProgressTest, OneProbesCountsReachItsHandshakes) {
    SslCtx served(served_context(), &SSL_CTX_free);
    ASSERT_TRUE(served);
    std::vector<HandshakeCount> heard;
    int handshakes_heard = 0;
    const ProbeFindings findings = probe_through(
        memory_handshaker(served.get()), Endpoint{"in-memory", "1"}, ProbeFailure{}, *level_,
        [&](const HandshakeCount& count) {
            if (heard.empty() || count.made != heard.back().made) ++handshakes_heard;
            heard.push_back(count);
        });
    ASSERT_EQ(failure_text(findings.error), "");
    expect_counts_reach(heard, findings.handshakes);
    EXPECT_EQ(handshakes_heard, findings.handshakes);
    // The first call follows the first handshake.
    EXPECT_EQ(heard.front().made, 1);
}

// Probes side by side, with endpoints that answer and one that refuses every connection: each
// handshake is told with the endpoint it was made with, and the observer is never entered twice.
TEST_F(ProbeProgressTest, QueueTellsEachEndpointsHandshakes) {
    std::signal(SIGPIPE, SIG_IGN);
    LocalTlsServer first(served_context());
    LocalTlsServer second(served_context());
    ClosedPort closed;
    ASSERT_TRUE(first.listening() && second.listening());
    std::vector<QueuedProbe> probes;
    for (const std::string& text : {first.endpoint(), closed.endpoint(), second.endpoint()})
        probes.push_back({*parse_endpoint(text), Starttls::none, &*level_});
    ProbeQueueLimits limits;
    limits.jobs = 8;
    std::vector<QueueProgress> heard;
    std::map<std::size_t, int> made_by;  // endpoint -> handshakes told of it
    std::atomic<int> inside{0};
    bool overlapped = false;
    const std::vector<QueuedFindings> results =
        probe_queue(probes, limits, [&](const QueueProgress& progress) {
            if (inside.fetch_add(1) != 0) overlapped = true;
            const int before = heard.empty() ? 0 : heard.back().handshakes.made;
            made_by[progress.endpoint] += progress.handshakes.made - before;
            heard.push_back(progress);
            inside.fetch_sub(1);
        });
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(overlapped);
    int handshakes = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(made_by[i], results[i].findings.handshakes) << "endpoint " << i;
        handshakes += results[i].findings.handshakes;
    }
    EXPECT_EQ(failure_text(results[0].findings.error), "");
    EXPECT_NE(failure_text(results[1].findings.error), "");
    ASSERT_FALSE(heard.empty());
    for (const QueueProgress& progress : heard) {
        EXPECT_EQ(progress.endpoints, 3u);
        EXPECT_LE(progress.handshakes.made, progress.handshakes.expected);
    }
    EXPECT_EQ(heard.back().endpoints_done, 3u);
    EXPECT_TRUE(heard.back().handshakes.exact);
    EXPECT_EQ(heard.back().handshakes.made, handshakes);
    EXPECT_EQ(heard.back().handshakes.expected, handshakes);
}

// A probe the deadline leaves out counts as done with no handshake.
TEST_F(ProbeProgressTest, EndpointNotReachedEndsWithNoHandshake) {
    ClosedPort closed;
    std::vector<QueuedProbe> probes = {{*parse_endpoint(closed.endpoint()), Starttls::none, &*level_}};
    ProbeQueueLimits limits;
    limits.deadline = Clock::now();
    std::vector<QueueProgress> heard;
    probe_queue(probes, limits, [&](const QueueProgress& progress) { heard.push_back(progress); });
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].endpoints_done, 1u);
    EXPECT_EQ(heard[0].handshakes.made, 0);
    EXPECT_EQ(heard[0].handshakes.expected, 0);
    EXPECT_TRUE(heard[0].handshakes.exact);
}

}  // namespace
