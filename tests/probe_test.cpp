// tls-profile probe against endpoints built here: TLS servers that differ from a level in their
// suites, their certificate or their DH group, endpoints that are no TLS servers at all, and mail
// servers that reach TLS through STARTTLS.
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <qelmtls/qelmtls.hpp>

#include "support/child_process.hpp"
#include "support/json_text.hpp"
#include "endpoint_probe.hpp"
#include "support/lingering_tls_server.hpp"
#include "support/local_tls_server.hpp"
#include "support/scratch_root.hpp"
#include "support/terminal_runner.hpp"
#include "support/tls_fixture.hpp"
#include "support/tool_runner.hpp"

namespace {

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Far beyond what any probe here takes, short of a hanging suite.
constexpr int RUN_LIMIT_SECONDS = 60;

class ProbeTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        if (!tool::available()) GTEST_SKIP() << "tls-profile is not built";
        ASSERT_TRUE(tlsfixture::write_dh_files());
    }

    // "endpoint" gets the context that is served; "audited" is the service the probe checks
    // against.
    static void write_levels(int endpoint_level, int audited_level) {
        scratch::write_store(R"({"default-level": 2, "services": {
            "endpoint": {"display-name": "E", "current-level": )" +
                             std::to_string(endpoint_level) + R"(},
            "audited": {"display-name": "A", "current-level": )" +
                             std::to_string(audited_level) + "}}}");
    }

    // The context the library gives "endpoint", with a certificate, changed as a case says.
    static SSL_CTX* endpoint_context(const tlsfixture::ServerCert& cert,
                                     const std::function<bool(SSL_CTX*)>& change = nullptr) {
        SslCtx ctx(QELMTLS_acquire_server_context("endpoint"), &SSL_CTX_free);
        if (!ctx || !tlsfixture::use_server_cert(ctx.get(), cert) || (change && !change(ctx.get())))
            return nullptr;
        return ctx.release();
    }

    static tool::Run probe(const std::string& endpoint, std::vector<std::string> options = {}) {
        std::vector<std::string> arguments = {"probe", endpoint, "audited"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return tool::run_within(RUN_LIMIT_SECONDS, arguments);
    }
};

const Json::Value& version_row(const Json::Value& report, const std::string& version) {
    static const Json::Value none;
    for (const Json::Value& row : report["ciphers"])
        if (row["version"] == version) return row;
    return none;
}

