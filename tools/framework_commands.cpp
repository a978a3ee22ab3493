#include "framework_commands.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>

#include <qelmtls/qelmtls.hpp>

#include "config_members.hpp"
#include "console.hpp"
#include "json_text.hpp"
#include "level_names.hpp"
#include "outcome_text.hpp"
#include "effect_check.hpp"
#include "reload_state.hpp"

namespace tls_profile {
namespace {

// Leaving asks each reloader's verify mode at most this long.
constexpr long LEAVE_VERIFY_TIMEOUT_MS = 60 * 1000;

// A join or leave that is stopped between its first file change and its store save leaves
// files and store out of step; the signals that stop it wait until the change is whole.
class StopSignalsHeld {
public:
    StopSignalsHeld() {
        sigset_t stop;
        sigemptyset(&stop);
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, signal_number);
        sigprocmask(SIG_BLOCK, &stop, &previous_);
    }
    ~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// The names a registration config lists, each once, in order; the config has been checked.
std::vector<std::string> service_names(const Json::Value& config) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const Json::Value& service : member(config, "services")) {
        const Json::Value& name = member(service, "service");
        if (name.isString() && seen.insert(name.asString()).second) names.push_back(name.asString());
    }
    return names;
}

std::string name_list(const std::vector<std::string>& names, const char* when_empty) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + printable(name);
    return text.empty() ? std::string(when_empty) : text;
}

Json::Value name_array(const std::vector<std::string>& names) {
    Json::Value array(Json::arrayValue);
    for (const std::string& name : names) array.append(name);
    return array;
}

Json::Value problem_document(const qelmtls::ConfigProblem& problem) {
    Json::Value document(Json::objectValue);
    document["service-index"] =
        problem.service_index < 0 ? Json::Value() : Json::Value(problem.service_index);
    document["member"] = problem.member;
    document["message"] = problem.message;
    return document;
}

// The templates and reloaders of a checked config that could not serve their services.
std::vector<qelmtls::ConfigProblem> unusable_paths(const Json::Value& config) {
    std::vector<qelmtls::ConfigProblem> problems;
    const Json::Value& flag = member(config, "system-service");
    const bool system_service = (flag.isBool() || flag.isNumeric()) && flag.asBool();
    int index = 0;
    for (const Json::Value& service : member(config, "services")) {
        const std::string where = "services[" + std::to_string(index) + "] (" +
                                  printable(member(service, "service").asString()) + "): ";
        for (const char* key : {"mustache-path", "reloader-path"}) {
            const Json::Value& path = member(service, key);
            if (!path.isString()) continue;
            if (key[0] == 'r' && system_service) continue;  // no link is made for it
            std::string why =
                key[0] == 'm' ? template_unusable_text(check_template(path.asString()))
                              : program_unusable_text(check_program(path.asString()));
            if (!why.empty())
                problems.push_back({index, key, where + "\"" + key + "\" " + printable(path.asString()) + " " + why});
        }
        ++index;
    }
    return problems;
}

// The reloaders a join would link that root must not run: relative ones (a link resolves them
// against its own directory, not the one they were checked from) and ones that another user could
// change. Told whether or not the paths are checked for existence.
std::vector<qelmtls::ConfigProblem> untrusted_reloaders(const Json::Value& config) {
    std::vector<qelmtls::ConfigProblem> problems;
    const Json::Value& flag = member(config, "system-service");
    if ((flag.isBool() || flag.isNumeric()) && flag.asBool()) return problems;  // no link is made
    int index = 0;
    for (const Json::Value& service : member(config, "services")) {
        const Json::Value& path = member(service, "reloader-path");
        const std::string where = "services[" + std::to_string(index) + "] (" +
                                  printable(member(service, "service").asString()) +
                                  "): \"reloader-path\" ";
        const std::string text = path.isString() ? path.asString() : std::string();
        qelmtls::TrustFinding finding;
        if (path.isString() && (text.empty() || text[0] != '/'))
            problems.push_back({index, "reloader-path", where + printable(text) + " is not an absolute path"});
        else if (path.isString() && !qelmtls::APIProvider().check_trusted_file(text, finding) &&
                 distrusted(finding))
            problems.push_back({index, "reloader-path",
                                where + printable(text) + " is not trusted: " + distrust_text(finding)});
        ++index;
    }
    return problems;
}

