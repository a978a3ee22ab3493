// The probe's measuring code without sockets: the same handshakes and checks as tls-profile probe,
// against a server context in this process (memory_handshaker), so that what a probe concludes
// about each level is pinned down apart from connecting, STARTTLS and timing.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/qelmtls.hpp>

#include "endpoint_probe.hpp"
#include "failure_text.hpp"
#include "service_context.hpp"
#include "support/scratch_root.hpp"
#include "support/tls_fixture.hpp"

namespace {

using namespace tls_profile;
using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

const Endpoint IN_MEMORY{"in-memory", "1"};

class EngineProbeTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        ASSERT_TRUE(tlsfixture::write_dh_files());
    }

    // "served" gets the context that answers the handshakes; "audited" is the level checked.
    static void write_levels(int served_level, int audited_level) {
        scratch::write_store(R"({"default-level": 2, "services": {
            "served": {"display-name": "S", "current-level": )" +
                             std::to_string(served_level) + R"(},
            "audited": {"display-name": "A", "current-level": )" +
                             std::to_string(audited_level) + "}}}");
    }

    static SslCtx served_context() {
        SslCtx ctx(QELMTLS_acquire_server_context("served"), &SSL_CTX_free);
        if (ctx && !tlsfixture::use_server_cert(ctx.get())) ctx.reset();
        return ctx;
    }

    static ServiceContext audited_level() {
        ContextFailure error;
        std::optional<ServiceContext> level = read_service_context("audited", error);
        EXPECT_TRUE(level) << failure_text(error);
        return level.value_or(ServiceContext{});
    }

    static ProbeFindings probe(SSL_CTX* served, const ServiceContext& level) {
        const ProbeFailure no_error;
        return probe_through(memory_handshaker(served), IN_MEMORY, no_error, level);
    }
};

const ProbeCheck* check_named(const ProbeFindings& findings, const std::string& name) {
    auto found = std::find_if(findings.checks.begin(), findings.checks.end(),
                              [&](const ProbeCheck& check) { return check.name == name; });
    return found != findings.checks.end() ? &*found : nullptr;
}

struct LevelCase {
    int level;
    const char* tls10;  // what the level expects of TLS 1.0
    const char* dhe;    // the DHE row's name, "" for a level that has none
    const char* dhe_expected;
};

// gtest would print the case's bytes, padding included, which valgrind rightly calls uninitialised.
void PrintTo(const LevelCase& level_case, std::ostream* out) { *out << "level " << level_case.level; }

class EngineProbeLevels : public EngineProbeTest, public ::testing::WithParamInterface<LevelCase> {};

// The library's own context at a level matches that level in every check: the report a probe of a
// correctly configured server gives.
TEST_P(EngineProbeLevels, TheLevelsOwnContextMatchesInEveryCheck) {
    const LevelCase& level_case = GetParam();
    write_levels(level_case.level, level_case.level);
    SslCtx served = served_context();
    ASSERT_TRUE(served);
    const ProbeFindings findings = probe(served.get(), audited_level());
    ASSERT_EQ(failure_text(findings.error), "");
    EXPECT_EQ(findings.differences(), 0);
    for (const ProbeCheck& check : findings.checks)
        EXPECT_TRUE(check.ok) << check.name << ": expected " << check.expected << ", measured "
                              << check.measured;
    const ProbeCheck* tls10 = check_named(findings, "TLS 1.0");
    ASSERT_NE(tls10, nullptr);
    EXPECT_EQ(tls10->expected, level_case.tls10);
    const ProbeCheck* tls13 = check_named(findings, "TLS 1.3");
    ASSERT_NE(tls13, nullptr);
    EXPECT_EQ(tls13->measured.rfind("accepted, TLS_", 0), 0u) << tls13->measured;
    if (level_case.dhe[0] != '\0') {
        const ProbeCheck* dhe = check_named(findings, level_case.dhe);
        ASSERT_NE(dhe, nullptr);
        EXPECT_EQ(dhe->expected, level_case.dhe_expected);
    }
    // One handshake per accepted suite and one more per version, then the key exchange.
    EXPECT_GT(findings.handshakes, static_cast<int>(findings.checks.size()));
    ASSERT_EQ(findings.measurement.ciphers.size(), 4u);
}

