// check's forms for monitoring: the Prometheus text file for node exporter's textfile collector,
// read back here with a small parser of the text exposition format, and the monitoring plugin's
// status line and exit statuses, as a table of host states.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/qelmtls.hpp>

#include "support/json_text.hpp"
#include "support/scratch_root.hpp"
#include "support/tls_fixture.hpp"
#include "support/tool_runner.hpp"

namespace {

// These three are initialised from top to bottom, and the later two are built from PREFIX, so it
// has to stay first.
const std::string PREFIX = qelmtls::PATH_PREFIX;
const std::string SOURCES = PREFIX + "/srv/";
const std::string METRICS = PREFIX + "/var/lib/node-exporter/tls-profile.prom";

// Renders to a different word for each level, so a level change followed by a render changes the
// file's content.
const char TEMPLATE[] = "{{#mozilla_modern}}modern{{/mozilla_modern}}{{#mozilla_intermediate}}"
                        "intermediate{{/mozilla_intermediate}}{{#mozilla_old}}old{{/mozilla_old}}\n";

tool::Run tls_profile(const std::vector<std::string>& arguments) {
    return tool::run_within(60, arguments);
}

// The text exposition format, as much of it as a gauge needs: "# HELP name text", "# TYPE name
// gauge" before a family's samples, then "name{label="value",...} number" lines. Each sample is
// kept as "name{labels}" -> value; anything malformed fails the parse with a reason.
struct Exposition {
    // Label values are kept unescaped and without their quotes, so the second service's key is
    // tls_profile_service_compliant{service=web "x"}.
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    // Empty when the text parsed. Tests check it first, since after an error the maps hold only
    // what came before the bad line.
    std::string error;
};

// Expects at on the opening brace and leaves it just past the closing one. On failure it returns
// false with the reason in error; the comma expressions below set the one and return the other.
bool parse_labels(const std::string& text, std::size_t& at, std::string& labels, std::string& error) {
    labels = "{";
    ++at;
    while (at < text.size() && text[at] != '}') {
        // Everything up to the next =" is taken as the name, so a stray blank or quote between
        // labels ends up in it and is refused by the character check.
        std::size_t name_end = text.find("=\"", at);
        if (name_end == std::string::npos) return error = "a label without =\"", false;
        const std::string name = text.substr(at, name_end - at);
        if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789") != std::string::npos)
            return error = "a bad label name: " + name, false;
        at = name_end + 2;
        std::string value;
        // Stops at the first quote that is not escaped. For web \"x\" the backslash branch
        // consumes both inner quotes, and the value becomes web "x".
        for (; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] == '\\') {
                // Steps onto the escaped character; the loop's own increment then moves past it.
                if (++at == text.size()) return error = "an escape at the end", false;
                const char c = text[at];
                // The format knows just these three escapes in a label value: line feed, backslash
                // and quote.
                if (c == 'n') value += '\n';
                else if (c == '\\' || c == '"') value += c;
                else return error = "an unknown escape", false;
            } else {
                value += text[at];
            }
        }
        if (at == text.size()) return error = "an unterminated label value", false;
        ++at;
        // A size above 1 means that something follows the opening brace, so only later labels get
        // a comma: {a=1,b=2}.
        labels += (labels.size() > 1 ? "," : "") + name + "=" + value;
        // The comma is optional here, so one after the last label is accepted, as the format
        // allows.
        if (at < text.size() && text[at] == ',') ++at;
    }
    if (at == text.size()) return error = "an unterminated label set", false;
    ++at;
    labels += "}";
    return true;
}

