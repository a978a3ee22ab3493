// tls-profile probe through each protocol's upgrade to TLS, against fronts built here: a few lines
// or packets of the protocol, then TLS with the test's own context. A front that upgrades must give
// the report the same context gives over implicit TLS; one that refuses, one that talks forever
// and one that sends an endless line or a huge length each end the probe with one sentence.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <qelmtls/qelmtls.hpp>

#include "support/json_text.hpp"
#include "support/local_tls_server.hpp"
#include "support/scratch_root.hpp"
#include "support/tls_fixture.hpp"
#include "support/tool_runner.hpp"

namespace {

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Far beyond what any probe here takes, short of a hanging suite.
constexpr int RUN_LIMIT_SECONDS = 60;

// Besides a good upgrade, the ways a front can fail the probe: a clear no, small pieces without
// end that only the clock stops, and an answer that only a size limit stops.
enum class Mode { upgrade, refuse, forever, endless };

// MSG_NOSIGNAL keeps a probe that has already hung up from killing the test process with SIGPIPE.
// The result is ignored because a client leaving early is a normal end here.
void send_text(int fd, const std::string& text) {
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// What the client sent, up to and with until.
std::string read_until(int fd, const std::string& until) {
    // Reads byte by byte so that nothing after until is taken from the socket: a ClientHello that
    // follows must still be there for SSL_accept. Stops at 4096 bytes or when the client closes,
    // and then returns what came, which the callers' comparisons reject.
    std::string read;
    char byte = 0;
    while (read.size() < 4096 && read.find(until) == std::string::npos &&
           recv(fd, &byte, 1, 0) == 1)
        read += byte;
    return read;
}

// Like read_until, takes no byte too many. If the client closes early the result is shorter than
// count, so callers check its content or size.
std::string read_bytes(int fd, size_t count) {
    std::string read;
    char byte = 0;
    while (read.size() < count && recv(fd, &byte, 1, 0) == 1) read += byte;
    return read;
}

// chunk every 100 ms until the client leaves or the server stops.
void talk_forever(int fd, const std::string& chunk, const std::atomic<bool>& stopping) {
    // A failed or short send means the client has gone. With the 1 s timeout of the tests a probe
    // sees about ten chunks.
    while (!stopping &&
           send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size()))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// 40000 filler bytes exceed both the 8192 byte line limit and the 16384 byte limit named in the
// expected sentences, and no line end or closing bracket ever comes.
void send_endless(int fd, const std::string& head, char filler) {
    send_text(fd, head + std::string(40000, filler));
}

// Serves one handshake and sends no application data. The fd stays open, since SSL_set_fd does not
// hand over its ownership, and SSL_free accepts the null of a failed SSL_new.
void tls_accept(SSL_CTX* ctx, int fd) {
    SSL* ssl = SSL_new(ctx);
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) SSL_shutdown(ssl);
    SSL_free(ssl);
    // A probe also offers what ctx refuses, so failed handshakes are expected. Their errors are
    // dropped so that they do not linger in this thread's OpenSSL queue.
    ERR_clear_error();
}

// Each front: the protocol's start up to the client's request for TLS, then per mode the
// server's yes (and TLS with ctx), its no, an answer that never ends, or one without bounds.
using Front = void (*)(int fd, Mode mode, SSL_CTX* ctx, const std::atomic<bool>& stopping);

void pop3_front(int fd, Mode mode, SSL_CTX* ctx, const std::atomic<bool>& stopping) {
    // A plus sign without a line end: the greeting looks promising but its first line is never
    // complete.
    if (mode == Mode::forever) return talk_forever(fd, "+", stopping);
    if (mode == Mode::endless) return send_endless(fd, "+OK ", 'a');
    send_text(fd, "+OK POP3 ready\r\n");
    if (read_until(fd, "\n") != "STLS\r\n") return;
    if (mode == Mode::refuse) return send_text(fd, "-ERR not now\r\n");
    send_text(fd, "+OK Begin TLS negotiation\r\n");
    tls_accept(ctx, fd);
}

void ftp_front(int fd, Mode mode, SSL_CTX* ctx, const std::atomic<bool>& stopping) {
    // Here each line is complete, but the hyphen after 220 marks a reply that continues, so the
    // greeting as a whole never ends.
    if (mode == Mode::forever) return talk_forever(fd, "220-still greeting\r\n", stopping);
    if (mode == Mode::endless) return send_endless(fd, "220 ", 'a');
    // A multi-line greeting whose middle line carries no code: the client has to read on to the
    // line with 220 and a space before it sends AUTH TLS.
    send_text(fd, "220-ftp.test\r\n any text between\r\n220 ready\r\n");
    if (read_until(fd, "\n") != "AUTH TLS\r\n") return;
    if (mode == Mode::refuse) return send_text(fd, "502 Command not implemented\r\n");
    send_text(fd, "234 AUTH TLS successful\r\n");
    tls_accept(ctx, fd);
}

// Builds the message from the inside out, as each length byte counts what follows it. With the 30
// character refusal, result is 37 bytes, body 42 and the message 44. Lengths are written as single
// bytes, so each must stay below 128.
std::string ldap_response(unsigned char code, const std::string& message) {
    std::string result = std::string("\x0a\x01", 2) + static_cast<char>(code) +
                         std::string("\x04\x00\x04", 3) + static_cast<char>(message.size()) +
                         message;
    // The length given to each std::string constructor matters where a literal holds zero bytes:
    // without it the text would end at the first one.
    std::string body = std::string("\x02\x01\x01\x78", 4) + static_cast<char>(result.size()) + result;
    return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
}

void ldap_front(int fd, Mode mode, SSL_CTX* ctx, const std::atomic<bool>& stopping) {
    // In LDAP the client speaks first, so the request is read before the mode is looked at. It is
    // 31 bytes: 9 of framing and the 22 characters of the StartTLS object identifier.
    if (read_bytes(fd, 31).find("1.3.6.1.4.1.1466.20037") == std::string::npos) return;
    if (mode == Mode::forever) {
        // Announces 100 bytes (0x64), a size the probe accepts, then delivers one every 100 ms.
        // That would take 10 s, so the 1 s timeout ends it and not the size limit.
        send_text(fd, std::string("\x30\x64", 2));
        return talk_forever(fd, std::string("\x04", 1), stopping);
    }
    // 0x84 says that four length bytes follow: 0x7fffffff is the 2147483647 of the expected
    // sentence. No content is sent, so the probe has to judge by the announcement alone.
    if (mode == Mode::endless) return send_text(fd, std::string("\x30\x84\x7f\xff\xff\xff", 6));
    if (mode == Mode::refuse) return send_text(fd, ldap_response(2, "unsupported extended operation"));
    send_text(fd, ldap_response(0, ""));
    tls_accept(ctx, fd);
}

void postgres_front(int fd, Mode mode, SSL_CTX* ctx, const std::atomic<bool>& stopping) {
    if (read_bytes(fd, 8) != std::string("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8)) return;
    if (mode == Mode::forever) {
        // Announces 4096 bytes (0x1000), under the 16384 limit, so the trickle that follows runs
        // into the timeout.
        send_text(fd, std::string("E\x00\x00\x10\x00", 5));
        return talk_forever(fd, "S", stopping);
    }
    // The length field counts its own four bytes, so 2147483647 here becomes 2147483643 bytes of
    // answer in the expected sentence.
    if (mode == Mode::endless) return send_text(fd, std::string("E\x7f\xff\xff\xff", 5));
    if (mode == Mode::refuse) return send_text(fd, "N");
    // The yes is a single byte with no line end, and TLS starts right after it.
    send_text(fd, "S");
    tls_accept(ctx, fd);
}

// A MariaDB server's handshake packet; with_ssl sets the SSL capability (0x0800).
std::string mysql_greeting(bool with_ssl) {
    // The two capability strings differ in one bit: read low byte first they are 0xfffe and
    // 0xf7fe, which is 0x0800 apart.
    std::string payload = std::string("\x0a", 1) + "5.5.5-10.11.6-MariaDB" + std::string(1, '\0') +
                          std::string("\x07\x00\x00\x00", 4) + "abcdefgh" + std::string(1, '\0') +
                          std::string(with_ssl ? "\xfe\xff" : "\xfe\xf7", 2) + "\x2d" +
                          std::string("\x02\x00\xff\x81\x15", 5) + std::string(10, '\0') +
                          "ijklmnopqrst" + std::string(1, '\0') + "mysql_native_password" +
                          std::string(1, '\0');
    // The header is a three byte length, low byte first, and sequence number 0. The payload is 89
    // bytes, so one byte holds its length and the other two are zero; a longer server name must
    // keep it below 256.
    return std::string(1, static_cast<char>(payload.size())) + std::string("\x00\x00\x00", 3) +
           payload;
}

void mysql_front(int fd, Mode mode, SSL_CTX* ctx, const std::atomic<bool>& stopping) {
    if (mode == Mode::forever) {
        // The header announces 1000 bytes (0x03e8, low byte first), within the limit. At one byte
        // every 100 ms they would take over a minute and a half.
        send_text(fd, std::string("\xe8\x03\x00\x00\x0a", 5));
        return talk_forever(fd, "5", stopping);
    }
    // The largest length three bytes can hold, 16777215.
    if (mode == Mode::endless) return send_text(fd, std::string("\xff\xff\xff\x00", 4));
    // The server speaks first and has no separate word for no: leaving the SSL capability out of
    // the greeting is the refusal, so that mode ends here.
    send_text(fd, mysql_greeting(mode == Mode::upgrade));
    if (mode == Mode::refuse) return;
    // The SSL request: 32 bytes after its header, sequence 1, the SSL capability asked for.
    const std::string request = read_bytes(fd, 36);
    // The size is tested first, so request[5] is within the string. It is the second capability
    // byte after the 4 byte header, where 0x0800 shows as 0x08.
    if (request.size() != 36 || request.compare(0, 4, std::string("\x20\x00\x00\x01", 4)) != 0 ||
        (static_cast<unsigned char>(request[5]) & 0x08) == 0)
        return;
    tls_accept(ctx, fd);
}

const char XMPP_STREAM[] =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='c2s1' from='chat.test' version='1.0'>";

// Serves the domain chat.test only, as a server with its own domains does.
void xmpp_front(int fd, Mode mode, SSL_CTX* ctx, const std::atomic<bool>& stopping) {
    // Relies on version being the last attribute of the client's stream header. The XML
    // declaration before it does not match, as it ends in a question mark and a bracket.
    const std::string header = read_until(fd, "'1.0'>");
    // Sent before the domain is checked because a stream error has to come inside an open stream.
    send_text(fd, XMPP_STREAM);
    if (header.find("to='chat.test'") == std::string::npos)
        return send_text(fd, "<stream:error><host-unknown "
                             "xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>");
    if (mode == Mode::forever) {
        // The features element is opened and never closed. Each chunk is 29 bytes, so about 300
        // arrive within 1 s, far below the 16384 byte limit: the timeout comes first.
        send_text(fd, "<stream:features>");
        return talk_forever(fd, " <mechanism>PLAIN</mechanism>", stopping);
    }
    if (mode == Mode::endless) return send_endless(fd, "<stream:features", 'a');
    if (mode == Mode::refuse)
        return send_text(fd, "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                             "<mechanism>PLAIN</mechanism></mechanisms></stream:features>");
    send_text(fd, "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/>"
                  "</starttls></stream:features>");
    // Reads only to the end of the starttls element, leaving the ClientHello for SSL_accept.
    if (read_until(fd, "/>").find("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>") ==
        std::string::npos)
        return;
    send_text(fd, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    tls_accept(ctx, fd);
}

// "@" stands for the endpoint in each sentence.
struct ProtocolCase {
    // The value for --starttls, also used as the name of the generated test and as the entry
    // compared with the help's table.
    const char* protocol;
    Front front;
    // Further arguments the protocol needs, added to each probe that goes through the front.
    std::vector<std::string> options;
    const char* refused;
    const char* forever;
    const char* endless;
};

// GoogleTest finds this by argument-dependent lookup and prints the protocol in place of the
// struct's raw bytes.
void PrintTo(const ProtocolCase& c, std::ostream* out) { *out << c.protocol; }

// The seconds come from the --timeout 1 of expect_ends_with, the announced sizes from the bytes
// the fronts send. The XMPP refusal is quoted up to its first 60 characters.
const ProtocolCase PROTOCOL_CASES[] = {
    {"pop3", pop3_front, {},
     R"(@ does not offer STARTTLS: it answered "-ERR not now".)",
     "no POP3 greeting from @ within 1 s.",
     "@ sent a line longer than 8192 bytes instead of POP3 greeting."},
    {"ftp", ftp_front, {},
     R"(@ does not offer STARTTLS: it answered "502 Command not implemented".)",
     "no FTP greeting from @ within 1 s.",
     "@ sent a line longer than 8192 bytes instead of FTP greeting."},
    {"ldap", ldap_front, {},
     R"(@ does not offer STARTTLS: it answered result code 2 (protocolError), "unsupported extended operation".)",
     "no answer to StartTLS from @ within 1 s.",
     "@ announced 2147483647 bytes of answer to StartTLS, more than 16384."},
    {"postgres", postgres_front, {},
     R"(@ does not offer STARTTLS: it answered "N".)",
     "no answer to SSLRequest from @ within 1 s.",
     "@ announced 2147483643 bytes of answer to SSLRequest, more than 16384."},
    {"mysql", mysql_front, {},
     R"(@ does not offer STARTTLS: it answered a handshake without the SSL capability, server "5.5.5-10.11.6-MariaDB".)",
     "no MySQL handshake from @ within 1 s.",
     "@ announced 16777215 bytes of MySQL handshake, more than 16384."},
    {"xmpp", xmpp_front, {"--xmpp-domain", "chat.test"},
     R"(@ does not offer STARTTLS: it answered "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:x...".)",
     "no XMPP stream features from @ within 1 s.",
     "@ sent more than 16384 bytes without XMPP stream features."},
};

// Kept apart from the parameterised fixture so that a test of a single front can use it through
// TEST_F.
class FrontTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        if (!tool::available()) GTEST_SKIP() << "tls-profile is not built";
        ASSERT_TRUE(tlsfixture::write_dh_files());
        // Both services have level 2: the context served is the endpoint's, the level probed
        // against is audited's, and the two must agree for a report without differences.
        scratch::write_store(R"({"default-level": 2, "services": {
            "endpoint": {"display-name": "E", "current-level": 2},
            "audited": {"display-name": "A", "current-level": 2}}})");
        ctx_.reset(QELMTLS_acquire_server_context("endpoint"));
        ASSERT_TRUE(ctx_ && tlsfixture::use_server_cert(ctx_.get(), tlsfixture::make_server_cert()));
    }

    static tool::Run probe(const std::string& endpoint, std::vector<std::string> options) {
        std::vector<std::string> arguments = {"probe", endpoint, "audited", "--json"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return tool::run_within(RUN_LIMIT_SECONDS, arguments);
    }

    // Owned by the fixture. The scripts hold the bare pointer, so it has to outlive every server
    // that runs one.
    SslCtx ctx_{nullptr, &SSL_CTX_free};
};

class ProbeProtocolTest : public FrontTest, public ::testing::WithParamInterface<ProtocolCase> {
protected:

    // Copies the function, the mode and the pointer into the script, so it does not reach back
    // into the fixture from the server's side.
    ScriptedServer::Script front(Mode mode) {
        Front front = GetParam().front;
        SSL_CTX* ctx = ctx_.get();
        return [front, mode, ctx](int fd, const std::atomic<bool>& stopping) {
            front(fd, mode, ctx, stopping);
        };
    }

    // The probe of a front in mode ends with the sentence, on standard error and in the document.
    void expect_ends_with(Mode mode, const std::string& sentence) {
        ScriptedServer server(front(mode));
        ASSERT_TRUE(server.listening());
        std::vector<std::string> options = {"--starttls", GetParam().protocol, "--timeout", "1"};
        options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());

        tool::Run run = probe(server.endpoint(), options);

        // Replaces the first placeholder only. A sentence without one would make replace throw,
        // since find then returns npos.
        std::string expected = sentence;
        expected.replace(expected.find('@'), 1, server.endpoint());
        EXPECT_EQ(run.status, 3);  // the endpoint could not be audited
        EXPECT_EQ(run.err, "tls-profile: " + expected + "\n");
        Json::Value report = jsontext::parse(run.out);
        EXPECT_EQ(report["error"], expected);
        // The first connection already settles the outcome: the probe must not try the front
        // again, and the attempt counts although TLS never began.
        EXPECT_EQ(report["handshakes"], 1) << run.out;
    }
};

TEST_P(ProbeProtocolTest, UpgradeReportsWhatImplicitTlsReports) {
    ScriptedServer front_server(front(Mode::upgrade));
    // Takes a second reference for the server, so that it and ctx_ can each release their own.
    LocalTlsServer implicit(SSL_CTX_up_ref(ctx_.get()) == 1 ? ctx_.get() : nullptr);
    ASSERT_TRUE(front_server.listening() && implicit.listening());
    std::vector<std::string> options = {"--starttls", GetParam().protocol};
    options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());

