// The tool's words for each failure of a probe: the sentences probe and check have always printed,
// made now from the engine's data, and the peer's bytes in them escaped and cut short whatever
// they hold, so that a hostile server cannot steer the terminal or stretch a report.
#include <netdb.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_text.hpp"

namespace {

using namespace tls_profile;

// The host at which most cases fail. A resolver failure names the host alone, while the other
// sentences about it add the port after a colon.
const Endpoint WEB{"web.example", "443"};
// A host that has colons of its own, so the sentence must put it in brackets to keep the port
// apart from the address.
const Endpoint V6{"::1", "25"};

// Builds a failure that quotes no bytes from the peer. The awaited text goes into the sentence as
// given, which is why the cases pass whole phrases such as "answer to STLS".
ProbeFailure with(FailureKind kind, const std::string& awaited = "") {
    return probe_failure(kind, WEB, awaited);
}

// Builds a failure that quotes the peer. The words go through peer_failure, which also cuts them,
// rather than being set on the struct. The protocol is set afterwards and serves the kinds that
// say which server was expected: "postgres" comes out as "a PostgreSQL server".
ProbeFailure answered(FailureKind kind, const std::string& words, const std::string& protocol = "",
                      const std::string& awaited = "") {
    ProbeFailure failure = peer_failure(kind, WEB, words, awaited);
    failure.protocol = protocol;
    return failure;
}

// Builds a failure for input that went over a bound. The limit is the most that was accepted, in
// bytes or in lines depending on the kind. The count is what the peer announced and stays 0 except
// for packet_too_large, whose sentence prints both numbers: 16777215 announced, more than 16384.
ProbeFailure limited(FailureKind kind, const std::string& awaited, std::size_t limit,
                     std::size_t count = 0) {
    ProbeFailure failure = with(kind, awaited);
    failure.limit = limit;
    failure.count = count;
    return failure;
}

// The reason for a failed lookup is spread over two numbers. With EAI_SYSTEM it lies in the errno
// value, so EMFILE must give "Too many open files"; with EAI_NONAME it is the resolver's own text,
// and the errno value is 0.
ProbeFailure unresolved(int status, int error_number) {
    ProbeFailure failure = with(FailureKind::cannot_resolve);
    failure.resolver_status = status;
    failure.error_number = error_number;
    return failure;
}

// Joins the bracketed host with an errno value whose system text ends the sentence. It takes no
// arguments, so the table can name it directly where other rows need a lambda.
ProbeFailure refused_connection() {
    ProbeFailure failure = probe_failure(FailureKind::cannot_connect, V6);
    failure.error_number = ECONNREFUSED;
    return failure;
}

// The diagnostic is the peer's own text and may be empty. Code 53 with a diagnostic prints the
// code, its name and the quoted text; code 7 with an empty one prints the bare code, without a
// trailing comma or empty quotes.
ProbeFailure ldap_result(long code, const std::string& diagnostic) {
    ProbeFailure failure = answered(FailureKind::ldap_refused, diagnostic);
    failure.result_code = code;
    return failure;
}

// A step that waited 5 s of a probe of 60 s, or an outer deadline of 30 s.
ProbeFailure timed_out(ProbeFailure failure, bool probe_bound, double outer_seconds = 0) {
    TimeLimits limits;
    limits.step_seconds = 5;
    limits.probe_seconds = 60;
    limits.outer_seconds = outer_seconds;
    // The flag in the deadline decides which limit the sentence blames. False gives the step's 5
    // s, true gives the probe's 60 s, and true together with an outer limit of 30 gives the 30 s
    // deadline. The deadline's time is simply now, so no case has to wait.
    return expired(std::move(failure), limits, Deadline{Clock::now(), probe_bound});
}

struct FailureCase {
    const char* name;
    // A function rather than a value, so the failure is built inside the running test and not
    // while the table is being initialised.
    std::function<ProbeFailure()> failure;
    std::string sentence;
};

// Five times the 60 characters a sentence may quote, so the cut and the "..." after it must both
// show. At namespace scope the lambda in the table can use it without a capture.
const std::string LONG_LINE(300, 'a');

// One row for each sentence or variant of it. The first member becomes part of the test's name, so
// it must be unique and hold only letters, digits and underscores. Expected text is written out in
// full rather than built by the code under test, so a changed comma fails a row.
const std::vector<FailureCase> CASES = {
    {"none", [] { return ProbeFailure{}; }, ""},
    {"unknown_name", [] { return unresolved(EAI_NONAME, 0); },
     std::string("cannot resolve web.example: ") + gai_strerror(EAI_NONAME)},
    {"resolver_system_error", [] { return unresolved(EAI_SYSTEM, EMFILE); },
     "cannot resolve web.example: Too many open files"},
    {"resolver_silent", [] { return timed_out(with(FailureKind::cannot_resolve), false); },
     "cannot resolve web.example: no answer within 5 s"},
    {"connection_refused", refused_connection, "cannot connect to [::1]:25: Connection refused"},
    {"connect_silent", [] { return timed_out(with(FailureKind::cannot_connect), false); },
     "cannot connect to web.example:443: no answer within 5 s"},
    {"no_greeting", [] { return timed_out(with(FailureKind::no_reply, "POP3 greeting"), false); },
     "no POP3 greeting from web.example:443 within 5 s"},
    {"probe_bound", [] { return timed_out(with(FailureKind::no_reply, "answer"), true); },
     "the probe of web.example:443 did not finish within 60 s"},
    {"outer_deadline", [] { return timed_out(with(FailureKind::cannot_connect), true, 30); },
     "the deadline of 30 s passed during the probe of web.example:443"},
    {"handshake_unfinished",
     [] { return timed_out(with(FailureKind::handshake_unfinished), false); },
     "the handshake with web.example:443 did not finish within 5 s"},
    {"peer_closed", [] { return with(FailureKind::peer_closed, "answer to STLS"); },
     "web.example:443 closed the connection instead of sending answer to STLS"},
    {"line_too_long", [] { return limited(FailureKind::line_too_long, "SMTP greeting", 8192); },
     "web.example:443 sent a line longer than 8192 bytes instead of SMTP greeting"},
    {"too_many_lines", [] { return limited(FailureKind::too_many_lines, "answer to EHLO", 100); },
     "the answer to EHLO from web.example:443 has more than 100 lines"},
    {"packet_too_large",
     [] { return limited(FailureKind::packet_too_large, "MySQL handshake", 16384, 16777215); },
     "web.example:443 announced 16777215 bytes of MySQL handshake, more than 16384"},
    {"no_end_in_sight",
     [] { return limited(FailureKind::no_end_in_sight, "XMPP stream features", 16384); },
     "web.example:443 sent more than 16384 bytes without XMPP stream features"},
    {"cannot_send", [] { return with(FailureKind::cannot_send, "AUTH TLS"); },
     "cannot send AUTH TLS to web.example:443"},
    {"bytes_before_handshake",
     [] { return answered(FailureKind::bytes_before_handshake, "\x16\x03\x01"); },
     "web.example:443 sent \"\\x16\\x03\\x01\" after agreeing to TLS, before the handshake"},
    {"not_server", [] { return answered(FailureKind::not_server, "HTTP/1.1 400", "postgres"); },
     "web.example:443 is not a PostgreSQL server: it answered \"HTTP/1.1 400\""},
    {"smtp_not_ready", [] { return answered(FailureKind::not_ready, "554 go away", "smtp"); },
     "web.example:443 is not an SMTP server ready for mail: it answered \"554 go away\""},
    {"mysql_not_ready",
     [] { return answered(FailureKind::not_ready, "1130 Host is not allowed", "mysql"); },
     "web.example:443 is not a MySQL server ready for login: it answered \"1130 Host is not "
     "allowed\""},
    {"command_refused",
     [] { return answered(FailureKind::command_refused, "502 no", "", "EHLO"); },
     "web.example:443 refused EHLO: it answered \"502 no\""},
    {"starttls_not_offered", [] { return answered(FailureKind::starttls_not_offered, "N"); },
     "web.example:443 does not offer STARTTLS: it answered \"N\""},
    {"ldap_refused_named", [] { return ldap_result(53, "no TLS here"); },
     "web.example:443 does not offer STARTTLS: it answered result code 53 (unwillingToPerform), "
     "\"no TLS here\""},
    {"ldap_refused_bare", [] { return ldap_result(7, ""); },
     "web.example:443 does not offer STARTTLS: it answered result code 7"},
    {"no_ssl_capability", [] { return answered(FailureKind::no_ssl_capability, "8.0.36"); },
     "web.example:443 does not offer STARTTLS: it answered a handshake without the SSL "
     "capability, server \"8.0.36\""},
    {"ldap_bad_length", [] { return with(FailureKind::ldap_bad_length); },
     "web.example:443 sent an LDAP message without a length it can have"},
    {"ldap_bad_response", [] { return with(FailureKind::ldap_bad_response); },
     "web.example:443 sent an answer to StartTLS that is no LDAP extended response"},
    {"not_tls", [] { return answered(FailureKind::not_tls, "220 mail ESMTP\r\n250 ok"); },
     "web.example:443 is not a TLS endpoint: it answered \"220 mail ESMTP\""},
    {"no_tls_answer", [] { return with(FailureKind::no_tls_answer); },
     "web.example:443 is not a TLS endpoint: it closed every connection without a TLS answer"},
    {"not_reached",
     [] {
         // Filled in by hand, because this failure has no endpoint: the probe was not started, and
         // its sentence names no host.
         ProbeFailure failure;
         failure.kind = FailureKind::not_reached;
         // A fraction must survive as "0.5 s", while the whole numbers in the other rows print
         // without decimals.
         failure.seconds = 0.5;
         return failure;
     },
     "not probed: the deadline of 0.5 s had passed"},
    // What a hostile peer says reaches the sentence escaped: control bytes, quotes and bytes that
    // are not ASCII, and no more than 60 characters of its first line.
    {"control_bytes", [] { return answered(FailureKind::not_tls, "\x1b[2J\"\\\x7f"); },
     "web.example:443 is not a TLS endpoint: it answered \"\\x1b[2J\\x22\\x5c\\x7f\""},
    {"invalid_utf8", [] { return answered(FailureKind::starttls_not_offered, "\xc3\x28\xff ok"); },
     "web.example:443 does not offer STARTTLS: it answered \"\\xc3(\\xff ok\""},
    {"endless_line", [] { return answered(FailureKind::not_tls, LONG_LINE); },
     "web.example:443 is not a TLS endpoint: it answered \"" + std::string(60, 'a') + "...\""},
    {"hostile_host",
     [] {
         // Here the hostile bytes sit in the host name, which is printed without quotes. The
         // newline must be escaped and not end the text, unlike in a quoted answer, where
         // everything after the first line is dropped.
         ProbeFailure failure = probe_failure(FailureKind::peer_closed, {"evil\n\x1b", "1"},
                                              "IMAP greeting");
         return failure;
     },
     "evil\\n\\x1b:1 closed the connection instead of sending IMAP greeting"},
};

class FailureTextTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTextTest, WordsTheFailureAsTheToolAlwaysHas) {
    // The whole sentence is compared, so stray text before or after the expected words fails as
    // well.
    EXPECT_EQ(failure_text(GetParam().failure()), GetParam().sentence);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailureTextTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             // Names the test after its row; without this function GoogleTest
                             // would number the rows, and a failure would not tell which kind
                             // broke.
                             return std::string(info.param.name);
                         });