// Stops at the first malformed line and returns what was read so far together with the error.
Exposition parse_exposition(const std::string& text) {
    Exposition parsed;
    // Checked on the whole text, because getline would return a last line without its line feed
    // just like a complete one.
    if (text.empty() || text.back() != '\n') {
        parsed.error = "the text does not end in a line feed";
        return parsed;
    }
    std::istringstream lines(text);
    std::string line;
    std::map<std::string, bool> helped;
    while (std::getline(lines, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            // 7 is the length of "# HELP ", and the name runs to the next blank. Without a help
            // text find() gives npos, and the rest of the line is the name.
            helped[line.substr(7, line.find(' ', 7) - 7)] = true;
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            const std::string rest = line.substr(7);
            const std::string name = rest.substr(0, rest.find(' '));
            if (parsed.types.count(name)) return parsed.error = "a second TYPE for " + name, parsed;
            parsed.types[name] = rest.substr(rest.find(' ') + 1);
            continue;
        }
        // Stricter than the format, which allows blank lines and other comments: the tool's output
        // is expected to have neither.
        if (line.empty() || line[0] == '#') return parsed.error = "an unexpected line: " + line, parsed;
        std::size_t at = line.find_first_of("{ ");
        if (at == std::string::npos) return parsed.error = "a sample without a value: " + line, parsed;
        const std::string name = line.substr(0, at);
        std::string labels;
        // Moves at past the labels. For a sample without labels it already stands on the blank
        // that the next check wants.
        if (line[at] == '{' && !parse_labels(line, at, labels, parsed.error)) return parsed;
        if (at >= line.size() || line[at] != ' ') return parsed.error = "no blank before the value: " + line, parsed;
        const std::string number = line.substr(at + 1);
        char* end = nullptr;
        const double value = std::strtod(number.c_str(), &end);
        // strtod stops at the first character it cannot use, so anything after the number, a
        // sample timestamp included, is refused. Emptiness needs its own test, because an empty
        // string also leaves end on the terminator.
        if (number.empty() || *end != '\0') return parsed.error = "a value that is no number: " + line, parsed;
        // Looking up an unknown family inserts an empty type or false, which fails the condition,
        // so a sample ahead of its HELP or TYPE line is caught.
        if (parsed.types[name] != "gauge" || !helped[name])
            return parsed.error = "a sample before its family's HELP and TYPE: " + line, parsed;
        if (parsed.samples.count(name + labels)) return parsed.error = "a sample twice: " + line, parsed;
        parsed.samples[name + labels] = value;
    }
    return parsed;
}

// Each test starts from two services that have been joined and applied and that check reports as
// compliant.
class MonitoringTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // Skipping in SetUp also keeps the test body from running.
        if (!tool::available()) GTEST_SKIP() << "tls-profile is not built";
        ASSERT_TRUE(tlsfixture::write_dh_files());
        scratch::write_store(R"({"default-level": 2, "services": {}})");
        scratch::make_dirs(SOURCES);
        scratch::make_dirs(PREFIX + "/var/lib/node-exporter");
        Json::Value config(Json::objectValue);
        // The quotes in the second name make the tool escape it in label values.
        for (const std::string service : {"mail", "web \"x\""}) {
            scratch::write_file(SOURCES + "t.mustache", TEMPLATE);
            // Both services share this script. Called without --verify it just succeeds; with it,
            // it sources the answer file, so a test changes the verdict by rewriting that one
            // file.
            scratch::write_script(SOURCES + "reload", "# tls-profile: verify-mode 1\n"
                                  "[ \"${1-}\" = --verify ] || exit 0\n"
                                  ". " + SOURCES + "answer");
            Json::Value entry(Json::objectValue);
            entry["service"] = service;
            entry["display-name"] = "";
            entry["mustache-path"] = SOURCES + "t.mustache";
            entry["reloader-path"] = SOURCES + "reload";
            config["services"].append(entry);
        }
        scratch::write_file(SOURCES + "answer", "echo in-effect /etc/x.conf:1; exit 0\n");
        scratch::write_file(SOURCES + "services.json", config.toStyledString());
        // apply works on the services in the store, so join has to come first.
        ASSERT_EQ(tls_profile({"join", SOURCES + "services.json"}).status, 0);
        ASSERT_EQ(tls_profile({"apply"}).status, 0);
    }
};