    tool::Run upgraded = probe(front_server.endpoint(), options);
    tool::Run direct = probe(implicit.endpoint(), {});

    EXPECT_EQ(upgraded.status, 0) << upgraded.err;
    Json::Value through_front = jsontext::parse(upgraded.out);
    Json::Value over_tls = jsontext::parse(direct.out);
    EXPECT_EQ(through_front["starttls"], GetParam().protocol);
    EXPECT_EQ(through_front["differences"], 0) << upgraded.out;
    // These two differ by design, in port and in protocol. Everything else has to be equal, the
    // number of handshakes included.
    for (const char* member : {"endpoint", "starttls"}) {
        through_front.removeMember(member);
        over_tls.removeMember(member);
    }
    EXPECT_EQ(through_front, over_tls) << upgraded.out << "\n" << direct.out;
}

TEST_P(ProbeProtocolTest, RefusalIsOneSentence) { expect_ends_with(Mode::refuse, GetParam().refused); }

TEST_P(ProbeProtocolTest, FrontThatTalksForeverEndsAtTheDeadline) {
    expect_ends_with(Mode::forever, GetParam().forever);
}

TEST_P(ProbeProtocolTest, EndlessLineOrHugeLengthIsBounded) {
    expect_ends_with(Mode::endless, GetParam().endless);
}

