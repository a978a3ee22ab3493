/*
 * Checks the files of each service on the host and, when an endpoints file is given, probes the
 * endpoints it lists, then turns the results into an exit status and a report as text, JSON or one
 * monitoring line. run_check drives it in a fixed order: endpoints file, deadline, file checks,
 * probes, reload records, effect checks, report. Each service's results are gathered in one
 * ServiceVerdict, and the reporting functions read that without probing or checking again. File
 * findings, probe findings and verdicts are matched by index, so service i must keep its place
 * until the verdicts are built. A compliant verdict needs its file, reload, effect and endpoint
 * findings to be ok together.
 */
#include "check_command.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <csignal>
#include <iostream>
#include <optional>

#include <json/value.h>

#include <qelmtls/qelmtls.hpp>

#include "console.hpp"
#include "effect_check.hpp"
#include "effect_text.hpp"
#include "failure_text.hpp"
#include "endpoint_list.hpp"
#include "endpoint_probe.hpp"
#include "finding_text.hpp"
#include "host_check.hpp"
#include "json_text.hpp"
#include "level_names.hpp"
#include "nagios_text.hpp"
#include "outcome_text.hpp"
#include "probe_command.hpp"
#include "probe_queue.hpp"
#include "progress_line.hpp"
#include "prometheus_text.hpp"
#include "reload_state.hpp"
#include "service_context.hpp"
#include "text_table.hpp"

namespace tls_profile {
namespace {

// One listed endpoint of a service, probed against the service's level.
struct EndpointFinding {
    ListedEndpoint listed;
    // After the queue has run, an endpoint the deadline cut off carries a not_reached error here,
    // so code that prints failures needs no separate branch for it.
    ProbeFindings probe;  // error also when it was not reached
    bool reached = true;  // false: the check's deadline had passed before its turn
    bool level_read = true;  // false: the service's level could not be read to probe against
    ContextFailure level_error{};  // why not

    // Covers both ways of having no usable probe result: the level could not be read, so no probe
    // was queued, or the probe ended with an error.
    bool failed() const { return !level_read || !probe.error.empty(); }
    // Meaningful only when failed() is true. The level's error wins, because probe is still
    // default-built when no level was read.
    std::string message() const {
        return level_read ? failure_text(probe.error) : failure_text(level_error);
    }
    // The first two tests matter: a probe that never ran may have no differences to count, and
    // must not pass as a match for that reason.
    bool ok() const { return reached && !failed() && probe.differences() == 0; }
    const char* status() const {
        // The order decides the word. An endpoint left out by the deadline also has an error set,
        // so testing failed() first would report it as "failed" instead of "not-reached".
        return !reached                ? "not-reached"
               : failed()              ? "failed"
               : probe.differences() == 0 ? "matches"
                                          : "differs";
    }
};

// When the check's --deadline ends.
struct CheckDeadline {
    // Computed once in run_check, so time spent on the file checks counts against the probes too.
    Clock::time_point at;
    // The length that was asked for, kept beside the time point because messages state the
    // duration.
    double seconds;
};

// Everything known about one service. last_reload and effect keep their default values until
// add_effect_findings fills them, and it may return before setting one or both.
struct ServiceVerdict {
    ServiceFindings files;
    std::vector<EndpointFinding> endpoints;
    LastReloadFinding last_reload;
    EffectFinding effect;

    // The rendered file's path, "" for a name that cannot be a file name.
    std::string rendered() const {
        // An unsafe name must not be turned into a path, so callers get "" and have to accept that
        // as "no path".
        return files.descriptor.kind == DescriptorFinding::Kind::unsafe_name
                   ? std::string()
                   : qelmtls::rendered_config_path(files.service);
    }