std::vector<std::string> sorted_names(const Json::Value& names) {
    std::vector<std::string> sorted;
    for (const Json::Value& name : names) sorted.push_back(name.asString());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

std::vector<std::string> differing_checks(const Json::Value& report) {
    std::vector<std::string> differing;
    for (const Json::Value& check : report["checks"])
        if (check["result"] != "ok") differing.push_back(check["check"].asString());
    return differing;
}

const Json::Value& check_row(const Json::Value& report, const std::string& name) {
    static const Json::Value none;
    for (const Json::Value& check : report["checks"])
        if (check["check"] == name) return check;
    return none;
}

// ---------------------------------------------------------------------------------------------
// TLS endpoints that differ from their level

struct VersionSuites {
    const char* version;
    std::vector<std::string> accepted;  // sorted; empty: not looked at
    size_t missing;
    std::vector<std::string> extra;     // sorted
};

struct SuiteCase {
    const char* name;
    int level;
    bool ecdsa;
    std::function<bool(SSL_CTX*)> change;
    std::vector<std::string> differing;
    std::vector<VersionSuites> versions;
    std::vector<std::string> certificate_types;
};

void PrintTo(const SuiteCase& c, std::ostream* out) { *out << c.name; }

class ProbeSuitesTest : public ProbeTest, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(ProbeSuitesTest, ReportsMissingAndExtraSuitesByName) {
    const SuiteCase& c = GetParam();
    write_levels(c.level, c.level);
    LocalTlsServer server(endpoint_context(
        c.ecdsa ? tlsfixture::make_ecdsa_server_cert() : tlsfixture::make_server_cert(), c.change));
    ASSERT_TRUE(server.listening());

    tool::Run run = probe(server.endpoint(), {"--json"});

    EXPECT_EQ(run.status, c.differing.empty() ? 0 : 1) << run.err;
    Json::Value report = jsontext::parse(run.out);
    EXPECT_EQ(differing_checks(report), c.differing) << run.out;
    EXPECT_EQ(sorted_names(report["certificate-types"]), c.certificate_types);
    for (const VersionSuites& version : c.versions) {
        const Json::Value& row = version_row(report, version.version);
        if (!version.accepted.empty()) {
            EXPECT_EQ(sorted_names(row["accepted"]), version.accepted) << version.version;
        }
        EXPECT_EQ(row["missing"].size(), version.missing) << version.version << ": " << run.out;
        EXPECT_EQ(sorted_names(row["extra"]), version.extra) << version.version;
    }
}

bool serve_only(SSL_CTX* ctx, const char* cipher, const char* suite) {
    return SSL_CTX_set_cipher_list(ctx, cipher) == 1 && SSL_CTX_set_ciphersuites(ctx, suite) == 1;
}

bool add_to_modern(SSL_CTX* ctx, const std::string& ciphers) {
    const std::string list = qelmtls::policy_for(1)->ciphers + (":" + ciphers);
    return SSL_CTX_set_cipher_list(ctx, list.c_str()) == 1;
}

const SuiteCase SUITE_CASES[] = {
    // 1 of the 5 modern RSA suites of TLS 1.2 and 1 of the 3 of TLS 1.3.
    {"subset_of_modern", 1, false,
     [](SSL_CTX* ctx) {
         return serve_only(ctx, "ECDHE-RSA-AES256-GCM-SHA384", "TLS_AES_256_GCM_SHA384");
     },
     {"TLS 1.2 ciphers", "TLS 1.3 ciphers"},
     {{"TLS 1.2", {"ECDHE-RSA-AES256-GCM-SHA384"}, 4, {}},
      {"TLS 1.3", {"TLS_AES_256_GCM_SHA384"}, 2, {}}},
     {"RSA"}},
    {"modern_with_extra_suites", 1, false,
     [](SSL_CTX* ctx) { return add_to_modern(ctx, "AES128-SHA:AES256-GCM-SHA384"); },
     {"TLS 1.2 other ciphers"},
     {{"TLS 1.2", {}, 0, {"AES128-SHA", "AES256-GCM-SHA384"}}, {"TLS 1.3", {}, 0, {}}},
     {"RSA"}},
    // The ECDSA suites are the ones expected of an ECDSA certificate, none missing.
    {"modern_with_ecdsa_certificate", 1, true, nullptr, {},
     {{"TLS 1.2", {}, 0, {}}, {"TLS 1.3", {}, 0, {}}},
     {"ECDSA"}},
    {"intermediate_with_ecdsa_certificate", 2, true, nullptr, {},
     {{"TLS 1.0", {}, 0, {}}, {"TLS 1.2", {}, 0, {}}},
     {"ECDSA"}},
    // RFC 3526 group 14 has the size of ffdhe2048, the level's group, and is not it.
    {"intermediate_with_other_dh_group", 2, false,
     [](SSL_CTX* ctx) { return tlsfixture::use_dh_parameters(ctx, tlsfixture::modp2048_pem()); },
     {"DHE (TLS 1.2)"},
     {{"TLS 1.2", {}, 0, {}}},
     {"RSA"}},
};

INSTANTIATE_TEST_SUITE_P(Endpoints, ProbeSuitesTest, ::testing::ValuesIn(SUITE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// What a report says of the endpoint, without the figures of the run itself.
Json::Value findings_of(const std::string& report) {
    Json::Value findings = jsontext::parse(report);
    findings.removeMember("handshakes");
    findings.removeMember("endpoint");
    return findings;
}

// A handshake ends as soon as the client holds what it asks, with a server that then closes the
// connection at once: after the ServerHello for a suite below TLS 1.3 or a group in TLS 1.3,
// after the server's first flight below TLS 1.3 otherwise; a TLS 1.3 suite, whose certificate the
// report takes, is finished. A server that keeps the connection of a failed handshake on, as Exim
// on GnuTLS does for half a second, has the rest answered to the end: connections given up by the
// probe but held by the server once filled Exim's smtp_accept_max, and it greeted the probe with
// a 421. A server that keeps sending on such a connection keeps it too. Either way the report is
// the same.
TEST_F(ProbeTest, HandshakesEndEarlyOnlyWithAServerThatClosesAtOnce) {
    write_levels(2, 2);
    using Keeping = LingeringTlsServer::Keeping;
    struct Kept {
        const char* name;
        std::chrono::milliseconds linger;
        Keeping keeping;
    };
    const Kept servers[3] = {
        {"a server that closes them", std::chrono::milliseconds(0), Keeping::silent},
        {"a server that keeps failed connections", std::chrono::milliseconds(600), Keeping::silent},
        {"a server that keeps sending on them", std::chrono::milliseconds(3000), Keeping::sending},
    };
    std::string reports[3];
    for (int lingering = 0; lingering < 3; ++lingering) {
        SCOPED_TRACE(servers[lingering].name);
        SSL_CTX* served = endpoint_context(tlsfixture::make_server_cert());
        ASSERT_NE(served, nullptr);
        LingeringTlsServer server(served, servers[lingering].linger, servers[lingering].keeping);
        ASSERT_TRUE(server.listening());

        tool::Run run = probe(server.endpoint(), {"--json"});

        EXPECT_EQ(run.status, 0) << run.err << run.out;
        reports[lingering] = run.out;
        EXPECT_GT(server.finished(), 0);
        const int broken_off = server.broken_off_below_tls13() + server.broken_off_in_tls13();
        if (lingering == 0) {
            EXPECT_GT(server.broken_off_below_tls13(), tls_profile::ENDPOINT_OVERLAP);
            EXPECT_GT(server.broken_off_in_tls13(), 0);
        } else {
            // Only those under way when the first was found to be kept.
            EXPECT_GT(broken_off, 0);
            EXPECT_LE(broken_off, tls_profile::ENDPOINT_OVERLAP);
            // Exim's smtp_accept_max unless set otherwise.
            EXPECT_LT(server.most_held(), 20);
        }
    }
    EXPECT_EQ(findings_of(reports[0]), findings_of(reports[1]));
    EXPECT_EQ(findings_of(reports[0]), findings_of(reports[2]));
}

TEST_F(ProbeTest, OtherDhGroupOfTheSameSizeIsNamed) {
    write_levels(2, 2);
    LocalTlsServer server(endpoint_context(tlsfixture::make_server_cert(), [](SSL_CTX* ctx) {
        return tlsfixture::use_dh_parameters(ctx, tlsfixture::modp2048_pem());
    }));
    ASSERT_TRUE(server.listening());

    Json::Value report = jsontext::parse(probe(server.endpoint(), {"--json"}).out);

    const Json::Value& dhe = check_row(report, "DHE (TLS 1.2)");
    EXPECT_EQ(dhe["expected"], "2048 bits ffdhe2048");
    EXPECT_EQ(dhe["measured"], "2048 bits modp_2048");
    EXPECT_EQ(report["dh-compared-by"], "value");
    EXPECT_EQ(report["dh-bits"], 2048);
}

// A server without the group the client sends its key share for asks in a HelloRetryRequest for
// one it takes: that group is accepted, as after the second hello, and so on down the list.
TEST_F(ProbeTest, GroupsAServerAsksForInARetryAreAccepted) {
    write_levels(2, 2);
    LocalTlsServer server(endpoint_context(tlsfixture::make_server_cert(), [](SSL_CTX* ctx) {
        return SSL_CTX_set1_groups_list(ctx, "X25519:secp384r1") == 1;
    }));
    ASSERT_TRUE(server.listening());

    Json::Value report = jsontext::parse(probe(server.endpoint(), {"--json"}).out);

    ASSERT_EQ(report["groups"].size(), 2u) << report.toStyledString();
    EXPECT_EQ(report["groups"][0], "secp384r1");
    EXPECT_EQ(report["groups"][1], "X25519");
    EXPECT_EQ(check_row(report, "groups (TLS 1.3)")["measured"], "secp384r1 X25519");
}

TEST_F(ProbeTest, TextNamesTheMissingSuites) {
    write_levels(1, 1);
    LocalTlsServer server(endpoint_context(tlsfixture::make_server_cert(), [](SSL_CTX* ctx) {
        return serve_only(ctx, "ECDHE-RSA-AES256-GCM-SHA384", "TLS_AES_256_GCM_SHA384");
    }));
    ASSERT_TRUE(server.listening());

    tool::Run run = probe(server.endpoint());

    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("\nTLS 1.2 ciphers        5 for RSA                       "
                           "1 accepted, 4 missing                  DIFFERS\n"),
              std::string::npos)
        << run.out;
    // Each missing suite by name, none of them the one served.
    const std::string label = "\nTLS 1.3 missing: ";
    std::string::size_type start = run.out.find(label);
    ASSERT_NE(start, std::string::npos) << run.out;
    start += label.size();
    std::string names = run.out.substr(start, run.out.find('\n', start) - start);
    EXPECT_EQ(std::count(names.begin(), names.end(), ' '), 1) << names;
    EXPECT_EQ(names.find("TLS_AES_256_GCM_SHA384"), std::string::npos);
    EXPECT_EQ(run.err, "tls-profile: " + server.endpoint() +
                           " differs from the modern (1) level of audited in 2 checks.\n");
}

// ---------------------------------------------------------------------------------------------
// Endpoints that are no TLS servers: each ends within its deadline with one sentence, exit 1

void wait_until_peer_leaves(int fd, const std::atomic<bool>& stopping) {
    char buffer[4096];
    while (!stopping) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 50) > 0 && recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
}

void answer_http(int fd, const std::atomic<bool>&) {
    char buffer[4096];
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

void close_at_once(int, const std::atomic<bool>&) {}

void reset_at_once(int fd, const std::atomic<bool>&) {
    linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// The start of a TLS handshake record, a byte every 200 ms: each byte is an answer, none ends it.
void trickle_tls(int fd, const std::atomic<bool>& stopping) {
    const std::string record_start("\x16\x03\x03\x40\x00", 5);
    for (size_t sent = 0; !stopping; ++sent) {
        char byte = sent < record_start.size() ? record_start[sent] : '\0';
        if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// A greeting that never ends: a continuation line every 200 ms.
void trickle_greeting_lines(int fd, const std::atomic<bool>& stopping) {
    const std::string line = "220-still greeting\r\n";
    while (!stopping &&
           send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

std::string read_line(int fd) {
    std::string line;
    char byte = 0;
    while (line.size() < 1000 && recv(fd, &byte, 1, 0) == 1 && byte != '\n') line += byte;
    return line;
}

void send_text(int fd, const std::string& text) {
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

void tls_accept(SSL_CTX* ctx, int fd) {
    SSL* ssl = SSL_new(ctx);
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

// A mail server's plain-text start, then TLS with ctx when ctx is given.
ScriptedServer::Script smtp_front(SSL_CTX* ctx) {
    return [ctx](int fd, const std::atomic<bool>&) {
        send_text(fd, "220 mail.test ESMTP ready\r\n");
        if (read_line(fd).rfind("EHLO ", 0) != 0) return;
        send_text(fd, "250-mail.test\r\n250-PIPELINING\r\n250 STARTTLS\r\n");
        if (read_line(fd) != "STARTTLS\r") return;
        send_text(fd, "220 2.0.0 Ready to start TLS\r\n");
        if (ctx != nullptr) tls_accept(ctx, fd);
    };
}

ScriptedServer::Script imap_front(SSL_CTX* ctx) {
    return [ctx](int fd, const std::atomic<bool>&) {
        send_text(fd, "* OK [CAPABILITY IMAP4rev1 STARTTLS] mail.test ready\r\n");
        if (read_line(fd) != "a STARTTLS\r") return;
        send_text(fd, "* NOTE untagged lines may come first\r\na OK Begin TLS negotiation now\r\n");
        if (ctx != nullptr) tls_accept(ctx, fd);
    };
}

struct NotTlsCase {
    const char* name;
    std::function<ScriptedServer::Script()> script;
    std::vector<std::string> options;
    const char* sentence;  // "@" stands for the endpoint
};

void PrintTo(const NotTlsCase& c, std::ostream* out) { *out << c.name; }

class ProbeNotTlsTest : public ProbeTest, public ::testing::WithParamInterface<NotTlsCase> {};

std::string with_endpoint(std::string sentence, const std::string& endpoint) {
    sentence.replace(sentence.find('@'), 1, endpoint);
    return sentence;
}

TEST_P(ProbeNotTlsTest, EndsAsAnErrorWithItsDocument) {
    const NotTlsCase& c = GetParam();
    write_levels(1, 1);
    ScriptedServer server(c.script());
    ASSERT_TRUE(server.listening());
    std::vector<std::string> options = {"--json", "--timeout", "1"};
    options.insert(options.end(), c.options.begin(), c.options.end());

    tool::Run run = probe(server.endpoint(), options);

    const std::string sentence = with_endpoint(c.sentence, server.endpoint());
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "tls-profile: " + sentence + "\n");
    Json::Value report = jsontext::parse(run.out);
    EXPECT_EQ(report["error"], sentence);
    EXPECT_EQ(report["endpoint"], server.endpoint());
    EXPECT_FALSE(report.isMember("checks")) << run.out;
    // The verdict in the words each endpoint of check --json has.
    EXPECT_EQ(report["status"], "failed");
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["message"].asString() + ".", sentence);
    EXPECT_TRUE(report["differences"].isNull()) << run.out;
}

const NotTlsCase NOT_TLS_CASES[] = {
    {"never_answers", [] { return wait_until_peer_leaves; }, {}, "no answer from @ within 1 s."},
    {"answers_http", [] { return answer_http; }, {},
     R"(@ is not a TLS endpoint: it answered "HTTP/1.1 400 Bad Request".)"},
    {"closes_at_once", [] { return close_at_once; }, {},
     "@ is not a TLS endpoint: it closed every connection without a TLS answer."},
    {"resets_at_once", [] { return reset_at_once; }, {},
     "@ is not a TLS endpoint: it closed every connection without a TLS answer."},
    {"trickles_bytes", [] { return trickle_tls; }, {},
     "the handshake with @ did not finish within 1 s."},
    {"smtp_greeting_without_starttls", [] { return smtp_front(nullptr); }, {},
     R"(@ is not a TLS endpoint: it answered "220 mail.test ESMTP ready" (an SMTP greeting: )"
     R"(probe it with --starttls smtp).)"},
    {"imap_greeting_without_starttls", [] { return imap_front(nullptr); }, {},
     R"(@ is not a TLS endpoint: it answered "* OK [CAPABILITY IMAP4rev1 STARTTLS] mail.test )"
     R"(ready" (an IMAP greeting: probe it with --starttls imap).)"},
    {"pop3_greeting_without_starttls",
     [] {
         return ScriptedServer::Script(
             [](int fd, const std::atomic<bool>&) { send_text(fd, "+OK POP3 ready\r\n"); });
     },
     {},
     R"(@ is not a TLS endpoint: it answered "+OK POP3 ready" (a POP3 greeting: probe it with )"
     R"(--starttls pop3).)"},
    {"smtp_server_probed_as_imap", [] { return smtp_front(nullptr); }, {"--starttls", "imap"},
     R"(@ is not an IMAP server ready for login: it answered "220 mail.test ESMTP ready".)"},
    {"silent_mail_server", [] { return wait_until_peer_leaves; }, {"--starttls", "smtp"},
     "no SMTP greeting from @ within 1 s."},
    {"smtp_trickles_bytes", [] { return trickle_tls; }, {"--starttls", "smtp"},
     "no SMTP greeting from @ within 1 s."},
    {"smtp_greeting_never_ends", [] { return trickle_greeting_lines; }, {"--starttls", "smtp"},
     "no SMTP greeting from @ within 1 s."},
};

INSTANTIATE_TEST_SUITE_P(Endpoints, ProbeNotTlsTest, ::testing::ValuesIn(NOT_TLS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// STARTTLS: a mail front that upgrades to the level's TLS matches the level

struct StarttlsCase {
    const char* name;
    const char* protocol;
    ScriptedServer::Script (*front)(SSL_CTX*);
};

void PrintTo(const StarttlsCase& c, std::ostream* out) { *out << c.name; }

class ProbeStarttlsTest : public ProbeTest, public ::testing::WithParamInterface<StarttlsCase> {};

TEST_P(ProbeStarttlsTest, UpgradedEndpointMatchesItsLevel) {
    const StarttlsCase& c = GetParam();
    write_levels(2, 2);
    SslCtx ctx(endpoint_context(tlsfixture::make_server_cert()), &SSL_CTX_free);
    ASSERT_TRUE(ctx);
    ScriptedServer server(c.front(ctx.get()));
    ASSERT_TRUE(server.listening());

    tool::Run run = probe(server.endpoint(), {"--json", "--starttls", c.protocol});

    EXPECT_EQ(run.status, 0) << run.err;
    Json::Value report = jsontext::parse(run.out);
    EXPECT_EQ(report["starttls"], c.protocol);
    EXPECT_EQ(report["differences"], 0) << run.out;
    EXPECT_EQ(report["status"], "matches");
    EXPECT_EQ(report["ok"], true);
    EXPECT_TRUE(report["message"].isNull()) << run.out;
    EXPECT_EQ(report["accepted-protocols"].size(), 4u);
}

const StarttlsCase STARTTLS_CASES[] = {
    {"smtp", "smtp", smtp_front},
    {"imap", "imap", imap_front},
};

INSTANTIATE_TEST_SUITE_P(Mail, ProbeStarttlsTest, ::testing::ValuesIn(STARTTLS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The probe's own options

struct UsageCase {
    const char* name;
    std::vector<std::string> options;
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class ProbeUsageTest : public ProbeTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(ProbeUsageTest, WrongOptionIsAUsageError) {
    write_levels(1, 1);
    ClosedPort port;

    tool::Run run = probe(port.endpoint(), GetParam().options);

    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
}

const UsageCase USAGE_CASES[] = {
    {"starttls_unknown", {"--starttls", "gopher"}},
    // An implicit TLS scheme is no protocol to speak first.
    {"starttls_implicit_scheme", {"--starttls", "pop3s"}},
    {"timeout_zero", {"--timeout", "0"}},
    {"timeout_negative", {"--timeout", "-1"}},
    {"timeout_not_a_number", {"--timeout", "soon"}},
    // nan passes every comparison with a bound as false: it must not pass as in range.
    {"timeout_nan", {"--timeout", "nan"}},
    {"timeout_infinite", {"--timeout", "inf"}},
    // More than one endpoint's bound would flood it.
    {"jobs_over_the_bound", {"--jobs", "5"}},
    {"jobs_zero", {"--jobs", "0"}},
};

INSTANTIATE_TEST_SUITE_P(Options, ProbeUsageTest, ::testing::ValuesIn(USAGE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that reads a hello below TLS 1.2 and never answers it, the connection left open, and
// serves the rest with ctx: as coturn does with a version it has no context for.
ScriptedServer::Script silent_below_tls12(SSL_CTX* ctx) {
    return [ctx](int fd, const std::atomic<bool>& stopping) {
        // The record header, the handshake's type and length, then the hello's version.
        unsigned char start[11] = {};
        if (recv(fd, start, sizeof start, MSG_PEEK | MSG_WAITALL) != sizeof start) return;
        if (start[0] == 0x16 && (start[9] << 8 | start[10]) < TLS1_2_VERSION)
            wait_until_peer_leaves(fd, stopping);
        else
            tls_accept(ctx, fd);
    };
}

// The probe opens with a hello of every version: a server that lets a TLS 1.0 hello go
// unanswered is probed, each version it is silent to refused, as the same context answering
// every hello reports it.
TEST_F(ProbeTest, ServerSilentToOldHellosIsProbedAsOneThatRefusesThem) {
    write_levels(1, 1);
    const tlsfixture::ServerCert& cert = tlsfixture::make_server_cert();
    SslCtx ctx(endpoint_context(cert), &SSL_CTX_free);
    ASSERT_TRUE(ctx);
    ScriptedServer silent(silent_below_tls12(ctx.get()));
    LocalTlsServer answering(endpoint_context(cert));
    ASSERT_TRUE(silent.listening() && answering.listening());

    // One at a time, as the scripted server serves them: each silent hello costs one timeout.
    tool::Run run = probe(silent.endpoint(), {"--json", "--timeout", "1", "--jobs", "1"});
    tool::Run expected_run = probe(answering.endpoint(), {"--json", "--timeout", "1", "--jobs", "1"});

    EXPECT_EQ(run.status, 0) << run.err;
    Json::Value report = jsontext::parse(run.out), expected = jsontext::parse(expected_run.out);
    EXPECT_EQ(check_row(report, "TLS 1.0")["measured"], "refused") << run.out;
    EXPECT_EQ(check_row(report, "TLS 1.1")["measured"], "refused") << run.out;
    report.removeMember("endpoint");
    expected.removeMember("endpoint");
    EXPECT_EQ(report, expected) << run.out << "\n" << expected_run.out;
}

// Each handshake well within its timeout, the many of the old level together beyond the bound.
TEST_F(ProbeTest, WholeProbeEndsWithinItsBound) {
    write_levels(3, 3);
    LocalTlsServer server(endpoint_context(tlsfixture::make_server_cert()),
                          std::chrono::milliseconds(60));
    ASSERT_TRUE(server.listening());

    // One handshake after another: this server serves one connection at a time, so handshakes
    // side by side would wait out each other's delay and time out one by one instead.
    tool::Run run = probe(server.endpoint(), {"--json", "--timeout", "0.25", "--jobs", "1"});

    const std::string sentence = "the probe of " + server.endpoint() + " did not finish within 3 s.";
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "tls-profile: " + sentence + "\n");
    EXPECT_EQ(jsontext::parse(run.out)["error"], sentence);
}

struct ProbeJobsCase {
    const char* name;
    std::vector<std::string> options;
    int most;  // handshakes the server may see under way at once
};

void PrintTo(const ProbeJobsCase& c, std::ostream* out) { *out << c.name; }

class ProbeJobsTest : public ProbeTest, public ::testing::WithParamInterface<ProbeJobsCase> {};

// A server that serves clients side by side sees at most the probe's bound at once, and the
// report is the one a probe of one handshake after another gives.
TEST_P(ProbeJobsTest, KeepsWithinItsBoundAndReportsAsOneAfterAnother) {
    const ProbeJobsCase& c = GetParam();
    write_levels(2, 2);
    const tlsfixture::ServerCert& cert = tlsfixture::make_server_cert();
    ConcurrentTlsServer server(endpoint_context(cert), std::chrono::milliseconds(20));
    ASSERT_TRUE(server.listening());
    LocalTlsServer alone(endpoint_context(cert));
    ASSERT_TRUE(alone.listening());
    std::vector<std::string> options = {"--json"};
    options.insert(options.end(), c.options.begin(), c.options.end());

    tool::Run run = probe(server.endpoint(), options);
    tool::Run one_by_one = probe(alone.endpoint(), {"--json", "--jobs", "1"});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LE(server.most_at_once(), c.most);
    if (c.most > 1) {
        EXPECT_GT(server.most_at_once(), 1);
    }
    Json::Value report = jsontext::parse(run.out), expected = jsontext::parse(one_by_one.out);
    report.removeMember("endpoint");
    expected.removeMember("endpoint");
    EXPECT_EQ(report, expected) << run.out << "\n" << one_by_one.out;
}

const ProbeJobsCase PROBE_JOBS_CASES[] = {
    {"default_jobs", {}, 4},
    {"two_jobs", {"--jobs", "2"}, 2},
    {"one_job", {"--jobs", "1"}, 1},
};

INSTANTIATE_TEST_SUITE_P(Jobs, ProbeJobsTest, ::testing::ValuesIn(PROBE_JOBS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Exit status of a child that cannot make the namespaces (no CAP_SYS_ADMIN, a locked-down
// container): the test is skipped there.
constexpr int NO_NAMESPACES = 77;

// In a network and mount namespace of this child's own, resolv.conf names a loopback UDP port
// that takes every query and never answers: a resolver gone silent. Returns NO_NAMESPACES when
// that cannot be made.
int with_silent_resolver(const std::function<int()>& body) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return NO_NAMESPACES;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return NO_NAMESPACES;
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    if (control < 0 || ioctl(control, SIOCGIFFLAGS, &loopback) != 0) return NO_NAMESPACES;
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    if (ioctl(control, SIOCSIFFLAGS, &loopback) != 0) return NO_NAMESPACES;
    const int resolver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (resolver < 0 || bind(resolver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return NO_NAMESPACES;
    const std::string resolv_conf = std::string(qelmtls::PATH_PREFIX) + "/resolv.conf";
    scratch::write_file(resolv_conf, "nameserver 127.0.0.1\n");
    if (mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return NO_NAMESPACES;
    return body();
}

// getaddrinfo has no deadline: a silent resolver took the probe past its own bound (10 s at
// --timeout 0.5, against 6 s), once per handshake. The name is looked up once, within a step.
TEST_F(ProbeTest, SilentResolverEndsTheProbeWithinItsTimeout) {
    write_levels(1, 1);
    child::Child run = child::start([](int report_fd) {
        return with_silent_resolver([report_fd] {
            const auto start = std::chrono::steady_clock::now();
            tool::Run probed = tool::run_within(
                RUN_LIMIT_SECONDS, {"probe", "silent.example:443", "audited", "--timeout", "0.5"});
            const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
            child::send(report_fd, std::to_string(probed.status) + " " + std::to_string(took) +
                                       " " + probed.err);
            return 0;
        });
    });
    ASSERT_GT(run.pid, 0);
    const std::string report = child::receive_all(run.report_fd);
    const int status = child::finish(run);
    if (status == NO_NAMESPACES) GTEST_SKIP() << "cannot make a network namespace here";
    ASSERT_EQ(status, 0);
    std::istringstream words(report);
    int probe_status = -1;
    long long took = -1;
    words >> probe_status >> took;
    words.get();
    const std::string err(std::istreambuf_iterator<char>(words), {});
    EXPECT_EQ(probe_status, 3);
    EXPECT_EQ(err, "tls-profile: cannot resolve silent.example: no answer within 0.5 s.\n");
    // The documented bound of the whole probe, 12 timeouts; one step is what it takes.
    EXPECT_LT(took, 6000);
}

TEST_F(ProbeTest, ServiceWithoutContextStillPrintsItsDocument) {
    scratch::write_store(R"({"default-level": 2, "services": {}})");
    ClosedPort port;

    tool::Run run = probe(port.endpoint(), {"--json"});

    EXPECT_EQ(run.status, 1);
    Json::Value report = jsontext::parse(run.out);
    EXPECT_EQ(report["error"], "service audited has not joined the framework.");
    EXPECT_EQ(report["service"], "audited");
    EXPECT_TRUE(report["starttls"].isNull());
}

// ---------------------------------------------------------------------------------------------
// The progress line: on a terminal's standard error only, and gone before the result

const char CLEAR_LINE[] = "\r\033[K";

struct ProgressCase {
    const char* name;
    std::vector<std::string> options;
    bool shown;
};

void PrintTo(const ProgressCase& c, std::ostream* out) { *out << c.name; }

class ProbeProgressLineTest : public ProbeTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProbeProgressLineTest, ShowsOnATerminalAndIsErasedBeforeTheResult) {
    const ProgressCase& c = GetParam();
    write_levels(2, 2);
    // Slow enough that the line is drawn more than once.
    LocalTlsServer server(endpoint_context(tlsfixture::make_server_cert()),
                          std::chrono::milliseconds(5));
    ASSERT_TRUE(server.listening());
    std::vector<std::string> arguments = {"probe", server.endpoint(), "audited", "--jobs", "1"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());

    tool::Run run = tool::run_on_terminal(RUN_LIMIT_SECONDS, arguments);

    EXPECT_EQ(run.status, 0) << run.out;
    const std::string::size_type last_clear = run.out.rfind(CLEAR_LINE);
    if (!c.shown) {
        EXPECT_EQ(last_clear, std::string::npos) << run.out;
        return;
    }
    const std::string first = std::string(CLEAR_LINE) + "probe of " + server.endpoint() + ": 1 of about ";
    EXPECT_EQ(run.out.rfind(first, 0), 0u) << run.out;
    // The last clear erases the line: the result starts on a clean line, the progress gone.
    ASSERT_NE(last_clear, std::string::npos);
    const std::string result = "probe of " + server.endpoint() + " against";
    EXPECT_EQ(run.out.substr(last_clear + std::strlen(CLEAR_LINE), result.size()), result) << run.out;
    EXPECT_EQ(run.out.find("handshakes", last_clear), std::string::npos) << run.out;
}

const ProgressCase PROGRESS_CASES[] = {
    {"text", {}, true},
    {"json", {"--json"}, false},
    {"quiet", {"-q"}, false},
};

INSTANTIATE_TEST_SUITE_P(Terminal, ProbeProgressLineTest, ::testing::ValuesIn(PROGRESS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard error in a file gets the sentences alone, never a line drawn for the eye.
TEST_F(ProbeTest, NoProgressWhenStandardErrorIsNoTerminal) {
    write_levels(2, 2);
    LocalTlsServer server(endpoint_context(tlsfixture::make_server_cert()));
    ASSERT_TRUE(server.listening());

    tool::Run run = probe(server.endpoint());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
}

}  // namespace