TEST_F(MonitoringTest, PrometheusFileParsesAndCarriesEachGauge) {
    // Whole seconds, so a check that runs within the same second still passes the lower bound.
    const double before = static_cast<double>(std::time(nullptr));
    tool::Run compliant = tls_profile({"check", "--prometheus", METRICS});
    EXPECT_EQ(compliant.status, 0) << compliant.err;
    Exposition all = parse_exposition(scratch::read_file(METRICS));
    ASSERT_EQ(all.error, "") << scratch::read_file(METRICS);
    EXPECT_EQ(all.samples["tls_profile_check_success"], 1);
    EXPECT_EQ(all.samples["tls_profile_service_compliant{service=mail}"], 1);
    EXPECT_EQ(all.samples["tls_profile_service_compliant{service=web \"x\"}"], 1);
    EXPECT_EQ(all.samples["tls_profile_services"], 2);
    EXPECT_EQ(all.samples["tls_profile_services_not_compliant"], 0);
    EXPECT_GE(all.samples["tls_profile_check_timestamp_seconds"], before);
    EXPECT_LE(all.samples["tls_profile_check_timestamp_seconds"], before + 60);
    // A kind must have its sample even with no findings. count() is needed for that, as operator[]
    // would give 0 for an absent one as well.
    for (const char* kind : {"descriptor", "rendered", "reloader", "last-reload", "effect", "dh", "endpoints"})
        EXPECT_EQ(all.samples.count(std::string("tls_profile_findings{kind=") + kind + "}"), 1u) << kind;
    struct stat status {};
    ASSERT_EQ(stat(METRICS.c_str(), &status), 0);
    // The mask keeps the permission bits, with set-id and sticky, and drops the file type. The
    // file must be readable for other users than its owner.
    EXPECT_EQ(status.st_mode & 07777, 0644u);

    // Two faults at once: the shared answer now fails the effect check of both services, and mail
    // also gets a new level that is rendered but not reloaded.
    scratch::write_file(SOURCES + "answer", "echo not-included /etc/x.conf; exit 2\n");
    qelmtls::DataStoreProvider().set_service_level("mail", qelmtls::TlsProfileLevel(1));
    ASSERT_EQ(tls_profile({"render"}).status, 0);
    // --quiet must not keep the metrics file from being written.
    EXPECT_EQ(tls_profile({"check", "--quiet", "--prometheus", METRICS}).status, 1);
    Exposition failing = parse_exposition(scratch::read_file(METRICS));
    ASSERT_EQ(failing.error, "") << scratch::read_file(METRICS);
    EXPECT_EQ(failing.samples["tls_profile_service_compliant{service=mail}"], 0);
    EXPECT_EQ(failing.samples["tls_profile_findings{kind=effect}"], 2);
    EXPECT_EQ(failing.samples["tls_profile_findings{kind=last-reload}"], 1);
    // render brought mail's file up to date with its new level, so only the reload lags behind.
    EXPECT_EQ(failing.samples["tls_profile_findings{kind=rendered}"], 0);
    // Counts services and not findings: mail has two findings and the other service one, which
    // makes three findings but two services.
    EXPECT_EQ(failing.samples["tls_profile_services_not_compliant"], 2);
}

TEST_F(MonitoringTest, PrometheusFileSaysWhenNothingCouldBeChecked) {
    scratch::write_store("{");
    EXPECT_EQ(tls_profile({"check", "--prometheus", METRICS}).status, 1);
    Exposition parsed = parse_exposition(scratch::read_file(METRICS));
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.samples["tls_profile_check_success"], 0);
    // Absent instead of 0, so that an unreadable store does not look like a host without services.
    EXPECT_EQ(parsed.samples.count("tls_profile_services"), 0u);
}

TEST_F(MonitoringTest, PrometheusFileThatCannotBeWrittenFailsTheCheck) {
    const std::string nowhere = PREFIX + "/no/such/dir/x.prom";
    tool::Run run = tls_profile({"check", "--prometheus", nowhere});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("the Prometheus file " + nowhere + " could not be written: No such file or directory."),
              std::string::npos)
        << run.err;
    // The report still comes out and finds both services compliant, so the exit status of 1 stems
    // from the unwritten file alone.
    EXPECT_NE(run.out.find("2 of 2 services compliant"), std::string::npos);
}