bool read_config(const std::string& file, Json::Value& config, Report& report,
                 bool trusted_only = false) {
    std::string error;
    if (trusted_only ? read_trusted_json_document(file, config, error)
                     : read_json_document(file, config, error))
        return true;
    report.failure(error + ".");
    return false;
}

bool config_accepted(const Json::Value& config, bool check_paths, bool check_trust,
                     const char* nothing_done, Report& report) {
    std::vector<qelmtls::ConfigProblem> problems;
    qelmtls::APIProvider().check_registration_config(config, problems);
    if (problems.empty() && check_trust) problems = untrusted_reloaders(config);
    if (problems.empty() && check_paths) problems = unusable_paths(config);
    report.document["problems"] = Json::Value(Json::arrayValue);
    if (problems.empty()) return true;
    for (const qelmtls::ConfigProblem& problem : problems) {
        report.failure(problem.message + ".");
        report.document["problems"].append(problem_document(problem));
    }
    report.failure(nothing_done);
    return false;
}

// ---------------------------------------------------------------------------------------------
// leave

// leave takes a joined service's name where it takes a file: a word without "/" that the data
// store lists (a file of that name is given as ./NAME).
bool names_joined_service(const std::string& word, const Json::Value& joined) {
    return word != "-" && word.find('/') == std::string::npos && joined.isObject() &&
           joined.isMember(word);
}

// The registration config the service joined with, as its installed descriptor says: the paths
// say which files leaving removes. A service without a reloader link joined as a system service.
bool config_of_joined(const std::string& service, Json::Value& config, Report& report) {
    Json::Value descriptor;
    if (qelmtls::APIProvider().read_service_descriptor(service, descriptor) != 0 ||
        !descriptor.isObject()) {
        const int error = errno;
        report.failure("service " + printable(service) + ": its descriptor " +
                       printable(qelmtls::descriptor_path(service)) + " cannot be read (" +
                       std::strerror(error) +
                       "); leave it with its registration config; nothing was removed.");
        return false;
    }
    struct stat status {};
    const bool linked = lstat(qelmtls::reloader_link_path(service).c_str(), &status) == 0;
    config = Json::Value(Json::objectValue);
    config["services"].append(descriptor);
    config["system-service"] = !linked && descriptor.isMember("reloader-path");
    return true;
}

// What a leaving service leaves behind: its rendered file, and whether the server's
// configuration takes it in, as the verify mode said before the file went.
struct LeftFile {
    std::string service;
    std::string rendered;
    bool existed = false;
    EffectFinding effect;
};

LeftFile examine_before_leaving(const std::string& service) {
    LeftFile left;
    left.service = service;
    left.rendered = qelmtls::rendered_config_path(service);
    struct stat status {};
    left.existed = lstat(left.rendered.c_str(), &status) == 0;
    Json::Value descriptor;
    std::string named;
    if (qelmtls::APIProvider().read_service_descriptor(service, descriptor) == 0 && descriptor.isObject()) {
        qelmtls::ServiceDesc desc;
        desc.from_json(descriptor);
        named = desc.get_reloader_path();
    }
    const std::string reloader = reloader_of_service(service, named);
    if (left.existed && !reloader.empty()) left.effect = verify_effect(reloader, LEAVE_VERIFY_TIMEOUT_MS);
    return left;
}