    // A service with no listed endpoints passes the endpoint part, since all_of is true for an
    // empty range. Adding a new kind of finding means extending this, monitored() and
    // only_unreached() together, or the verdict, the monitoring output and the exit status will
    // disagree.
    bool compliant() const {
        return files.ok() && last_reload.ok() && effect.ok() &&
               std::all_of(endpoints.begin(), endpoints.end(),
                           [](const EndpointFinding& endpoint) { return endpoint.ok(); });
    }
};

// Stderr gets one line per sentence, while the JSON document holds them in a single "error" string
// joined by spaces: "A." and "B." become "A. B.".
int usage_failure(const std::vector<std::string>& sentences, bool as_json) {
    std::string joined;
    for (const std::string& sentence : sentences) {
        std::cerr << "tls-profile: " << sentence << '\n';
        joined += (joined.empty() ? "" : " ") + sentence;
    }
    if (as_json) {
        Json::Value document(Json::objectValue);
        document["error"] = joined;
        print_json(document);
    }
    return EXIT_USAGE;
}

int check_failure(const std::string& sentence, bool as_json) {
    Report report(as_json);
    report.failure(sentence);
    return finish(report);
}

// The endpoints file, or a usage failure's sentences in problems.
bool read_endpoints(const std::string& file, EndpointList& list, std::vector<std::string>& problems) {
    Json::Value document;
    std::string error;
    if (!read_commented_json_document(file, document, error)) {
        problems.push_back(error + ".");
        return false;
    }
    std::vector<ListProblem> broken;
    // The list is parsed against the services known to the data store, so this lookup happens even
    // when no service ends up being probed.
    const bool parsed =
        parse_endpoint_list(document, qelmtls::DataStoreProvider().list_services(), list, broken);
    for (const ListProblem& problem : broken) problems.push_back(list_problem_sentence(problem, file));
    return parsed;
}

// Counts endpoints and not services: a list with two endpoints for one service and an empty entry
// for another gives 2, and one made up only of empty entries gives 0, which triggers run_check's
// warning.
std::size_t listed_count(const EndpointList& endpoints) {
    std::size_t count = 0;
    for (const auto& service : endpoints) count += service.second.size();
    return count;
}

// The listed endpoints of every service, at index i those of services[i], probed side by side.
// The levels are read first, on this thread: only the handshakes run on the probes' threads.
// "endpoint smtp://mail:25 of mail; 1 of 3 endpoints done, 12 of about 80 handshakes"
std::string progress_text(const std::string& service, const ListedEndpoint& endpoint,
                          const QueueProgress& progress) {
    return "endpoint " + printable(endpoint.text) + " of " + printable(service) + "; " +
           std::to_string(progress.endpoints_done) + " of " + std::to_string(progress.endpoints) +
           " endpoints done, " + handshake_words(progress.handshakes);
}

std::vector<std::vector<EndpointFinding>> probe_listed(const std::vector<ServiceFindings>& services,
                                                       const EndpointList& endpoints,
                                                       const CheckOptions& options,
                                                       const CheckDeadline& deadline,
                                                       bool as_json) {
    // Sized up front and never resized, because probed keeps pointers into the inner vectors.
    std::vector<std::vector<EndpointFinding>> findings(services.size());
    // Must outlive probe_queue: each queued probe holds a pointer to its service's entry. Sizing
    // it here keeps those addresses fixed while later services are read.
    std::vector<std::optional<ServiceContext>> levels(services.size());
    std::vector<QueuedProbe> probes;
    // Parallel to probes, not to services. If service 0 has two endpoints, service 1 has one but
    // an unreadable level, and service 2 has one, then probes 0 and 1 map to findings[0], and
    // probe 2 maps to findings[2][0].
    std::vector<EndpointFinding*> probed;  // at the index of its probe
    std::vector<const std::string*> probed_service;
    for (std::size_t i = 0; i < services.size(); ++i) {
        auto listed = endpoints.find(services[i].service);
        // A service without endpoints keeps an empty findings entry, and its level is not read.
        if (listed == endpoints.end() || listed->second.empty()) continue;
        ContextFailure error;
        levels[i] = read_service_context(services[i].service, error);
        for (const ListedEndpoint& endpoint : listed->second) {
            // The remaining members start at their defaults, reached and level_read both true, and
            // are changed below or after the queue has run.
            findings[i].push_back({endpoint, {}});
            if (levels[i]) probes.push_back({endpoint.endpoint, endpoint.starttls, &*levels[i]});
            else {
                // No probe is queued for this endpoint, so the reason is stored now. It stays in
                // the findings as a failed endpoint instead of disappearing from the report.
                findings[i].back().level_error = error;
                findings[i].back().level_read = false;
            }
        }
        // The pointers are taken in a second pass, once findings[i] has stopped growing: a
        // push_back could reallocate the vector and leave earlier pointers dangling. The order is
        // the same as that of the probes queued above.
        for (EndpointFinding& finding : findings[i])
            if (levels[i]) {
                probed.push_back(&finding);
                probed_service.push_back(&services[i].service);
            }
    }
    // The deadline is passed both as a time point and as its length in seconds.
    ProbeQueueLimits limits{options.jobs, options.timeout_seconds,
                            PROBE_TIMEOUTS * options.timeout_seconds, deadline.at, deadline.seconds};
    // Drawn only for plain text output with something to probe; JSON, quiet and monitoring runs
    // stay free of it.
    ProgressLine progress(!probes.empty() && !as_json && !options.quiet && !options.nagios);
    // Left empty when no progress is shown. Otherwise it captures local variables by reference,
    // which is sound because they all live until probe_queue has returned.
    QueueObserver observer;
    if (progress.shown())
        observer = [&](const QueueProgress& now) {
            // now.endpoint is an index into probes, so it serves directly as the index into probed
            // and probed_service.
            progress.draw(progress_text(*probed_service[now.endpoint],
                                        probed[now.endpoint]->listed, now));
        };
    std::vector<QueuedFindings> results = probe_queue(probes, limits, observer);
    // The line has to go before any report or warning is printed, or they would share the terminal
    // line with it.
    progress.erase();
    // Result k belongs to probe k, whatever order the handshakes finished in; the mapping back
    // through probed[k] relies on that.
    for (std::size_t k = 0; k < results.size(); ++k) {
        EndpointFinding& finding = *probed[k];
        finding.reached = results[k].reached;
        finding.probe = std::move(results[k].findings);
        // Set after the move, which would otherwise overwrite it. The seconds are stored so that
        // the message can name the deadline.
        if (!finding.reached) {
            finding.probe.error.kind = FailureKind::not_reached;
            finding.probe.error.seconds = deadline.seconds;
        }
    }
    return findings;
}

// ---------------------------------------------------------------------------------------------
// --json

Json::Value text_or_null(const std::string& text) {
    // Gives JSON null for an empty string, so the member is still present and a reader can tell
    // "none" from a missing key.
    return text.empty() ? Json::Value() : Json::Value(text);
}

// Zero stands for "no number" here and becomes null; 2048 stays 2048.
Json::Value number_or_null(int number) { return number == 0 ? Json::Value() : Json::Value(number); }

Json::Value endpoint_document(const EndpointFinding& finding) {
    Json::Value document(Json::objectValue);
    document["endpoint"] = endpoint_text(finding.listed.endpoint);
    document["starttls"] = text_or_null(starttls_name(finding.listed.starttls));
    // The message is passed only for a failure. For an endpoint that merely differs it is empty,
    // and the details are in the checks added below.
    add_verdict_members(document, finding.status(), finding.ok(),
                        finding.failed() ? finding.message() : std::string(), finding.probe);
    document["checks"] = checks_document(finding.probe.checks);
    return document;
}

Json::Value service_document(const ServiceVerdict& verdict) {
    const ServiceFindings& files = verdict.files;
    Json::Value document(Json::objectValue);
    document["service"] = files.service;
    add_level_members(document, "effective-level", files.level);
    document["compliant"] = verdict.compliant();
    // Extra members such as "regen" must be added after this assignment, since assigning
    // finding_document's result replaces the whole object. The same holds for "rendered",
    // "reloader" and "dh".
    document["descriptor"] = finding_document(descriptor_text(files));
    // Created as an empty array first, so that a service with no changes shows [] and not null.
    document["descriptor"]["regen"] = Json::Value(Json::arrayValue);
    for (const std::string& change : change_texts(files.descriptor))
        document["descriptor"]["regen"].append(change);
    document["rendered"] = finding_document(rendered_text(files));
    document["rendered"]["outcome"] = render_outcome_document(files.render());
    document["reloader"] = finding_document(reloader_text(files));
    document["reloader"]["target"] = text_or_null(files.reloader.target());
    document["last-reload"] = last_reload_document(verdict.last_reload, verdict.rendered());
    document["effect"] = effect_document(verdict.effect, verdict.rendered());
    document["dh"] = finding_document(dh_text(files.dh));
    document["dh"]["bits"] = number_or_null(files.dh.bits);
    document["dh"]["expected-bits"] = number_or_null(files.dh.expected_bits);
    document["endpoints"] = Json::Value(Json::arrayValue);
    for (const EndpointFinding& endpoint : verdict.endpoints)
        document["endpoints"].append(endpoint_document(endpoint));
    return document;
}

// ---------------------------------------------------------------------------------------------
// Text

std::string endpoints_cell(const std::vector<EndpointFinding>& endpoints) {
    // Must come first: without endpoints the tests below would all be false and the cell would
    // read "matches".
    if (endpoints.empty()) return "none";
    // One cell stands for several endpoints, so the states are ranked: not-reached, failed,
    // differs, matches. Of one match, one difference and one failure, the cell shows "failed"; the
    // lines from print_problems name each one.
    if (std::any_of(endpoints.begin(), endpoints.end(),
                    [](const EndpointFinding& e) { return !e.reached; }))
        return "not-reached";
    bool failed = std::any_of(endpoints.begin(), endpoints.end(),
                              [](const EndpointFinding& e) { return e.failed(); });
    // This is also true for failed endpoints, which is why failed is tested first in the return.
    bool differs = std::any_of(endpoints.begin(), endpoints.end(),
                               [](const EndpointFinding& e) { return !e.ok(); });
    return failed ? "failed" : differs ? "differs" : "matches";
}

// The cells must stay in the order of the ten headings in print_text; nothing ties the two lists
// together but their position.
std::vector<std::string> table_row(const ServiceVerdict& verdict) {
    const ServiceFindings& files = verdict.files;
    return {printable(files.service),         describe_level(files.level),
            descriptor_text(files).status,    rendered_text(files).status,
            reloader_text(files).status,
            last_reload_text(verdict.last_reload, verdict.rendered()).status,
            effect_text(verdict.effect, verdict.rendered()).status, dh_text(files.dh).status,
            endpoints_cell(verdict.endpoints), verdict.compliant() ? "compliant" : "NOT COMPLIANT"};
}


std::string differing_names(const ProbeFindings& probe) {
    std::string names;
    for (const ProbeCheck& check : probe.checks)
        if (!check.ok) names += (names.empty() ? "" : ", ") + check.name;
    return names;
}

// What is wrong with a service that is not compliant, one line per check.
void print_problems(const ServiceVerdict& verdict) {
    const ServiceFindings& files = verdict.files;
    const std::string name = printable(files.service);
    // The descriptor must stay first, because the loop recognises it by its position.
    const std::pair<const char*, FindingText> checks[] = {
        {"descriptor", descriptor_text(files)},
        {"rendered", rendered_text(files)},
        {"reloader", reloader_text(files)},
        {"last reload", last_reload_text(verdict.last_reload, verdict.rendered())},
        {"effect", effect_text(verdict.effect, verdict.rendered())},
        {"dh", dh_text(files.dh)}};
    for (const auto& [check, finding] : checks) {
        if (finding.ok) continue;
        std::string line = name + ": " + check + ": " + finding.message;
        // Compares pointers, not text: both sides come from the same array entry, so it is true
        // just for the first one. The changes then follow the message in parentheses, separated by
        // "; ".
        if (check == checks[0].first && !files.descriptor.changes.empty()) {
            std::string changes;
            for (const std::string& change : change_texts(files.descriptor))
                changes += (changes.empty() ? "" : "; ") + change;
            line += " (" + changes + ")";
        }
        std::cout << line << '\n';
    }
    for (const EndpointFinding& endpoint : verdict.endpoints) {
        if (endpoint.ok()) continue;
        const std::string where = name + ": endpoint " + printable(endpoint.listed.text) + ": ";
        int differences = endpoint.probe.differences();
        // Tested first because a failed probe has no usable comparison, so a count of differences
        // would mislead. An endpoint the deadline cut off is printed here too, through its
        // not_reached error.
        if (endpoint.failed())
            std::cout << where << endpoint.message() << '\n';
        else
            std::cout << where << "differs from the " << describe_level(files.level) << " level in "
                      << differences << (differences == 1 ? " check: " : " checks: ")
                      << differing_names(endpoint.probe) << '\n';
    }
}

void print_text(const std::vector<ServiceVerdict>& verdicts, bool quiet) {
    std::vector<std::vector<std::string>> rows = {
        {"SERVICE", "LEVEL", "DESCRIPTOR", "RENDERED", "RELOADER", "RELOADED", "EFFECT", "DH",
         "ENDPOINTS", "VERDICT"}};
    // With quiet, compliant services get no row, though they were still checked and still count in
    // the totals of report_verdicts.
    for (const ServiceVerdict& verdict : verdicts)
        if (!quiet || !verdict.compliant()) rows.push_back(table_row(verdict));
    // The first row is the headings, so a size of 1 means there is nothing to show. A quiet run
    // with every service compliant therefore prints no table.
    if (rows.size() > 1) print_text_table(rows, "compliant");
    for (const ServiceVerdict& verdict : verdicts)
        if (!verdict.compliant()) print_problems(verdict);
}

std::string name_list(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + printable(name);
    return text;
}

// The endpoints the deadline left unprobed: {"service", "endpoint"} each.
Json::Value not_reached_document(const std::vector<ServiceVerdict>& verdicts) {
    Json::Value rows(Json::arrayValue);
    for (const ServiceVerdict& verdict : verdicts)
        for (const EndpointFinding& endpoint : verdict.endpoints) {
            if (endpoint.reached) continue;
            Json::Value row(Json::objectValue);
            row["service"] = verdict.files.service;
            // Uses the listed text, whereas endpoint_document renders the parsed endpoint with
            // endpoint_text, so don't count on the two strings being equal.
            row["endpoint"] = endpoint.listed.text;
            rows.append(row);
        }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Monitoring

MonitoredService monitored(const ServiceVerdict& verdict) {
    const ServiceFindings& files = verdict.files;
    // Parallel to FINDING_KINDS: position n here is named by FINDING_KINDS[n], so both have to be
    // reordered or extended together. If just the rendered file and the dh finding are bad,
    // positions 1 and 5 are false and those two kinds are listed as failing.
    const bool ok[] = {descriptor_text(files).ok,
                       rendered_text(files).ok,
                       reloader_text(files).ok,
                       verdict.last_reload.ok(),
                       verdict.effect.ok(),
                       dh_text(files.dh).ok,
                       std::all_of(verdict.endpoints.begin(), verdict.endpoints.end(),
                                   [](const EndpointFinding& endpoint) { return endpoint.ok(); })};
    MonitoredService service{files.service, verdict.compliant(), {}};
    for (std::size_t kind = 0; kind < sizeof ok / sizeof ok[0]; ++kind)
        if (!ok[kind]) service.failing.push_back(FINDING_KINDS[kind]);
    return service;
}

// The Prometheus file, when one is asked for: "" written, or the failure's sentence.
std::string write_prometheus(const CheckOptions& options, const std::vector<ServiceVerdict>* verdicts) {
    if (options.prometheus_file.empty()) return std::string();
    std::vector<MonitoredService> services;
    if (verdicts != nullptr)
        for (const ServiceVerdict& verdict : *verdicts) services.push_back(monitored(verdict));
    const std::string why = write_prometheus_file(
        options.prometheus_file,
        prometheus_text(services, verdicts != nullptr, static_cast<std::int64_t>(std::time(nullptr))));
    // The sentence ends in a full stop, and report_nagios relies on that when it cuts off the last
    // character.
    return why.empty() ? why
                       : "the Prometheus file " + printable(options.prometheus_file) +
                             " could not be written: " + why + ".";
}

int report_nagios(const std::vector<ServiceVerdict>& verdicts, const CheckOptions& options) {
    std::vector<MonitoredService> services;
    for (const ServiceVerdict& verdict : verdicts) services.push_back(monitored(verdict));
    NagiosStatus status = nagios_status(services);
    // Written before the status line is printed, because a failure here changes that line.
    const std::string unwritten = write_prometheus(options, &verdicts);
    // An unwritten file replaces the status worked out from the services, even one that reported a
    // problem. The cut removes the closing full stop.
    if (!unwritten.empty()) status = nagios_unknown(unwritten.substr(0, unwritten.size() - 1));
    std::cout << status.line << '\n';
    return status.exit_status;
}

// Whether every service that is not compliant is so only for endpoints that could not be
// audited (exit status 3): a difference found anywhere is the stronger news (1).
bool only_unreached(const std::vector<ServiceVerdict>& verdicts) {
    for (const ServiceVerdict& verdict : verdicts) {
        // Anything wrong outside the endpoints settles it at once, since it was found without
        // needing to reach them.
        if (!verdict.files.ok() || !verdict.last_reload.ok() || !verdict.effect.ok()) return false;
        for (const EndpointFinding& endpoint : verdict.endpoints)
            if (!endpoint.level_read ||
                (endpoint.reached && !endpoint.failed() && !endpoint.ok()))
                return false;
    }
    return true;
}

int report_verdicts(const std::vector<ServiceVerdict>& verdicts, const CheckOptions& options,
                    bool as_json) {
    if (options.nagios) return report_nagios(verdicts, options);
    std::vector<std::string> not_compliant;
    for (const ServiceVerdict& verdict : verdicts)
        if (!verdict.compliant()) not_compliant.push_back(verdict.files.service);
    // Taken before the output branches, as both the JSON document and the warning on stderr use
    // it.
    const Json::Value not_reached = not_reached_document(verdicts);
    if (as_json) {
        Json::Value document(Json::objectValue);
        document["compliant"] = not_compliant.empty();
        // Counts every service, so under quiet it can be larger than the "services" array, which
        // then leaves out the compliant ones.
        document["services-checked"] = static_cast<int>(verdicts.size());
        document["deadline-seconds"] = options.deadline_seconds;
        document["not-reached"] = not_reached;
        document["not-compliant"] = Json::Value(Json::arrayValue);
        for (const std::string& name : not_compliant) document["not-compliant"].append(name);
        document["services"] = Json::Value(Json::arrayValue);
        for (const ServiceVerdict& verdict : verdicts)
            if (!options.quiet || !verdict.compliant())
                document["services"].append(service_document(verdict));
        print_json(document);
    } else {
        print_text(verdicts, options.quiet);
    }
    const std::string checked = std::to_string(verdicts.size());
    const std::string unwritten = write_prometheus(options, &verdicts);
    // Reported without returning, so that the verdict is still given. Stdout is flushed first to
    // keep the report ahead of this line when both streams go to the same place.
    if (!unwritten.empty()) {
        std::cout.flush();
        std::cerr << "tls-profile: " << unwritten << '\n';
    }
    if (!not_reached.empty()) {
        std::cout.flush();
        const Json::ArrayIndex count = not_reached.size();
        std::cerr << "tls-profile: the deadline of " << seconds_text(options.deadline_seconds)
                  << " passed before " << count << (count == 1 ? " endpoint was" : " endpoints were")
                  << " probed.\n";
    }
    if (!not_compliant.empty()) {
        // The noun follows the total and the verb follows the failures: "1 of 5 services is not
        // compliant: mail." and "2 of 5 services are not compliant: mail, web.".
        fail(std::to_string(not_compliant.size()) + " of " + checked +
             (verdicts.size() == 1 ? " service" : " services") +
             (not_compliant.size() == 1 ? " is" : " are") + " not compliant: " +
             name_list(not_compliant) + ".");
        // Takes precedence over an unwritten Prometheus file, which affects the exit status only
        // when all services are compliant.
        return only_unreached(verdicts) ? EXIT_UNREACHABLE : EXIT_FAILED;
    }
    // JSON output already says this in its "compliant" member. A host with no services counts as
    // compliant and gets its own sentence instead of "0 of 0".
    if (!as_json && !options.quiet)
        std::cout << (verdicts.empty() ? std::string("no service has joined the framework")
                                       : checked + " of " + checked +
                                             (verdicts.size() == 1 ? " service" : " services") +
                                             " compliant")
                  << '\n';
    // All services are compliant here, yet a requested Prometheus file that could not be written
    // still makes the run fail.
    return unwritten.empty() ? EXIT_OK : EXIT_FAILED;
}

// The program that reloads the service, when it can run: its link or system reloader.
std::string runnable_reloader(const ServiceFindings& files) {
    using Kind = ReloaderFinding::Kind;
    // An empty result means there is nothing to run. add_effect_findings uses that to skip the
    // effect check, while the last reload is still looked up.
    return files.reloader.kind == Kind::ok || files.reloader.kind == Kind::system ? files.reloader_path()
                                                                                  : std::string();
}

// What the server has loaded: its last reload, and what its reloader's verify mode says.
void add_effect_findings(ServiceVerdict& verdict, const ReloadRecords& records, bool records_read,
                         const ReloadStateError& unread, const CheckOptions& options) {
    const ServiceFindings& files = verdict.files;
    // Without a valid file name there is no rendered path to compare, so both findings keep their
    // defaults.
    if (files.descriptor.kind == DescriptorFinding::Kind::unsafe_name) return;
    const std::string reloader = runnable_reloader(files);
    // Done before the early return below, so a service whose reloader cannot run still gets a
    // last-reload finding. records_read and unread go along so that unreadable records can be told
    // from a service with no record.
    verdict.last_reload =
        check_last_reload(files.service, reloader, verdict.rendered(), records, records_read, unread);
    using Rendered = RenderedFinding::Kind;
    // A service that renders nothing has nothing to be in effect.
    if (reloader.empty() || files.rendered.kind == Rendered::none ||
        files.rendered.kind == Rendered::no_policy)
        return;
    // Seconds become whole milliseconds: 2.5 gives 2500, and any fraction of a millisecond is
    // dropped.
    verdict.effect = verify_effect(reloader, static_cast<long>(options.verify_timeout_seconds * 1000));
}

}  // namespace

int run_check(const CheckOptions& options, bool as_json) {
    EndpointList endpoints;
    if (!options.endpoints_file.empty()) {
        std::vector<std::string> problems;
        if (!read_endpoints(options.endpoints_file, endpoints, problems))
        {
            // In monitoring mode the problems are joined into one status line on stdout, with the
            // unknown status, instead of going to stderr with a usage status.
            if (options.nagios) {
                std::string why;
                for (const std::string& problem : problems) why += (why.empty() ? "" : " ") + problem;
                std::cout << nagios_unknown(why).line << '\n';
                return NAGIOS_UNKNOWN;
            }
            return usage_failure(problems, as_json);
        }
        // The example the package ships lists none: whoever points check at it is told that
        // no endpoint was probed, rather than left to think they all matched.
        if (listed_count(endpoints) == 0)
            std::cerr << "tls-profile: warning: " << printable(options.endpoints_file)
                      << " lists no endpoints; only the services' files are checked.\n";
        // A server that closes while the client writes must end a handshake, not the tool.
        std::signal(SIGPIPE, SIG_IGN);
    }
    // The clock starts before the file checks. With a deadline of 30 seconds and file checks that
    // take 4, about 26 remain for the probes. The cast is needed because chrono does not turn
    // fractional seconds into whole clock ticks implicitly.
    const CheckDeadline deadline{
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(options.deadline_seconds)),
        options.deadline_seconds};
    HostCheckFailure failure{};
    std::optional<std::vector<ServiceFindings>> services = check_services(failure);
    if (!services) {
        // Done before the output branches, so the metrics file records the failed check in
        // monitoring mode as well.
        const std::string unwritten = write_prometheus(options, nullptr);
        if (options.nagios) {
            std::cout << nagios_unknown(host_check_failure_text(failure)).line << '\n';
            return NAGIOS_UNKNOWN;
        }
        if (!unwritten.empty()) std::cerr << "tls-profile: " << unwritten << '\n';
        return check_failure(host_check_failure_text(failure) + ".", as_json);
    }
    std::vector<std::vector<EndpointFinding>> probed =
        probe_listed(*services, endpoints, options, deadline, as_json);
    ReloadRecords records;
    ReloadStateError unread;
    // Read once and shared by all services, after the probes. A failure does not stop the run; it
    // is handed to each service's last-reload check.
    const bool records_read = read_reload_records(records, unread);
    std::vector<ServiceVerdict> verdicts;
    verdicts.reserve(services->size());
    for (std::size_t i = 0; i < services->size(); ++i) {
        // Moves service i and its endpoints out of their vectors, so neither may be read again
        // after this. The two empty members are filled on the next line where they apply.
        ServiceVerdict verdict{std::move((*services)[i]), std::move(probed[i]), {}, {}};
        add_effect_findings(verdict, records, records_read, unread, options);
        verdicts.push_back(std::move(verdict));
    }
    return report_verdicts(verdicts, options, as_json);
}

}  // namespace tls_profile