struct NagiosCase {
    const char* name;
    // Runs after SetUp has produced the compliant state and turns it into the state the case is
    // about.
    std::function<void()> change;
    std::vector<std::string> options;
    int status;
    // The whole of standard output without its final line feed.
    std::string line;
};

// GoogleTest finds this overload by argument type and prints the case's name for the parameter
// instead of its raw bytes.
void PrintTo(const NagiosCase& c, std::ostream* out) { *out << c.name; }

class NagiosTest : public MonitoringTest, public ::testing::WithParamInterface<NagiosCase> {};

TEST_P(NagiosTest, OneStatusLineAndThePluginsExitStatus) {
    const NagiosCase& c = GetParam();
    c.change();
    std::vector<std::string> arguments = {"check", "--nagios"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    tool::Run run = tls_profile(arguments);
    EXPECT_EQ(run.status, c.status);
    // Compared as a whole, so a second line of output fails the test. Standard error must stay
    // empty even in the UNKNOWN cases.
    EXPECT_EQ(run.out, c.line + "\n");
    EXPECT_EQ(run.err, "");
}

// Performance data has the form label=value;warn;crit;min;max, so descriptor=0;;;0;2 is a count of
// 0 without thresholds in a range of 0 to 2 services. It must be defined above the table, whose
// initialisers use it.
const std::string PERFDATA_KINDS = " descriptor=0;;;0;2 rendered=0;;;0;2 reloader=0;;;0;2";

// Exit statuses are 0 for OK, 2 for CRITICAL and 3 for UNKNOWN; the UNKNOWN lines carry no
// performance data. In one_not_included the answer file is sourced, so $0 is still the path the
// reloader was called by. That path contains the service's name, which lets the shared script
// answer differently for mail.
const NagiosCase NAGIOS_CASES[] = {
    {"all_compliant", [] {}, {}, 0,
     "TLS-PROFILE OK - 2 of 2 services compliant | services=2;;;0 not_compliant=0;;0;0;2" + PERFDATA_KINDS +
         " last_reload=0;;;0;2 effect=0;;;0;2 dh=0;;;0;2 endpoints=0;;;0;2"},
    {"one_not_included",
     [] { scratch::write_file(SOURCES + "answer", "case $0 in *mail*) echo in-effect x:1; exit 0;; esac; echo not-included /etc/x.conf; exit 2\n"); },
     {}, 2,
     "TLS-PROFILE CRITICAL - 1 of 2 services not compliant: web \"x\" (effect) | services=2;;;0 "
     "not_compliant=1;;0;0;2" + PERFDATA_KINDS + " last_reload=0;;;0;2 effect=1;;;0;2 dh=0;;;0;2 endpoints=0;;;0;2"},
    {"rendered_without_reload",
     [] {
         // Neither service has a level of its own, so the new default reaches both, and rendering
         // without a reload leaves both with a last-reload finding.
         qelmtls::DataStoreProvider().set_default_level(qelmtls::TlsProfileLevel(3));
         tls_profile({"render"});
     },
     {}, 2,
     "TLS-PROFILE CRITICAL - 2 of 2 services not compliant: mail (last-reload); web \"x\" (last-reload) | "
     "services=2;;;0 not_compliant=2;;0;0;2" + PERFDATA_KINDS + " last_reload=2;;;0;2 effect=0;;;0;2 dh=0;;;0;2 endpoints=0;;;0;2"},
    {"store_unloadable", [] { scratch::write_store("{"); }, {}, 3,
     "TLS-PROFILE UNKNOWN - the data store " + std::string(qelmtls::DATASTORE_PATH) +
         " cannot be loaded: it is not JSON (Line 1, Column 2: Missing '}' or object member "
         "name)"},
    {"endpoints_file_unusable", [] {}, {"--endpoints", "/nonexistent.json"}, 3,
     "TLS-PROFILE UNKNOWN - cannot read /nonexistent.json: No such file or directory."},
};

// The case names become part of the test names, so they are limited to letters and underscores.
INSTANTIATE_TEST_SUITE_P(States, NagiosTest, ::testing::ValuesIn(NAGIOS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