// Whether the places a verify mode named are lines of files that include the rendered file
// (FILE:LINE), rather than a file that holds its settings (Postfix's main.cf).
bool names_include_lines(const std::string& where) {
    const std::size_t colon = where.find(':');
    return colon != std::string::npos && colon + 1 < where.size() &&
           std::isdigit(static_cast<unsigned char>(where[colon + 1]));
}

void report_left_file(const LeftFile& left, Report& report) {
    using Effect = EffectFinding::Kind;
    struct stat status {};
    const bool removed = left.existed && lstat(left.rendered.c_str(), &status) != 0;
    const std::string name = printable(left.service);
    const std::string file = printable(left.rendered);
    Json::Value document(Json::objectValue);
    document["service"] = left.service;
    document["rendered"] = left.rendered;
    document["removed"] = removed;
    document["effect"] = left.effect.status();
    document["detail"] =
        left.effect.detail.empty() ? Json::Value() : Json::Value(valid_utf8(left.effect.detail));
    document["still-included"] =
        left.effect.kind == Effect::in_effect || left.effect.kind == Effect::overridden;
    report.document["rendered-files"].append(document);
    if (!removed) return;
    report.line(name + ": removed its rendered file " + file);
    const std::string detail = printable(left.effect.detail);
    switch (left.effect.kind) {
        case Effect::in_effect:
            report.warning(names_include_lines(left.effect.detail)
                               ? name + ": " + detail + " still includes the removed " + file +
                                     ": remove the include, or the server's next check, restart or "
                                     "boot fails"
                               : name + ": " + detail + " still holds the settings of the removed " +
                                     file + ": they stay in effect until they are taken out");
            break;
        case Effect::overridden:
            report.warning(name + ": the server's configuration still includes the removed " + file +
                           " (a setting of its own won over it: " + detail +
                           "): remove the include, or the server's next check, restart or boot fails");
            break;
        case Effect::not_included: break;  // nothing takes it in
        default:
            report.warning(name + ": whether a server configuration still includes the removed " +
                           file + " is not known (its verify mode: " + left.effect.status() +
                           "): remove any include of it");
            break;
    }
}

// Unknown members are warnings on standard error (and "warnings" in the document); strict makes
// them failures, and then nothing is done.
bool members_known(const Json::Value& config, bool strict, const char* nothing_done,
                   Report& report) {
    const std::vector<qelmtls::ConfigProblem> unknown = unknown_members(config);
    report.document["warnings"] = Json::Value(Json::arrayValue);
    if (strict) report.document["problems"] = Json::Value(Json::arrayValue);
    for (const qelmtls::ConfigProblem& problem : unknown) {
        if (strict) {
            report.failure(problem.message + ".");
            report.document["problems"].append(problem_document(problem));
        } else {
            std::cerr << "tls-profile: warning: " << problem.message << "; it is ignored.\n";
            report.document["warnings"].append(problem_document(problem));
        }
    }
    if (!strict || unknown.empty()) return true;
    report.failure(nothing_done);
    return false;
}

const char LOG_HINT[] = " (the system log says why; --verbose shows it here)";

void add_render_outcomes(const std::vector<qelmtls::RenderOutcome>& outcomes, Report& report) {
    Json::Value services(Json::arrayValue);
    std::vector<std::string> rendered;
    bool failed = false;
    for (const qelmtls::RenderOutcome& outcome : outcomes) {
        services.append(render_outcome_document(outcome));
        if (outcome.status == qelmtls::RenderStatus::rendered) rendered.push_back(outcome.service);
        if (render_outcome_failed(outcome)) {
            report.failure(render_outcome_sentence(outcome));
            failed = true;
        } else if (outcome.reason == qelmtls::RenderReason::negative_level) {
            report.line(render_outcome_sentence(outcome));
        }
    }
    report.document["services"] = services;
    report.line(failed ? "rendered: " + name_list(rendered, "none")
                       : std::string("rendered the templates of the joined services"));
}

