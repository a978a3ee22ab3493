/*
 * Puts into words what is known of a service's last reload and of whether its rendered file is in
 * effect. last_reload_text and effect_text turn a finding into a status with, when it counts
 * against the service, a message and a path. The two document functions start from those same
 * texts and add the details as JSON members, so a verdict is decided in one place for both forms.
 * Text from outside, such as paths and a reloader's own words, is mostly passed through printable
 * before it enters a sentence.
 */
#include "effect_text.hpp"

#include <cstring>
#include <ctime>

#include "escaped_text.hpp"

namespace tls_profile {
namespace {

using LastReload = LastReloadFinding::Kind;
using Effect = EffectFinding::Kind;

// A finding that passes has no message; its path is empty unless one is given.
FindingText passed(const std::string& status, const std::string& path = std::string()) {
    return FindingText{status, true, std::string(), path};
}

FindingText failed(const std::string& status, const std::string& message, const std::string& path) {
    return FindingText{status, false, message, path};
}

// An empty text becomes null, and any other goes through valid_utf8 before it enters the document.
Json::Value text_or_null(const std::string& text) {
    return text.empty() ? Json::Value() : Json::Value(valid_utf8(text));
}

// How a recorded reload ended, after "the reloader ...".
std::string record_outcome_text(const ReloadRecord& record) {
    // The outcomes are compared as the strings the record holds. One not listed here is quoted as
    // it stands, so a record with an unfamiliar outcome still gives a sentence.
    const std::string& outcome = record.outcome;
    if (outcome == "exited-nonzero") return "exited with status " + std::to_string(record.exit_status);
    if (outcome == "killed") return "was ended by signal " + std::to_string(record.signal);
    if (outcome == "timed-out")
        return "timed out and was stopped with signal " + std::to_string(record.signal);
    if (outcome == "untrusted") return "was not run: root must not run it";
    if (outcome == "status-unknown") return "ended with an exit status the tool could not learn";
    if (outcome == "not-started") return "could not be started";
    return "ended as \"" + printable(outcome) + "\"";
}

std::string state_error_text(const ReloadStateError& state) {
    // Distrust is looked at first, whatever error holds. EBADMSG stands for a file whose content
    // is not a record, where strerror's words would mislead; other values are plain errno codes.
    if (state.distrusted)
        return printable(state.path) + " is owned or may be written by another user than root";
    if (state.error == EBADMSG) return "it is not the tool's record of reloads";
    return std::strerror(state.error);
}

// The last line of what a verify mode printed on standard error, for a sentence.
std::string last_error_line(const std::string& errors) {
    // Newlines at the end are removed first, or the last line would be empty: "a\nb\n\n" gives
    // "b". A text of nothing but newlines gives "".
    std::string text = errors;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

}  // namespace

std::string utc_time_text(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // The text stays empty when gmtime_r cannot represent the time. Otherwise 0 gives
    // "1970-01-01T00:00:00Z", 20 characters, well within the array.
    char text[32] = "";
    if (gmtime_r(&time, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

FindingText last_reload_text(const LastReloadFinding& finding, const std::string& rendered) {
    const std::string& reloader = finding.record.reloader;
    // Made for every kind, but used only for failed and changed, which have a recorded reload to
    // date.
    const std::string at = " (" + utc_time_text(finding.record.time) + ")";
    switch (finding.kind) {
        case LastReload::ok: return passed("ok", reloader);
        // Not having asked is no fault of the service, so it passes with "-" as its status.
        case LastReload::not_asked: return passed("-");
        case LastReload::not_recorded:
            return failed("never",
                          "no reload through its reloader is recorded, so its server may not run "
                          "its rendered file " + printable(rendered) + ": tls-profile apply reloads it",
                          reloader);
        case LastReload::failed:
            return failed("failed",
                          "its last reload" + at + " failed: the reloader " + printable(reloader) + " " +
                              record_outcome_text(finding.record) +
                              "; the server still runs what it loaded before",
                          reloader);
        case LastReload::changed:
            return failed("changed",
                          "its rendered file " + printable(rendered) + " changed after its last reload" +
                              at + ": tls-profile apply reloads it",
                          reloader);
        // Leaves the switch for the return below, whose path is that of the record itself, not the
        // reloader's, since the record is what could not be read.
        case LastReload::unreadable: break;
    }
    return failed("unknown",
                  "what its reloader last did cannot be read from " + printable(reload_state_path()) +
                      ": " + state_error_text(finding.state),
                  reload_state_path());
}

FindingText effect_text(const EffectFinding& finding, const std::string& rendered) {
    const std::string& reloader = finding.reloader;
    const std::string detail = printable(finding.detail);
    const std::string file = printable(rendered);
    switch (finding.kind) {
        // These four pass, though only in_effect confirms anything: a reloader without a verify
        // mode, or one whose answer is unknown, is not held against the service. The status still
        // tells them apart.
        case Effect::not_asked:
        case Effect::no_verify_mode:
        case Effect::in_effect:
        case Effect::unknown: return passed(finding.status(), reloader);
        case Effect::not_included:
            return failed("not-included",
                          "its rendered file " + file + " is not part of what the server loads: " + detail,
                          reloader);
        case Effect::overridden:
            return failed("overridden",
                          "a setting of the server's own wins over its rendered file " + file + ": " + detail,
                          reloader);
        case Effect::refused:
            return failed("refused", "the server's own check rejects the configuration it would load: " + detail,
                          reloader);
        case Effect::untrusted:
            return failed("untrusted",
                          "its reloader " + printable(reloader) + " is not one root may run, so it was not asked "
                          "whether its rendered file is in effect",
                          reloader);
        case Effect::failed: break;
    }
    // Only the last line of the verify mode's errors is quoted, to keep the message to one
    // sentence; when it printed nothing the bracket is left out.
    const std::string said = last_error_line(finding.errors);
    return failed("failed",
                  "its reloader's verify mode (" + printable(reloader) + " --verify) gave no answer: " +
                      finding.why + (said.empty() ? std::string() : " (it said: " + printable(said) + ")"),
                  reloader);
}

Json::Value last_reload_document(const LastReloadFinding& finding, const std::string& rendered) {
    Json::Value document = finding_document(last_reload_text(finding, rendered));
    // Only these three kinds come with a reload on record. For the others the record's fields mean
    // nothing, so the members below are null, but present, and a reader need not test for them.
    const bool recorded = finding.kind == LastReload::ok || finding.kind == LastReload::failed ||
                          finding.kind == LastReload::changed;
    const ReloadRecord& record = finding.record;
    document["time"] = recorded ? Json::Value(utc_time_text(record.time)) : Json::Value();
    document["outcome"] = recorded ? Json::Value(record.outcome) : Json::Value();
    // Given only for a reloader that exited with a failure: status 3 gives 3 here and "exited with
    // status 3" in the message. For other outcomes, a success included, it is null.
    document["exit-status"] = recorded && record.outcome == "exited-nonzero" ? Json::Value(record.exit_status)
                                                                              : Json::Value();
    // A signal of 0 means that none ended the reloader, and becomes null.
    document["signal"] = recorded && record.signal != 0 ? Json::Value(record.signal) : Json::Value();
    document["rendered-sha256"] = recorded ? text_or_null(record.rendered_sha256) : Json::Value();
    return document;
}

Json::Value effect_document(const EffectFinding& finding, const std::string& rendered) {
    Json::Value document = finding_document(effect_text(finding, rendered));
    // False when the reloader was not asked, for whichever of the three reasons; true for a verify
    // mode that failed, since there was one to run.
    document["verify-mode"] = finding.kind != Effect::not_asked && finding.kind != Effect::no_verify_mode &&
                              finding.kind != Effect::untrusted;
    // A missing verify mode is explained by a fixed text in place of the finding's detail; for
    // other kinds an empty detail becomes null.
    document["detail"] = finding.kind == Effect::no_verify_mode
                             ? Json::Value("its reloader has no verify mode")
                             : text_or_null(finding.detail);
    return document;
}

}  // namespace tls_profile
