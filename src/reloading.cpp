// Reloading: every program of the two reloader directories run, each bounded in time.
//
// Split out of api_provider.cpp: its log lines keep the source name "api_provider.cpp" that they
// have always carried and that log filters and the tests match. Leave QELMTLS_LOG_SOURCE as it is.
#define QELMTLS_LOG_SOURCE "api_provider.cpp"

#include <qelmtls/api_provider.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <qelmtls/paths.hpp>

#include "directory_list.hpp"
#include "file_trust.hpp"
#include "log.hpp"
#include "process_runner.hpp"

namespace qelmtls {
namespace {

// Appends the path of every entry of the directory; false (logged) when it cannot be listed.
bool add_programs_of(const char* directory, std::vector<std::string>& paths) {
    const std::optional<std::vector<std::string>> names = list_directory(directory);
    if (!names) return false;
    for (const std::string& name : *names) paths.push_back(directory + name);
    return true;
}

// The service a reloader link was installed for: its file name less the suffix.
std::string service_of_reloader(const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    const std::string suffix = SERVICE_FILE_SUFFIX;
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.erase(name.size() - suffix.size());
    return name;
}

ReloadRun run_reloader(const std::string& path, const ReloadRunOptions& options) {
    ReloadRun reload;
    ReloadOutcome& outcome = reload.outcome;
    outcome.path = path;
    outcome.service = service_of_reloader(path);
    // Checked before each run: anyone who may change the program, or a directory on its path (the
    // link's own included), would run code as root.
    QELM::TrustFailure why;
    if (!program_trusted(path, why)) {
        outcome.status = ReloadStatus::untrusted;
        outcome.error = EPERM;
        QELMTLS_LOG("Reloader not trusted, not run: %s %s, owner uid %u. %s", why.path.c_str(),
                    distrust_words(why), static_cast<unsigned>(why.owner), path.c_str());
        return reload;
    }
    BoundedRun run;
    run.timeout_ms = static_cast<long>(options.limits.timeout.count());
    run.kill_grace_ms = static_cast<long>(options.limits.kill_grace.count());
    run.output_fd = options.output_fd;
    run.end_leftovers = options.end_leftovers;
    const ProgramEnd end = RunProgramBounded(path.c_str(), run);
    reload.leftovers_ended = end.leftovers_ended;
    if (end.leftovers_ended > 0)
        QELMTLS_LOG("Reloader left %d processes running, ended them: %s", end.leftovers_ended,
                    path.c_str());
    outcome.exit_status = end.exit_status;
    outcome.signal = end.signal;
    outcome.error = end.error;
    switch (end.kind) {
        case ProgramEnd::Kind::not_started:
            outcome.status = ReloadStatus::not_started;
            QELMTLS_LOG("VORNExec failed. [%d][%s]: %s", end.error, strerror(end.error),
                        path.c_str());
            break;
        case ProgramEnd::Kind::status_unknown:
            outcome.status = ReloadStatus::status_unknown;
            QELMTLS_LOG("Reloader ended, its exit status is unknown: the calling process ignores "
                        "SIGCHLD. %s",
                        path.c_str());
            break;
        case ProgramEnd::Kind::timed_out:
            outcome.status = ReloadStatus::timed_out;
            QELMTLS_LOG("Reloader timed out after %lld ms, stopped with signal %d: %s",
                        static_cast<long long>(options.limits.timeout.count()), end.signal,
                        path.c_str());
            break;
        case ProgramEnd::Kind::signalled:
            outcome.status = ReloadStatus::killed;
            QELMTLS_LOG("Reload service return error code. [%d]: %s", 128 + end.signal,
                        path.c_str());
            break;
        case ProgramEnd::Kind::exited:
            outcome.status =
                end.exit_status == 0 ? ReloadStatus::succeeded : ReloadStatus::exited_nonzero;
            if (end.exit_status != 0)
                QELMTLS_LOG("Reload service return error code. [%d]: %s", end.exit_status,
                            path.c_str());
            break;
    }
    return reload;
}

}  // namespace

int APIProvider::execute_service_reloader() const {
    std::vector<ReloadOutcome> outcomes;
    return execute_service_reloaders(outcomes, ReloadOptions());
}

int APIProvider::execute_service_reloaders(std::vector<ReloadOutcome>& outcomes,
                                           const ReloadOptions& options) const {
    outcomes.clear();
    std::vector<ReloadRun> runs;
    ReloadRunOptions run_options;
    run_options.limits = options;
    const int result = execute_service_reloaders(runs, run_options);
    for (ReloadRun& run : runs) outcomes.push_back(std::move(run.outcome));
    return result;
}

// Both directories are listed before the first program runs: one that cannot be listed runs none.
int APIProvider::execute_service_reloaders(std::vector<ReloadRun>& runs,
                                           const ReloadRunOptions& options) const {
    return execute_service_reloaders(runs, options, {});
}

int APIProvider::execute_service_reloaders(std::vector<ReloadRun>& runs,
                                           const ReloadRunOptions& options,
                                           const std::vector<std::string>& held_back) const {
    runs.clear();
    std::vector<std::string> run_list;
    if (!add_programs_of(SYSTEM_RELOADER_DIR, run_list) ||
        !add_programs_of(LOCAL_RELOADER_DIR, run_list))
        return -1;
    for (const std::string& path : run_list) {
        const std::string service = service_of_reloader(path);
        if (std::find(held_back.begin(), held_back.end(), service) != held_back.end()) continue;
        runs.push_back(run_reloader(path, options));
    }
    return 0;
}

}  // namespace qelmtls