// False when nothing was rendered at all; failed_services names those whose rendering failed.
bool render_into(Report& report, std::vector<std::string>* failed_services = nullptr) {
    std::vector<qelmtls::RenderOutcome> outcomes;
    if (qelmtls::APIProvider().render_service_templates(outcomes) != 0) {
        report.failure(std::string("rendering failed: the data store is locked by a writer") +
                       LOG_HINT + "; nothing was rendered.");
        return false;
    }
    add_render_outcomes(outcomes, report);
    if (failed_services != nullptr)
        for (const qelmtls::RenderOutcome& outcome : outcomes)
            if (render_outcome_failed(outcome)) failed_services->push_back(outcome.service);
    return true;
}

// The reloaders that need not run: those of services whose last recorded reload succeeded with the
// rendered file as it is now. A program is left out only when every service it reloads is
// current; one that belongs to no joined service (a system reloader of its own, a link left
// behind) always runs, since nothing says what it reloads.
std::vector<std::string> current_reloaders(const std::vector<ServiceReload>& reloads,
                                           const ReloadRecords& records,
                                           std::vector<std::string>& services) {
    std::map<std::string, bool> current;
    for (const ServiceReload& reload : reloads) {
        if (reload.reloader.empty()) continue;
        const bool holds = reload_current(reload, records);
        auto found = current.emplace(reload.reloader, holds).first;
        found->second = found->second && holds;
    }
    std::vector<std::string> skipped;
    for (const auto& [reloader, holds] : current)
        if (holds) skipped.push_back(reloader);
    for (const ServiceReload& reload : reloads)
        if (!reload.reloader.empty() && current[reload.reloader]) services.push_back(reload.service);
    return skipped;
}

// Each run's outcome, for every joined service the program reloads, in the state file check reads.
void record_runs(const std::vector<qelmtls::ReloadRun>& runs,
                 const std::vector<ServiceReload>& reloads, Report& report) {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    ReloadRecords changed;
    for (const qelmtls::ReloadRun& run : runs)
        for (const ServiceReload& reload : reloads)
            if (reload.reloader == run.outcome.path)
                changed[reload.service] =
                    record_of(run.outcome, now, reload.rendered, reload.rendered_sha256);
    if (changed.empty() || update_reload_records(changed)) return;
    const int error = errno;
    report.failure("the reloads could not be recorded in " + printable(reload_state_path()) + ": " +
                   std::strerror(error) + "; check cannot tell what the servers loaded.");
}

// Whether a reload would run a reloader for the service: its link, or a system reloader of its
// name.
bool has_reloader(const std::string& service) {
    struct stat st {};
    return lstat(qelmtls::reloader_link_path(service).c_str(), &st) == 0 ||
           lstat(qelmtls::service_file_path(qelmtls::SYSTEM_RELOADER_DIR, service).c_str(), &st) == 0;
}