// The protocol becomes part of the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Protocols, ProbeProtocolTest, ::testing::ValuesIn(PROTOCOL_CASES),
                         [](const auto& info) { return std::string(info.param.protocol); });

// Without --xmpp-domain the stream asks for the host of HOST:PORT, which this server does not
// serve: its stream error is the sentence.
TEST_F(FrontTest, XmppDomainDefaultsToTheHost) {
    SSL_CTX* ctx = ctx_.get();
    ScriptedServer server([ctx](int fd, const std::atomic<bool>& stopping) {
        // The front is willing to upgrade, so the domain alone can make this probe fail.
        xmpp_front(fd, Mode::upgrade, ctx, stopping);
    });
    ASSERT_TRUE(server.listening());

    tool::Run run = probe(server.endpoint(), {"--starttls", "xmpp", "--timeout", "1"});

    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "tls-profile: " + server.endpoint() +
                           R"( is not an XMPP server ready for login: it answered )"
                           R"("<stream:error><host-unknown xmlns='urn:ietf:params:xml:ns:xm...".)"
                           "\n");
}

// The rows of the protocol table as probe --help prints it.
std::vector<std::string> help_table_rows() {
    // Returns no rows when the heading is not found, which makes both callers fail instead of
    // passing on nothing.
    const std::string help = tool::run_within(RUN_LIMIT_SECONDS, {"probe", "--help"}).out;
    std::vector<std::string> rows;
    // The heading is wrapped as the help is; the rows follow the line that ends it.
    const std::string heading_end = "what is said before TLS:\n";
    const std::string::size_type start = help.find(heading_end);
    if (start == std::string::npos) return rows;
    std::istringstream lines(help.substr(start + heading_end.size()));
    // The table ends at the first empty line.
    for (std::string line; std::getline(lines, line) && !line.empty();) rows.push_back(line);
    return rows;
}

