/*
 * Words the results of rendering a service's configuration and of running its reloader, once as
 * sentences for people and once as JSON documents. Both forms start from the same outcome
 * structure, and a document's message is the very sentence the text output uses, so the two cannot
 * drift apart. Sentences pass names and paths through printable(), while the JSON members take
 * them as they are. Members that do not apply become null, for which empty text and zero are the
 * marks. The functions keep no state and can be called in any order.
 */
#include "outcome_text.hpp"

#include <csignal>
#include <cstring>

#include <qelmtls/paths.hpp>

#include "escaped_text.hpp"
#include "reload_state.hpp"

namespace tls_profile {
namespace {

using qelmtls::ReloadStatus;
using qelmtls::RenderReason;
using qelmtls::RenderStatus;

struct ReasonName {
    RenderReason reason;
    const char* name;
};

// The JSON words of the reasons. A reason without a row here appears as null in the document, so a
// new reason needs a row as well as a case in render_why().
const ReasonName REASON_NAMES[] = {
    {RenderReason::no_template, "no-template"},
    {RenderReason::negative_level, "negative-level"},
    {RenderReason::unsafe_name, "unsafe-name"},
    {RenderReason::descriptor_unreadable, "descriptor-unreadable"},
    {RenderReason::not_joined, "not-joined"},
    {RenderReason::template_missing, "template-missing"},
    {RenderReason::template_unreadable, "template-unreadable"},
    {RenderReason::syntax_error, "syntax-error"},
    {RenderReason::limit_exceeded, "limit-exceeded"},
    {RenderReason::output_not_written, "output-not-written"},
    {RenderReason::store_locked, "store-locked"},
    {RenderReason::untrusted, "untrusted"},
};

// Gives nullptr for a reason that is not in the table; the caller must test for it before building
// a string or a JSON value.
const char* reason_name(RenderReason reason) {
    for (const ReasonName& row : REASON_NAMES)
        if (row.reason == reason) return row.name;
    return nullptr;
}

// Any status other than rendered and failed reads as skipped.
const char* status_name(RenderStatus status) {
    switch (status) {
        case RenderStatus::rendered: return "rendered";
        case RenderStatus::failed: return "failed";
        default: return "skipped";
    }
}

Json::Value text_or_null(const std::string& text) {
    return text.empty() ? Json::Value() : Json::Value(text);
}

// Zero stands for "does not apply", so this suits line numbers, signals and errno values, but not
// an exit status, where 0 is a result.
Json::Value number_or_null(int number) { return number == 0 ? Json::Value() : Json::Value(number); }

// An error of 0 has its own words because strerror(0) describes success, which would contradict
// the sentence around it. The text is copied into a string at once, as a later strerror() call may
// overwrite its buffer.
std::string error_text(int error) { return error == 0 ? std::string("unknown error") : std::strerror(error); }

// The reason as a clause without a name in front or a full stop behind, so that
// render_outcome_sentence() can put it into a whole sentence.
std::string render_why(const qelmtls::RenderOutcome& outcome) {
    // The file at fault may be another than the template itself; when the outcome names none, the
    // template's path takes its place.
    const std::string file = printable(outcome.file.empty() ? outcome.template_path : outcome.file);
    switch (outcome.reason) {
        case RenderReason::no_template: return "its descriptor names no template";
        case RenderReason::negative_level:
            return "its level " + std::to_string(outcome.level) + " is negative (no policy)";
        case RenderReason::unsafe_name: return "the name cannot be a file name";
        case RenderReason::descriptor_unreadable: {
            const std::string path = qelmtls::descriptor_path(printable(outcome.service));
            // A nonzero error means that reading failed; zero means that the file was read but its
            // content is not a descriptor.
            return outcome.error != 0 ? "cannot read its descriptor " + path + ": " + error_text(outcome.error)
                                      : "its descriptor " + path + " is not a service descriptor";
        }
        case RenderReason::not_joined: return "it has not joined the framework";
        case RenderReason::template_missing: return "its template " + file + " does not exist";
        case RenderReason::template_unreadable:
            return "cannot read " + file + ": " + error_text(outcome.error);
        case RenderReason::syntax_error:
            return "syntax error in " + file +
                   (outcome.line > 0 ? " at line " + std::to_string(outcome.line) : std::string());
        case RenderReason::limit_exceeded:
            return "the template " + file + " goes past the renderer's limits: " + error_text(outcome.error);
        case RenderReason::output_not_written:
            return "cannot write " + printable(outcome.output_path) + ": " + error_text(outcome.error);
        case RenderReason::store_locked:
            return "the data store is locked by a writer past the writers' bound";
        case RenderReason::untrusted:
            return "the trust rule refuses " + file +
                   ": another user could change it or a directory on its path (the system log says which)";
        default: return "rendered";
    }
}

}  // namespace

// The error is read only for an unreachable file, where it must hold an errno value. An empty
// result means usable, so callers can test the text itself.
std::string program_unusable_text(const FileCheck& check) {
    switch (check.use) {
        case FileUse::usable: return std::string();
        case FileUse::missing: return "does not exist";
        case FileUse::unreachable: return std::string("cannot be reached: ") + std::strerror(check.error);
        default: return "is not an executable file";
    }
}

// Differs from program_unusable_text() in its wording alone: a template has to be read, a program
// to be reached and executed.
std::string template_unusable_text(const FileCheck& check) {
    switch (check.use) {
        case FileUse::usable: return std::string();
        case FileUse::missing: return "does not exist";
        case FileUse::unreachable: return std::string("cannot be read: ") + std::strerror(check.error);
        default: return "is not a regular file";
    }
}

// Every reason but not_owned gets the sentence about write permission, so a finding that breaks no
// rule must not be passed in.
std::string distrust_text(const qelmtls::TrustFinding& finding) {
    if (finding.reason == qelmtls::TrustReason::not_owned)
        return printable(finding.path) + " is owned by uid " + std::to_string(finding.owner) +
               ", neither root nor the caller";
    return printable(finding.path) + " may be written by its group or by others";
}

// The two reasons are tested apart from the status, so an outcome that carries one of them counts
// as a failure even when its status is skipped.
bool render_outcome_failed(const qelmtls::RenderOutcome& outcome) {
    return outcome.status == RenderStatus::failed ||
           outcome.reason == RenderReason::descriptor_unreadable ||
           outcome.reason == RenderReason::unsafe_name;
}

// The status is tested before the reason, so render_why() is asked only about a service that was
// not rendered.
std::string render_outcome_sentence(const qelmtls::RenderOutcome& outcome) {
    if (outcome.status == RenderStatus::rendered) return printable(outcome.service) + ": rendered.";
    return printable(outcome.service) + ": not rendered: " + render_why(outcome) + ".";
}

std::string render_outcome_reason(const qelmtls::RenderOutcome& outcome) {
    return render_why(outcome);
}

Json::Value render_outcome_document(const qelmtls::RenderOutcome& outcome) {
    Json::Value document(Json::objectValue);
    document["service"] = outcome.service;
    document["status"] = status_name(outcome.status);
    const char* reason = reason_name(outcome.reason);
    // The test keeps a null pointer out of Json::Value's string constructor and leaves the member
    // null.
    document["reason"] = reason != nullptr ? Json::Value(reason) : Json::Value();
    document["level"] = outcome.level;
    document["template"] = text_or_null(outcome.template_path);
    document["output"] = text_or_null(outcome.output_path);
    document["file"] = text_or_null(outcome.file);
    document["line"] = number_or_null(outcome.line);
    document["errno"] = number_or_null(outcome.error);
    document["message"] = outcome.status == RenderStatus::rendered
                              ? Json::Value()
                              : Json::Value(render_outcome_sentence(outcome));
    return document;
}

// Each case finishes the same opening, such as "web: reloader /x/web.conf exited with status 3."
// The timeout matters only to the timed-out case and must be the bound the run was given, since
// the outcome is not asked for it.
std::string reload_outcome_sentence(const qelmtls::ReloadOutcome& outcome, int timeout_seconds) {
    const std::string reloader =
        printable(outcome.service) + ": reloader " + printable(outcome.path) + " ";
    switch (outcome.status) {
        case ReloadStatus::succeeded: return reloader + "succeeded.";
        case ReloadStatus::exited_nonzero:
            return reloader + "exited with status " + std::to_string(outcome.exit_status) + ".";
        case ReloadStatus::killed:
            return reloader + "was killed by signal " + std::to_string(outcome.signal) + " (" +
                   strsignal(outcome.signal) + ").";
        case ReloadStatus::timed_out:
            // The signal tells how far the stop had to go: SIGKILL is named when it was the one
            // recorded, any other value reads as SIGTERM.
            return reloader + "did not end within " + std::to_string(timeout_seconds) +
                   " s and was stopped with " + (outcome.signal == SIGKILL ? "SIGKILL" : "SIGTERM") +
                   ".";
        case ReloadStatus::status_unknown:
            // While SIGCHLD is ignored the system discards the status of an ended child, so
            // waiting for it yields none.
            return reloader + "ended, but its exit status is unknown: SIGCHLD is ignored.";
        case ReloadStatus::untrusted:
            return reloader + "was not run: another user could change it or a directory on its "
                              "path (the system log says which).";
        default: return reloader + "could not be started: " + error_text(outcome.error) + ".";
    }
}

// Separate from the reload sentence because processes can be left behind whether the reloader
// succeeded or not. A count of 1 gives "left 1 process running; it was ended."
std::string leftovers_sentence(const qelmtls::ReloadRun& run) {
    if (run.leftovers_ended == 0) return "";
    const bool one = run.leftovers_ended == 1;
    return printable(run.outcome.service) + ": reloader " + printable(run.outcome.path) + " left " +
           std::to_string(run.leftovers_ended) + (one ? " process" : " processes") + " running; " +
           (one ? "it was" : "they were") + " ended.";
}

Json::Value reload_outcome_document(const qelmtls::ReloadRun& run, int timeout_seconds) {
    const qelmtls::ReloadOutcome& outcome = run.outcome;
    Json::Value document(Json::objectValue);
    document["path"] = outcome.path;
    document["service"] = outcome.service;
    document["status"] = reload_status_word(outcome.status);
    // Not number_or_null(): a reloader that succeeded has status 0, which must appear as 0 and not
    // as null. For the other outcomes there is no exit status to give.
    document["exit-status"] = outcome.status == ReloadStatus::succeeded ||
                                      outcome.status == ReloadStatus::exited_nonzero
                                  ? Json::Value(outcome.exit_status)
                                  : Json::Value();
    document["signal"] = number_or_null(outcome.signal);
    document["errno"] = number_or_null(outcome.error);
    document["leftovers-ended"] = run.leftovers_ended;
    // Null on success alone; leftovers do not change it and are told by their own member.
    document["message"] = outcome.status == ReloadStatus::succeeded
                              ? Json::Value()
                              : Json::Value(reload_outcome_sentence(outcome, timeout_seconds));
    return document;
}

}  // namespace tls_profile