// The failure is held as a plain value here, since these rows need no helper to build one.
struct ContextCase {
    const char* name;
    ContextFailure failure;
    const char* sentence;
};

using Kind = ContextFailure::Kind;

// The members of a failure are kind, service and level. An empty service means that a level was
// examined by itself, and the wording changes from "service web" to "level 3". Most sentences
// about a service leave its level out; the one about a missing policy prints it, negative sign
// included.
const ContextCase CONTEXT_CASES[] = {
    {"none", {}, ""},
    {"not_joined", {Kind::not_joined, "web", 2}, "service web has not joined the framework"},
    {"service_without_policy", {Kind::no_policy, "web", -1},
     "service web is at level -1, which has no policy"},
    {"level_without_policy", {Kind::no_policy, "", -2}, "level -2 has no policy"},
    {"service_without_context", {Kind::no_context, "web", 2},
     "the library gives service web no server context"},
    {"level_without_context", {Kind::no_context, "", 3},
     "the library gives level 3 no server context"},
    {"service_without_certificate", {Kind::no_certificate, "web", 1},
     "no certificate could be made to measure the context of web"},
    {"level_without_certificate", {Kind::no_certificate, "", 1},
     "no certificate could be made to measure the context of level 1"},
};

// A second fixture is needed because a parameterized fixture is tied to one parameter type.
class ContextFailureTextTest : public ::testing::TestWithParam<ContextCase> {};

