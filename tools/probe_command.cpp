/*
 * Audits one endpoint against a level and reports the result as a table or as a JSON document.
 * run_probe() reads the level first, from the service or from the options, then has the endpoint
 * measured, and hands the findings on to be printed. Failures on the way leave through
 * probe_failure(), which adds to the report begun at the start, so a failed document keeps the
 * endpoint and options it was about. The exit status tells an endpoint that could not be audited
 * from one that was audited and differs. The functions for the verdict members and check rows are
 * shared with other commands.
 */
#include "probe_command.hpp"

#include <algorithm>
#include <csignal>
#include <iostream>

#include <json/value.h>

#include "console.hpp"
#include "failure_text.hpp"
#include "json_text.hpp"
#include "level_names.hpp"
#include "progress_line.hpp"
#include "service_context.hpp"
#include "text_table.hpp"

namespace tls_profile {
namespace {

using Check = ProbeCheck;

std::string words(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

// Created as an array from the start, so an empty list is written as [] and not as null.
Json::Value string_array(const std::vector<std::string>& names) {
    Json::Value array(Json::arrayValue);
    for (const std::string& name : names) array.append(name);
    return array;
}

Json::Value text_or_null(const std::string& text) {
    return text.empty() ? Json::Value() : Json::Value(text);
}

// The members every document has, also one that reports a failure.
Json::Value document_head(const Endpoint& endpoint, const std::string& service,
                          const ProbeOptions& options) {
    Json::Value report(Json::objectValue);
    report["endpoint"] = endpoint_text(endpoint);
    report["service"] = text_or_null(service);
    report["starttls"] = text_or_null(options.starttls);
    // A whole number of seconds is written as an integer: 5.0 becomes 5, while 2.5 becomes 2 in
    // the cast, differs from the option and stays 2.5. The cast needs a timeout within the range
    // of int.
    double whole = static_cast<double>(static_cast<int>(options.timeout_seconds));
    report["timeout-seconds"] = whole == options.timeout_seconds
                                    ? Json::Value(static_cast<int>(whole))
                                    : Json::Value(options.timeout_seconds);
    return report;
}

// Keeps a row for each version audited, also for one where the endpoint accepted nothing; its
// accepted list is then empty.
Json::Value cipher_document(const std::vector<CipherAudit>& audits) {
    Json::Value versions(Json::arrayValue);
    for (const CipherAudit& audit : audits) {
        Json::Value row(Json::objectValue);
        row["version"] = protocol_name(audit.version);
        row["accepted"] = string_array(audit.accepted);
        row["expected"] = string_array(audit.expected);
        row["missing"] = string_array(audit.missing);
        row["extra"] = string_array(audit.extra);
        versions.append(row);
    }
    return versions;
}

// Adds what was measured to the report in place. It is called only after a completed audit, so a
// failed document lacks these members.
void add_measurement(Json::Value& report, const ServiceContext& level,
                     const std::vector<Check>& checks, const Measurement& measurement) {
    report["checks"] = checks_document(checks);
    Json::Value protocols(Json::arrayValue);
    // A version counts as spoken when at least one suite was accepted in it.
    for (const CipherAudit& audit : measurement.ciphers)
        if (!audit.accepted.empty()) protocols.append(protocol_name(audit.version));
    report["accepted-protocols"] = protocols;
    report["ciphers"] = cipher_document(measurement.ciphers);
    report["certificate-types"] = string_array(measurement.certificate_types);
    report["groups"] = string_array(measurement.key_exchange.groups);
    const KeyExchange& measured = measurement.key_exchange;
    // Zero bits mean that no DH size was measured, which the document shows as null.
    report["dh-bits"] = measured.dh_bits > 0 ? Json::Value(measured.dh_bits) : Json::Value();
    report["dh-group"] = text_or_null(measured.dh_parameters.name);
    // Comparing by value needs both a DH size in the level and parameters from a file. With a size
    // alone the comparison is by size, and a level with 0 bits has nothing to compare, so the
    // member is null.
    bool by_value = level.key_exchange.dh_bits != 0 && level.dh_file_parameters.has_value();
    report["dh-compared-by"] = level.key_exchange.dh_bits == 0 ? Json::Value()
                               : Json::Value(by_value ? "value" : "size");
}

// only_differing (--quiet): the rows that differ, as check prints only what is not compliant;
// nothing at all when none does.
void print_table(const std::vector<Check>& checks, bool only_differing) {
    std::vector<std::vector<std::string>> rows = {{"CHECK", "EXPECTED", "MEASURED", "RESULT"}};
    for (const Check& check : checks)
        if (!only_differing || !check.ok)
            rows.push_back({check.name, check.expected, check.measured, check.ok ? "ok" : "DIFFERS"});
    // The heading is always the first row, so a size of 1 means that no check was added.
    if (rows.size() == 1 && only_differing) return;
    print_text_table(rows, "ok");
}

// The suites behind the cipher rows, by name, for each version the endpoint speaks.
void print_cipher_differences(const std::vector<CipherAudit>& audits) {
    for (const CipherAudit& audit : audits) {
        // A version the endpoint does not speak is passed over; its expected suites would
        // otherwise be listed here one by one as missing.
        if (audit.accepted.empty()) continue;
        const std::string version = protocol_name(audit.version);
        if (!audit.missing.empty())
            std::cout << version << " missing: " << words(audit.missing) << '\n';
        if (!audit.extra.empty()) std::cout << version << " extra: " << words(audit.extra) << '\n';
    }
}

// The report comes by value, so the members added here stay out of the caller's copy. The error
// must come without a full stop: it is added for the "error" member and for fail(), while
// "message" goes without. Since the message is not empty, differences becomes null. The status
// returned is the caller's, not the one fail() gives, so that EXIT_UNREACHABLE gets through.
int probe_failure(Json::Value report, const std::string& error, bool as_json,
                  int status = EXIT_FAILED, int handshakes = 0) {
    if (as_json) {
        ProbeFindings counted;
        counted.handshakes = handshakes;
        add_verdict_members(report, "failed", false, error, counted);
        report["error"] = error + ".";
        print_json(report);
    }
    fail(error + ".");
    return status;
}

// Prints a completed audit and turns the count of differences into the exit status. The report is
// finished in place before it is printed.
int print_result(Json::Value& report, const Endpoint& endpoint, const ServiceContext& level,
                 const ProbeFindings& findings, bool as_json) {
    const std::vector<Check>& checks = findings.checks;
    const Measurement& measurement = findings.measurement;
    const int differences = findings.differences();
    // Reads "the X level of web" for a service, or "the X level" when the level was given directly
    // and there is no service to name.
    std::string level_text = "the " + describe_level(level.effective_level) + " level" +
                             (level.service.empty() ? "" : " of " + level.service);
    if (as_json) {
        add_verdict_members(report, probe_status_word(findings), differences == 0, "", findings);
        add_measurement(report, level, checks, measurement);
        print_json(report);
    } else {
        // Quiet output drops the heading and the final match line, but still shows the differing
        // rows and suites.
        const bool quiet = quiet_output();
        if (!quiet)
            std::cout << "probe of " << shown_endpoint(endpoint) << " against " << level_text << '\n';
        print_table(checks, quiet);
        print_cipher_differences(measurement.ciphers);
    }
    // Reached in JSON mode too, after the document has been printed, so both forms end with the
    // same exit status.
    if (differences != 0)
        return fail(shown_endpoint(endpoint) + " differs from " + level_text + " in " +
                    std::to_string(differences) + (differences == 1 ? " check." : " checks."));
    if (!as_json && !quiet_output())
        std::cout << shown_endpoint(endpoint) << " matches " << level_text << '\n';
    return EXIT_OK;
}

// A mail server's plain greeting where a TLS answer was expected: the sentence then says which
// --starttls would reach its TLS (POP3 is named by its greeting even where --starttls does not
// speak it yet, so that the user knows what they are looking at).
std::string with_starttls_hint(const ProbeFailure& failure) {
    const std::string error = failure_text(failure);
    if (failure.kind != FailureKind::not_tls) return error;
    const std::string& answer = failure.peer_words;
    // rfind() with position 0 tests only the start of the text: "220 mail ready" gives smtp, "* OK
    // ready" imap and "+OK ready" pop3. Any other answer leaves the error without a hint.
    const char* protocol = answer.rfind("220", 0) == 0   ? "smtp"
                           : answer.rfind("* OK", 0) == 0 ? "imap"
                           : answer.rfind("+OK", 0) == 0  ? "pop3"
                                                          : nullptr;
    if (protocol == nullptr) return error;
    // Wrapped in std::string because == between two char pointers would compare addresses, not
    // text.
    const std::string name = protocol == std::string("smtp")   ? "an SMTP"
                             : protocol == std::string("imap") ? "an IMAP"
                                                               : "a POP3";
    return error + " (" + name + " greeting: probe it with --starttls " + protocol + ")";
}

}  // namespace

const char* probe_status_word(const ProbeFindings& findings) {
    // The error is tested first: a failed probe may have recorded no difference, and would
    // otherwise be said to match.
    return !findings.error.empty() ? "failed" : findings.differences() == 0 ? "matches" : "differs";
}

void add_verdict_members(Json::Value& document, const char* status, bool ok,
                         const std::string& message, const ProbeFindings& findings) {
    document["status"] = status;
    document["ok"] = ok;
    document["message"] = text_or_null(message);
    document["handshakes"] = findings.handshakes;
    // The message doubles as the mark of a failed audit. An endpoint that merely differs must be
    // passed with an empty message, or its count would turn into null.
    document["differences"] =
        message.empty() ? Json::Value(findings.differences()) : Json::Value();
}

Json::Value checks_document(const std::vector<ProbeCheck>& checks) {
    Json::Value rows(Json::arrayValue);
    for (const ProbeCheck& check : checks) {
        Json::Value row(Json::objectValue);
        row["check"] = check.name;
        row["expected"] = check.expected;
        row["measured"] = check.measured;
        row["result"] = check.ok ? "ok" : "differs";
        rows.append(row);
    }
    return rows;
}

int run_probe(const Endpoint& endpoint, const std::string& service, const ProbeOptions& options,
              bool as_json) {
    // A server that closes while the client writes must end a handshake, not the tool.
    std::signal(SIGPIPE, SIG_IGN);
    // Each step has the plain timeout, and the second bound, PROBE_TIMEOUTS times as long, grows
    // with it. An option that parse_starttls() gives no value for means TLS from the first byte.
    ProbeTarget target{endpoint, parse_starttls(options.starttls).value_or(Starttls::none),
                       limits_from_now(options.timeout_seconds,
                                       PROBE_TIMEOUTS * options.timeout_seconds),
                       options.xmpp_domain};
    Json::Value report = document_head(endpoint, service, options);
    ContextFailure error;
    // A level of 0 or more wins over the service; the default of -1 selects the service.
    std::optional<ServiceContext> level = options.level >= 0
                                              ? read_level_context(options.level, error)
                                              : read_service_context(service, error);
    // Nothing has been measured yet, so the default status and a handshake count of 0 apply.
    if (!level) return probe_failure(report, failure_text(error), as_json);
    add_level_members(report, "effective-level", level->effective_level);

    ProgressLine progress(!as_json && !quiet_output());
    ProbeObserver observer;
    // The observer holds progress by reference, so it must not outlive this function. The
    // endpoint's text is worked out once, when the observer is made.
    if (progress.shown())
        observer = [&progress, shown = shown_endpoint(endpoint)](const HandshakeCount& count) {
            progress.draw("probe of " + shown + ": " + handshake_words(count));
        };
    const ProbeFindings findings = probe_endpoint(target, *level, options.jobs, observer);
    // Erased before anything else is printed, so that results do not land on the same terminal
    // line.
    progress.erase();
    // The endpoint could not be audited: a status of its own, apart from a difference found.
    if (!findings.error.empty())
        return probe_failure(report,
                             options.starttls.empty() ? with_starttls_hint(findings.error)
                                                      : failure_text(findings.error),
                             as_json, EXIT_UNREACHABLE, findings.handshakes);
    return print_result(report, endpoint, *level, findings, as_json);
}

}  // namespace tls_profile