// only_changed: leave out the reloaders that need not run (current_reloaders); held_back: the
// services whose reloaders must not run.
void reload_into(int timeout_seconds, Report& report, bool only_changed = false,
                 const std::vector<std::string>& held_back = {}) {
    qelmtls::ReloadRunOptions options;
    options.limits.timeout = std::chrono::seconds(timeout_seconds);
    // Standard output carries the tool's report alone, text or JSON: what reloaders print is
    // diagnostics, and goes where the tool's own diagnostics go.
    options.output_fd = STDERR_FILENO;
    // A reloader that leaves its process group (setsid) and ignores SIGTERM would otherwise
    // outlive the tool and hold its output open: as a child subreaper the tool inherits every
    // process a reloader leaves, and the library ends them.
    options.end_leftovers = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    std::vector<qelmtls::ReloadRun> runs;
    // What the tool printed comes before what reloaders print.
    std::cout.flush();
    report.document["reloaders"] = Json::Value(Json::arrayValue);
    report.document["not-reloaded"] = Json::Value(Json::arrayValue);
    // The rendered files are taken as they are before the runs: what each reloader found.
    std::vector<ServiceReload> reloads;
    joined_reloads(reloads);
    std::vector<std::string> skipped, unchanged;
    if (only_changed) {
        ReloadRecords records;
        ReloadStateError unread;
        // Without the records every reloader runs, which is what they would ask for.
        if (read_reload_records(records, unread)) skipped = current_reloaders(reloads, records, unchanged);
    }
    for (const std::string& service : held_back) {
        skipped.push_back(qelmtls::reloader_link_path(service));
        skipped.push_back(qelmtls::service_file_path(qelmtls::SYSTEM_RELOADER_DIR, service));
    }
    if (qelmtls::APIProvider().execute_service_reloaders(runs, options, skipped) != 0) {
        report.failure(std::string("reloading failed: a reloader directory cannot be listed") +
                       LOG_HINT + ".");
        return;
    }
    bool failed = false;
    for (const qelmtls::ReloadRun& run : runs) {
        report.document["reloaders"].append(reload_outcome_document(run, timeout_seconds));
        if (run.leftovers_ended > 0) report.line(leftovers_sentence(run));
        if (run.outcome.status != qelmtls::ReloadStatus::succeeded) {
            report.failure(reload_outcome_sentence(run.outcome, timeout_seconds));
            failed = true;
        }
    }
    record_runs(runs, reloads, report);
    for (const std::string& service : unchanged) report.document["not-reloaded"].append(service);
    if (!unchanged.empty())
        report.line("not reloaded, unchanged since their last reload: " + name_list(unchanged, "") +
                    " (apply --all reloads them too)");
    if (!failed)
        report.line(runs.empty() && !skipped.empty() ? "no reloader needed to run" : "ran the reloaders");
}

}  // namespace

int run_join(const std::string& file, const JoinOptions& options, bool as_json) {
    Report report(as_json);
    report.document["joined"] = Json::Value(Json::arrayValue);
    Json::Value config;
    const char nothing_joined[] = "nothing was joined.";
    if (!read_config(file, config, report, true) ||
        !members_known(config, options.strict, nothing_joined, report) ||
        !config_accepted(config, options.check_paths, true, nothing_joined, report))
        return finish(report);
    StopSignalsHeld held;
    if (qelmtls::APIProvider().join_framework(config) != 0) {
        report.failure(std::string("joining failed") + LOG_HINT + "; nothing was joined.");
        return finish(report);
    }
    const std::vector<std::string> names = service_names(config);
    report.document["joined"] = name_array(names);
    report.line("joined: " + name_list(names, "no services"));
    return finish(report);
}

int run_leave(const std::string& file, bool as_json) {
    Report report(as_json);
    report.document["removed"] = Json::Value(Json::arrayValue);
    report.document["not-joined"] = Json::Value(Json::arrayValue);
    report.document["rendered-files"] = Json::Value(Json::arrayValue);
    Json::Value config;
    const Json::Value joined = qelmtls::DataStoreProvider().list_services();
    const bool by_name = names_joined_service(file, joined);
    if (by_name ? !config_of_joined(file, config, report)
                : !read_config(file, config, report))
        return finish(report);
    if (!members_known(config, false, "nothing was removed.", report) ||
        !config_accepted(config, false, false, "nothing was removed.", report))
        return finish(report);
    // Asked before the files go: the verify mode needs the service's descriptor and rendered file.
    std::vector<LeftFile> left;
    for (const std::string& name : service_names(config))
        if (joined.isObject() && joined.isMember(name)) left.push_back(examine_before_leaving(name));
    StopSignalsHeld held;
    if (qelmtls::APIProvider().leave_framework(config) != 0) {
        report.failure(std::string("leaving failed") + LOG_HINT + "; nothing was removed.");
        return finish(report);
    }
    std::vector<std::string> removed, not_joined;
    for (const std::string& name : service_names(config))
        (joined.isObject() && joined.isMember(name) ? removed : not_joined).push_back(name);
    report.document["removed"] = name_array(removed);
    report.document["not-joined"] = name_array(not_joined);
    if (!removed.empty() || not_joined.empty())
        report.line("left: " + name_list(removed, "no services"));
    if (!not_joined.empty())
        report.line("not joined, nothing to remove: " + name_list(not_joined, ""));
    for (const LeftFile& file_left : left) report_left_file(file_left, report);
    return finish(report);
}