TEST_P(ContextFailureTextTest, WordsTheFailureAsTheToolAlwaysHas) {
    EXPECT_EQ(failure_text(GetParam().failure), GetParam().sentence);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ContextFailureTextTest, ::testing::ValuesIn(CONTEXT_CASES),
                         [](const ::testing::TestParamInfo<ContextCase>& info) {
                             return std::string(info.param.name);
                         });

// The engine keeps no more of a peer's bytes than the tool could quote, however much it sent;
// the cut keeps the first line's start, so the sentence is the one the whole answer gives.
TEST(PeerWordsTest, AnEndlessAnswerIsKeptShortAndWordedTheSame) {
    // 1 << 20 is 1048576 bytes without a line break, so only the length limit can shorten it.
    const std::string endless(1 << 20, 'x');
    const ProbeFailure failure = peer_failure(FailureKind::not_tls, WEB, endless);
    // Equality also rules out cutting too much: an answer this long has to fill the limit exactly.
    EXPECT_EQ(failure.peer_words.size(), MAX_PEER_WORDS);
    // The expected quote is made from the uncut answer. It matches only if the kept part is still
    // longer than what gets quoted; with exactly 60 characters kept, the "..." that marks a cut
    // would be lost.
    EXPECT_EQ(failure_text(failure),
              "web.example:443 is not a TLS endpoint: it answered " + quoted_answer(endless));
}

}  // namespace