// The probe learns all it reports from the server's first flight and answers none of them: the
// server starts every handshake and finishes not one, and still the report holds the suites, the
// DH group and the certificate's key, which only that flight carries.
TEST_P(EngineProbeLevels, EveryHandshakeEndsAfterTheServersFirstFlight) {
    const LevelCase& level_case = GetParam();
    write_levels(level_case.level, level_case.level);
    SslCtx served = served_context();
    ASSERT_TRUE(served);
    const ProbeFindings findings = probe(served.get(), audited_level());
    ASSERT_EQ(failure_text(findings.error), "");
    EXPECT_EQ(findings.differences(), 0);
    EXPECT_GT(SSL_CTX_sess_accept(served.get()), 0);
    EXPECT_EQ(SSL_CTX_sess_accept_good(served.get()), 0);
    EXPECT_EQ(findings.measurement.certificate_types, std::vector<std::string>{"RSA"});
    if (level_case.dhe[0] != '\0') {
        const ProbeCheck* dhe = check_named(findings, level_case.dhe);
        ASSERT_NE(dhe, nullptr);
        EXPECT_EQ(dhe->measured, level_case.dhe_expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachLevel, EngineProbeLevels,
    ::testing::Values(LevelCase{1, "refused", "", ""},
                      LevelCase{2, "accepted", "DHE (TLS 1.2)", "2048 bits ffdhe2048"},
                      LevelCase{3, "accepted", "DHE (TLS 1.2)", "1024 bits"}),
    [](const ::testing::TestParamInfo<LevelCase>& info) {
        return "Level" + std::to_string(info.param.level);
    });

// A server at the old level audited against modern: the versions modern refuses are accepted.
TEST_F(EngineProbeTest, AnOlderLevelDiffersWhereItSpeaksMore) {
    write_levels(3, 1);
    SslCtx served = served_context();
    ASSERT_TRUE(served);
    const ProbeFindings findings = probe(served.get(), audited_level());
    ASSERT_EQ(failure_text(findings.error), "");
    EXPECT_GT(findings.differences(), 0);
    for (const char* version : {"TLS 1.0", "TLS 1.1"}) {
        const ProbeCheck* check = check_named(findings, version);
        ASSERT_NE(check, nullptr);
        EXPECT_FALSE(check->ok);
        EXPECT_EQ(check->expected, "refused");
        EXPECT_EQ(check->measured.rfind("accepted, ", 0), 0u) << check->measured;
    }
}

// A server that leaves out one of the level's suites is reported missing that one suite by name.
TEST_F(EngineProbeTest, ASuiteLeftOutIsMissingByName) {
    write_levels(1, 1);
    SslCtx served = served_context();
    ASSERT_TRUE(served);
    ASSERT_EQ(SSL_CTX_set_cipher_list(served.get(), "ECDHE-RSA-AES256-GCM-SHA384"), 1);
    const ProbeFindings findings = probe(served.get(), audited_level());
    ASSERT_EQ(failure_text(findings.error), "");
    const ProbeCheck* ciphers = check_named(findings, "TLS 1.2 ciphers");
    ASSERT_NE(ciphers, nullptr);
    EXPECT_FALSE(ciphers->ok);
    const auto tls12 = std::find_if(findings.measurement.ciphers.begin(), findings.measurement.ciphers.end(),
                                    [](const CipherAudit& audit) { return audit.version == TLS1_2_VERSION; });
    ASSERT_NE(tls12, findings.measurement.ciphers.end());
    EXPECT_EQ(tls12->accepted, std::vector<std::string>{"ECDHE-RSA-AES256-GCM-SHA384"});
    EXPECT_FALSE(tls12->missing.empty());
    EXPECT_TRUE(tls12->extra.empty());
}

// A transport that gives up ends the probe at once with its reason and no checks.
TEST_F(EngineProbeTest, ATransportThatGivesUpEndsTheProbeWithItsReason) {
    write_levels(2, 2);
    ProbeFailure reason;
    int calls = 0;
    Handshaker gone = [&](const ClientOffer&) -> std::optional<Handshake> {
        ++calls;
        reason = probe_failure(FailureKind::cannot_connect, IN_MEMORY);
        reason.error_number = ECONNREFUSED;
        return std::nullopt;
    };
    const ProbeFindings findings = probe_through(gone, IN_MEMORY, reason, audited_level());
    EXPECT_EQ(failure_text(findings.error), "cannot connect to in-memory:1: Connection refused");
    EXPECT_TRUE(findings.checks.empty());
    EXPECT_EQ(findings.handshakes, 1);
    EXPECT_EQ(calls, 1);
}

// A peer that refuses every offer without a TLS answer is no TLS endpoint.
TEST_F(EngineProbeTest, APeerWithoutATlsAnswerIsNoTlsEndpoint) {
    write_levels(2, 2);
    const ProbeFailure no_error;
    Handshaker silent = [](const ClientOffer&) -> std::optional<Handshake> { return Handshake{}; };
    const ProbeFindings findings = probe_through(silent, IN_MEMORY, no_error, audited_level());
    EXPECT_EQ(failure_text(findings.error),
              "in-memory:1 is not a TLS endpoint: it closed every connection without a TLS answer");
    EXPECT_TRUE(findings.checks.empty());
}

}  // namespace