int run_render(bool as_json) {
    Report report(as_json);
    render_into(report);
    return finish(report);
}

int run_render_to_stdout(const std::string& service, int level, bool as_json) {
    Report report(as_json);
    std::string text;
    qelmtls::RenderOutcome outcome;
    qelmtls::APIProvider().render_service_text(service, level, text, outcome);
    report.document["service"] = service;
    add_level_members(report.document, "level", outcome.level);
    report.document["outcome"] = render_outcome_document(outcome);
    if (outcome.status == qelmtls::RenderStatus::rendered) {
        report.document["text"] = text;
        if (!as_json) {
            std::cout << text;
            std::cout.flush();
        }
    } else {
        report.failure(render_outcome_sentence(outcome));
    }
    return finish(report);
}

int run_reload(int timeout_seconds, bool as_json) {
    Report report(as_json);
    reload_into(timeout_seconds, report);
    return finish(report);
}

int run_apply(int timeout_seconds, bool as_json) { return run_apply(timeout_seconds, false, as_json); }

int run_apply(int timeout_seconds, bool all, bool as_json) {
    Report report(as_json);
    return run_apply_after(report, timeout_seconds, all);
}

int run_apply_after(Report& report, int timeout_seconds, bool all) {
    const bool as_json = report.json;
    Report render_report(as_json), reload_report(as_json);
    // What the command before did, then what rendering did, come before what the reloaders print.
    if (!as_json && !quiet_output()) {
        for (const std::string& text : report.lines) std::cout << text << '\n';
        report.lines.clear();
    }
    // A service whose configuration was not rendered keeps running what it runs: reloading it
    // would only make it read its old file again, or fail on a missing one. Reloaders not tied to
    // a joined service (system ones of other names) run whenever rendering ran.
    std::vector<std::string> not_rendered;
    const bool rendered = render_into(render_report, &not_rendered);
    std::vector<std::string> held_back;
    for (const std::string& service : not_rendered)
        if (has_reloader(service)) held_back.push_back(service);
    reload_report.document["held-back"] = name_array(held_back);
    if (!held_back.empty())
        render_report.line("not reloaded, as not rendered: " + name_list(held_back, ""));
    if (!as_json && !quiet_output()) {
        for (const std::string& text : render_report.lines) std::cout << text << '\n';
        render_report.lines.clear();
    }
    if (rendered) {
        reload_into(timeout_seconds, reload_report, !all, not_rendered);
    } else {
        reload_report.document["reloaders"] = Json::Value(Json::arrayValue);
        reload_report.failure("nothing was reloaded.");
    }
    report.document["render"] = render_report.document;
    report.document["reload"] = reload_report.document;
    for (Report* part : {&render_report, &reload_report}) {
        for (const std::string& text : part->lines) report.line(text);
        for (const std::string& text : part->warnings) report.warnings.push_back(text);
        for (const std::string& sentence : part->failures) report.failure(sentence);
    }
    return finish(report);
}

int run_regen(bool as_json) {
    Report report(as_json);
    StopSignalsHeld held;
    bool rebuilt = qelmtls::APIProvider().regen_framework_config() == 0;
    report.document["rebuilt"] = rebuilt;
    if (rebuilt)
        report.line("rebuilt the service entries from the descriptor files");
    else
        report.failure(std::string("rebuilding the service entries failed") + LOG_HINT + ".");
    return finish(report);
}

}  // namespace tls_profile