// Every protocol of the tool's table is a row of the fronts here, or one of the mail fronts of
// probe_test.cpp: a protocol added to the table without its fronts fails here.
TEST(ProtocolTableTest, EveryProtocolHasItsFronts) {
    if (!tool::available()) GTEST_SKIP() << "tls-profile is not built";
    std::set<std::string> tested = {"smtp", "imap"};
    for (const ProtocolCase& c : PROTOCOL_CASES) tested.insert(c.protocol);
    std::set<std::string> listed;
    // Skips the two spaces of indent and takes the word up to the next space: in a row starting
    // with pop3 that space is at 6, so 4 characters are taken.
    for (const std::string& row : help_table_rows())
        listed.insert(row.substr(2, row.find(' ', 2) - 2));
    // Equality works both ways: it also fails when a protocol tested here is no longer in the
    // help.
    EXPECT_EQ(listed, tested);
}

// The README shows the table as the help prints it.
TEST(ProtocolTableTest, ReadmeShowsTheHelpsTable) {
    if (!tool::available()) GTEST_SKIP() << "tls-profile is not built";
    std::ifstream file(std::string(QELMTLS_TEST_DATA_DIR) + "/../../README.md");
    // If the file cannot be opened the text is empty, and the search below fails.
    const std::string readme((std::istreambuf_iterator<char>(file)), {});
    // The fences belong to the text searched for, so the README's block must hold these rows and
    // nothing more.
    std::string block = "```\n";
    for (const std::string& row : help_table_rows()) block += row + "\n";
    block += "```\n";
    // The two fences alone are 8 bytes: this stops the test when the help gave no rows.
    ASSERT_GT(block.size(), 8u);
    EXPECT_NE(readme.find(block), std::string::npos) << block;
}

}  // namespace
