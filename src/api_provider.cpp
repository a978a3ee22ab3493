// The framework operations: a service's own files, joining, leaving, regeneration, rendering and
// reloading, and the logging of OpenSSL errors.
#include <qelmtls/api_provider.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <qelmtls/levels.hpp>
#include <qelmtls/paths.hpp>

#include "datastore.hpp"
#include "directory_listing.hpp"
#include "json_access.hpp"
#include "json_file.hpp"
#include "log.hpp"
#include "mustache_render.hpp"
#include "openssl_errors.hpp"
#include "process_runner.hpp"
#include "replaced_files.hpp"
#include "service_list.hpp"
#include "validator.hpp"
#include "writer_lock.hpp"

namespace qelmtls {
namespace {

// Owns a platform string list; the listing may replace the list, so it is reached through slot.
struct OwnedList {
    // The allocation may give nullptr, so whoever lists into slot tests it first.
    explicit OwnedList(int capacity) : slot(VORNSzListAlloc(capacity)) {}
    ~OwnedList() { VORNSzListFree(slot); }
    OwnedList(const OwnedList&) = delete;
    OwnedList& operator=(const OwnedList&) = delete;
    VORNSzList* slot;
};

// Nothing is put between the parts, so directory has to end in '/'. Nothing is checked here
// either: the name must already be known to hold no '/' or NUL when the path is to be opened,
// written or unlinked.
std::string service_file(const char* directory, const std::string& service_name) {
    return directory + service_name + SERVICE_FILE_SUFFIX;
}

// A NUL would end the logged name early and make "a\0b" read as the harmless "a".
std::string loggable_name(const std::string& service_name) {
    std::string text;
    for (char c : service_name) text += c == '\0' ? std::string("\\0") : std::string(1, c);
    return text;
}

// A name that would reach outside the service directories is refused before any file is touched.
bool accepted_name(const char* operation, const std::string& service_name) {
    if (is_file_name_component(service_name)) return true;
    QELMTLS_LOG("Invalid service name for %s: %s", operation, loggable_name(service_name).c_str());
    return false;
}

// Removes path; a failure is logged as "<failure> [<errno>][<text>]: <path>". False on failure.
bool remove_logged(const std::string& path, const char* failure) {
    errno = 0;
    if (unlink(path.c_str()) == 0) return true;
    // Copied before anything else runs, since formatting and writing the log line may change
    // errno.
    int error = errno;
    QELMTLS_LOG("%s [%d][%s]: %s", failure, error, strerror(error), path.c_str());
    return false;
}

// Appends directory + name for every entry of the directory; false (logged) when it cannot be
// listed.
bool list_directory(const char* directory, OwnedList& list, std::vector<std::string>& paths) {
    if (list.slot == nullptr || VORNFileEnumDir(directory, 0, &list.slot, VORN_ENUM_ENTRIES) < 0) {
        QELMTLS_LOG("Fail to list dir %s", directory);
        return false;
    }
    for (int i = 0; i < VORNSzListCount(list.slot); ++i)
        paths.push_back(std::string(directory) + VORNSzListGet(list.slot, i));
    // The same list serves the next directory. Entries left in it could be paired with that
    // directory's path and name files that are not there.
    VORNSzListRemoveAll(list.slot);
    return true;
}

// A file that cannot be removed is logged and the rest are still tried, so one failure does not
// leave all the later files behind.
void rollback_installed_files(const std::vector<std::string>& installed_files) {
    for (const std::string& path : installed_files)
        remove_logged(path, "Fallback installed file failed..");
}

// The one test for whether a service owns a link, shared by the keeping, the installing and the
// removing. If they disagreed, a join could replace a link that was not kept, or a leave could
// miss one.
bool gets_reloader_link(const ServiceDesc& service) {
    return service.has_reloader() && !service.is_system_service();
}

// Names the same paths that install_service_files writes, and has to run before it, while those
// paths still hold what was there before the join.
ReplacedFiles files_replaced_by(const std::vector<ServiceDesc>& services) {
    ReplacedFiles replaced;
    for (const ServiceDesc& service : services) {
        replaced.keep(service_file(SERVICES_DIR, service.get_service_name()));
        if (gets_reloader_link(service))
            replaced.keep(service_file(LOCAL_RELOADER_DIR, service.get_service_name()));
    }
    return replaced;
}

// 0 when every service's descriptor and reloader link are installed; -1 (logged) at the first
// failure, with what was installed left in installed_files for the roll-back.
int install_service_files(const APIProvider& api, const std::vector<ServiceDesc>& services,
                          std::vector<std::string>& installed_files) {
    // Each install adds its path only after it succeeded, so the list is exact at every failure.
    // With services A and B, both with links, a failure at B's link leaves A's descriptor, A's
    // link and B's descriptor to roll back.
    for (const ServiceDesc& service : services) {
        const std::string name = service.get_service_name();
        if (api.install_service_descriptor(name, service, installed_files) != 0) {
            QELMTLS_LOG("Install service descriptor failed.");
            return -1;
        }
        if (gets_reloader_link(service) &&
            api.install_service_reloader(name, service.get_reloader_path(), installed_files) != 0) {
            QELMTLS_LOG("Install service reloader failed.");
            return -1;
        }
    }
    return 0;
}

// A file that cannot be removed does not stop the others. The reloader link goes before the
// descriptor, and a rendered file is removed only for a service that has a template, so that no
// failure is logged for one that was never rendered.
void remove_service_files(const APIProvider& api, const std::vector<ServiceDesc>& services) {
    for (const ServiceDesc& service : services) {
        const std::string name = service.get_service_name();
        if (gets_reloader_link(service)) api.uninstall_service_reloader(name);
        api.uninstall_service_descriptor(name);
        if (service.has_mustache() && api.cleanup_service_template(name) != 0)
            QELMTLS_LOG("Cleanup service template failed.");
    }
}

// The descriptor of one listed entry of the services directory, or false (logged) when it is
// skipped. A name that could not be a file name would later become a path outside the config
// directory.
bool read_listed_descriptor(const std::string& entry_name, ServiceDesc& service) {
    Json::Value document;
    // Cleared so that a failure which sets no errno is logged as 0 and not with the number some
    // earlier call left behind.
    errno = 0;
    if (!QELM::JsonLoadFile(SERVICES_DIR + entry_name, document)) {
        int error = errno;
        QELMTLS_LOG("Load json data failed. [%d][%s] %s", error, strerror(error),
                    entry_name.c_str());
        return false;
    }
    if (!document.isObject()) {
        QELMTLS_LOG("Service descriptor is not a JSON object. %s", entry_name.c_str());
        return false;
    }
    service.from_json(document);
    // The name tested is the one inside the document, which need not match the name of the file it
    // was read from.
    if (!is_file_name_component(service.get_service_name())) {
        QELMTLS_LOG("Invalid service name in service descriptor. %s", entry_name.c_str());
        return false;
    }
    return true;
}

// An unusable entry is left out and the others are still returned, so one broken descriptor does
// not stop a regeneration.
std::vector<ServiceDesc> read_listed_descriptors(const VORNSzList* list) {
    std::vector<ServiceDesc> services;
    for (int i = 0; i < VORNSzListCount(list); ++i) {
        // A fresh object for each entry, so that nothing read from one descriptor can carry over
        // into the next.
        ServiceDesc service;
        if (read_listed_descriptor(VORNSzListGet(list, i), service)) services.push_back(service);
    }
    return services;
}

// The template path of a service's descriptor, or false when the service has nothing to render
// (logged, unless the descriptor names no template) with outcome saying why.
bool template_path_of(const std::string& service_name, RenderOutcome& outcome) {
    const std::string path = service_file(SERVICES_DIR, service_name);
    Json::Value document;
    // Set ahead of the checks, so that a file that cannot be loaded, a document that is no object
    // and a member of the wrong type all return with it. Only a missing member and success replace
    // it.
    outcome.reason = RenderReason::descriptor_unreadable;
    errno = 0;
    if (!QELM::JsonLoadFile(path, document)) {
        int error = errno;
        outcome.error = error;
        QELMTLS_LOG("Read service descriptor failed. [%d][%s] %s", error, strerror(error),
                    path.c_str());
        return false;
    }
    if (!document.isObject()) {
        QELMTLS_LOG("Service descriptor is not a JSON object. %s", path.c_str());
        return false;
    }
    const Json::Value* member = json::find_member(document, "mustache-path");
    if (member == nullptr) {
        outcome.reason = RenderReason::no_template;
        return false;
    }
    // A null passes as well as a string, and goes on to string_or_empty below. That differs from a
    // missing member, which has already ended as no_template without a log line. A number, list or
    // object is refused.
    if (!member->isString() && !member->isNull()) {
        QELMTLS_LOG("Invalid mustache-path in service descriptor. %s", path.c_str());
        return false;
    }
    outcome.template_path = json::string_or_empty(member);
    outcome.reason = RenderReason::none;
    return true;
}

// The errno matters only for the read stage: ENOENT gives template_missing, while EACCES gives
// template_unreadable. A stage with no case of its own is reported as limit_exceeded, so a new
// stage needs its own case here.
RenderReason failure_reason(const QELM::RenderFailure& failure) {
    switch (failure.stage) {
        case QELM::RenderFailure::Stage::read:
            return failure.error == ENOENT ? RenderReason::template_missing
                                           : RenderReason::template_unreadable;
        case QELM::RenderFailure::Stage::syntax: return RenderReason::syntax_error;
        case QELM::RenderFailure::Stage::write: return RenderReason::output_not_written;
        default: return RenderReason::limit_exceeded;
    }
}

void note_failure(const QELM::RenderFailure& failure, RenderOutcome& outcome) {
    outcome.status = RenderStatus::failed;
    outcome.reason = failure_reason(failure);
    outcome.error = failure.error;
    outcome.line = failure.line;
    // For a failed write, file stays unset, because the file concerned is the output, which
    // output_path already names. In the other stages it tells which file the failure lies in.
    if (failure.stage != QELM::RenderFailure::Stage::write) outcome.file = failure.file;
}

// The stack has a single context with a single member, the policy's key set to true. For a key k
// that is {"k": true}: a template's section k is rendered, and sections for the keys of other
// levels find nothing and are left out.
std::vector<Json::Value> context_stack_for(int level) {
    Json::Value context;
    context[policy_for(level)->key] = true;
    return std::vector<Json::Value>{context};
}

// Everything up to the rendering itself: false when the service is skipped (outcome says why).
// level_override: the level to render for, or negative for the service's own.
bool prepare_rendering(const Json::Value& document, const std::string& service_name,
                       int level_override, RenderOutcome& outcome) {
    // Service and status are filled in before the first check, so each false return below leaves
    // an outcome that names the service and says it was skipped. The callers change the status
    // only once rendering has been tried.
    outcome.service = service_name;
    outcome.status = RenderStatus::skipped;
    // Either character would make the paths built from the name mean another file: a '/' leads
    // into another directory, and a NUL ends the path early when it is passed on as a C string.
    if (service_name.find('/') != std::string::npos ||
        service_name.find('\0') != std::string::npos) {
        QELMTLS_LOG("Invalid service name, not rendered. %s", loggable_name(service_name).c_str());
        outcome.reason = RenderReason::unsafe_name;
        return false;
    }
    if (!template_path_of(service_name, outcome)) return false;
    outcome.output_path = service_file(CONFIG_DIR, service_name);
    // Level 0 is a level like any other, so only a negative override means none: 0 renders for
    // level 0, while -1 asks resolve_service_level for the service's own.
    outcome.level =
        level_override >= 0 ? level_override : resolve_service_level(document, service_name);
    // Only a resolved level can be negative here, as an override is taken only from 0 upwards.
    if (outcome.level < 0) {
        QELMTLS_LOG("Get service level failed.");
        outcome.reason = RenderReason::negative_level;
        return false;
    }
    return true;
}

// Passes -1, so the service's own level counts. A failure is told in the outcome alone, which lets
// render_service_templates go on to the next service.
RenderOutcome render_one_service(const Json::Value& document, const std::string& service_name) {
    RenderOutcome outcome;
    if (!prepare_rendering(document, service_name, -1, outcome)) return outcome;
    std::vector<Json::Value> context_stack = context_stack_for(outcome.level);
    QELM::RenderFailure failure;
    if (!QELM::RenderMustacheToFile(outcome.template_path, context_stack, outcome.output_path,
                                    failure)) {
        QELMTLS_LOG("Failed to update %s", outcome.output_path.c_str());
        note_failure(failure, outcome);
        return outcome;
    }
    outcome.status = RenderStatus::rendered;
    return outcome;
}

std::string service_of_reloader(const std::string& path) {
    // Without a '/', rfind gives npos, and adding 1 wraps to 0, so the whole path is taken as the
    // name.
    std::string name = path.substr(path.rfind('/') + 1);
    const std::string suffix = SERVICE_FILE_SUFFIX;
    // The name must be longer than the suffix, so an entry that consists of the suffix alone keeps
    // its name and does not become an empty service name.
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.erase(name.size() - suffix.size());
    return name;
}

// Runs one program and waits for its end. Exit status, signal and error are copied whatever the
// end was, so a caller has to look at status first to know which of them has a meaning.
ReloadOutcome run_reloader(const std::string& path, const ReloadOptions& options) {
    ReloadOutcome outcome;
    outcome.path = path;
    outcome.service = service_of_reloader(path);
    const ProgramEnd end = RunProgramBounded(
        path.c_str(), static_cast<long>(options.timeout.count()),
        static_cast<long>(options.kill_grace.count()));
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
                        static_cast<long long>(options.timeout.count()), end.signal, path.c_str());
            break;
        case ProgramEnd::Kind::signalled:
            outcome.status = ReloadStatus::killed;
            // Logged as a shell reports a death by signal, 128 plus its number: SIGKILL, 9, reads
            // as 137. The outcome keeps the plain 9 in signal.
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
    return outcome;
}

}  // namespace

// Moves the calling thread's whole OpenSSL error queue into text, leaving the queue empty, so a
// second call would not give the same errors again. With nothing queued it returns true and an
// empty text; on false, text is untouched.
bool take_openssl_errors(std::string& text) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        QELMTLS_LOG("Fatal Error. new bio failed.");
        return false;
    }
    ERR_print_errors(bio);
    char* data = nullptr;
    // data points into the BIO's own memory and is not NUL-terminated. It therefore has to be
    // copied by its length, and before BIO_free takes the memory away.
    long length = BIO_get_mem_data(bio, &data);
    text.assign(data != nullptr && length > 0 ? data : "", length > 0 ? size_t(length) : 0);
    BIO_free(bio);
    return true;
}

// OpenSSL keeps its error queue per thread, so this belongs on the thread where the call failed,
// before further OpenSSL calls add to the queue or clear it.
void log_openssl_error(const std::string& failure_text) {
    std::string errors;
    if (take_openssl_errors(errors))
        QELMTLS_LOG("%s. [%s]", failure_text.c_str(), errors.c_str());
}

int APIProvider::install_service_descriptor(const std::string& service_name,
                                            const ServiceDesc& desc,
                                            std::vector<std::string>& installed_files) const {
    if (!accepted_name("install_service_descriptor", service_name)) return -1;
    const std::string path = service_file(SERVICES_DIR, service_name);
    errno = 0;
    if (!QELM::JsonSaveFile(path, desc.to_json())) {
        int error = errno;
        QELMTLS_LOG("Install service desc failed. [%d][%s]: %s", error, strerror(error),
                    path.c_str());
        return -1;
    }
    // Listed only once it is written: the roll-back unlinks every listed path, so one listed after
    // a failed save could cost a descriptor that this call did not replace.
    installed_files.push_back(path);
    return 0;
}

// Returns -1 only for a refused name. A removal that fails, also because the file is already gone,
// is logged and still counts as 0.
int APIProvider::uninstall_service_descriptor(const std::string& service_name) const {
    if (!accepted_name("uninstall_service_descriptor", service_name)) return -1;
    remove_logged(service_file(SERVICES_DIR, service_name), "Uninstall service desc failed.");
    return 0;
}

int APIProvider::install_service_reloader(const std::string& service_name,
                                          const std::string& reloader_path,
                                          std::vector<std::string>& installed_files) const {
    if (!accepted_name("install_service_reloader", service_name)) return -1;
    const std::string link = service_file(LOCAL_RELOADER_DIR, service_name);
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone is found and replaced too.
    // Anything that is not a link is left alone, and symlink below then fails with EEXIST, so a
    // real file under this name is not lost.
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        !remove_logged(link, "Unlink service reloader failed."))
        return -1;
    errno = 0;
    // symlink does not look at its target, so a reloader path that does not exist yet is accepted
    // here and shows only when the reloaders are run.
    if (symlink(reloader_path.c_str(), link.c_str()) != 0) {
        int error = errno;
        QELMTLS_LOG("Install service reloader failed. [%d][%s]: %s -> %s", error, strerror(error),
                    reloader_path.c_str(), link.c_str());
        return -1;
    }
    installed_files.push_back(link);
    return 0;
}

int APIProvider::uninstall_service_reloader(const std::string& service_name) const {
    if (!accepted_name("uninstall_service_reloader", service_name)) return -1;
    remove_logged(service_file(LOCAL_RELOADER_DIR, service_name),
                  "uninstall service reloader failed.");
    return 0;
}

// Unlike the two uninstalls, this reports a failed removal as -1, also when no file had been
// rendered. remove_service_files only logs that and goes on.
int APIProvider::cleanup_service_template(const std::string& service_name) const {
    if (!accepted_name("cleanup_service_template", service_name)) return -1;
    return remove_logged(service_file(CONFIG_DIR, service_name), "cleanup render path failed.")
               ? 0
               : -1;
}

// Changes the datastore and the service files together. The entries are updated in the document
// first, then the files are installed, and only then is the document offered for saving. If
// installing or saving fails, undo takes the files back to what they were.
int APIProvider::join_framework(const Json::Value& registration_config) const {
    if (!validate_registration_config(registration_config)) {
        QELMTLS_LOG("Invalid registration config.");
        return -1;
    }
    const std::vector<ServiceDesc> services = service_list_of(registration_config);
    std::vector<std::string> installed_files;
    ReplacedFiles replaced;
    auto undo = [&] {
        // The new files go first and the old ones come back after. In the other order the
        // roll-back would unlink what had just been restored, since both work on the same paths.
        rollback_installed_files(installed_files);
        replaced.restore();
    };
    int result = update_datastore(
        [&](Json::Value& document) {
            update_service_entries(document, services);
            // Taken before the first install, as afterwards the old descriptors and links would
            // already be overwritten.
            replaced = files_replaced_by(services);
            if (install_service_files(*this, services, installed_files) == 0)
                return StoreChange::save;
            // Needed here as well as after a failed save: with services A and B, a failure at B
            // finds A's files already in place.
            undo();
            return StoreChange::discard;
        },
        [&] {
            QELMTLS_LOG("Saving to framework config failed.");
            undo();
        });
    // Only a saved store counts as joined, so a change discarded after a failed install comes out
    // as -1 too.
    return result == STORE_SAVED ? 0 : -1;
}

// What is removed follows from the configuration passed in, not from the descriptors on disk: its
// reloader and template settings decide which files go. A service should therefore leave with the
// same configuration it joined with.
int APIProvider::leave_framework(const Json::Value& registration_config) const {
    if (!validate_registration_config(registration_config)) {
        QELMTLS_LOG("Invalid registration config.");
        return -1;
    }
    const std::vector<ServiceDesc> services = service_list_of(registration_config);
    int result = update_datastore(
        [&](Json::Value& document) {
            // removeMember does nothing for a name that is not there, so a service that never
            // joined is no error at this point.
            for (const ServiceDesc& service : services)
                document["services"].removeMember(service.get_service_name());
            return StoreChange::save;
        },
        [] { QELMTLS_LOG("Save service config failed."); },
        [&] { remove_service_files(*this, services); });
    return result == STORE_SAVED ? 0 : -1;
}

// Rebuilds entries from the descriptors on disk. The directory is listed before the datastore is
// touched, so a failed listing changes nothing. The bare entry names are kept, not the full paths
// list_directory would make, because read_listed_descriptor puts the directory in front itself.
int APIProvider::regen_framework_config() const {
    OwnedList list(1024);
    if (list.slot == nullptr || VORNFileEnumDir(SERVICES_DIR, 0, &list.slot, VORN_ENUM_ENTRIES) < 0) {
        QELMTLS_LOG("Fail to list dir %s", SERVICES_DIR);
        return -1;
    }
    int result = update_datastore(
        [&](Json::Value& document) {
            update_service_entries(document, read_listed_descriptors(list.slot));
            return StoreChange::save;
        },
        [] { QELMTLS_LOG("Regen framework config failed."); });
    return result == STORE_SAVED ? 0 : -1;
}

// The outcomes are dropped, so a caller of this form cannot see that a service was skipped or
// failed: the result is 0 all the same.
int APIProvider::render_service_template() const {
    std::vector<RenderOutcome> outcomes;
    return render_service_templates(outcomes);
}

// The result tells whether the pass could be made, not whether each template was rendered: it is
// -1 only when waiting for the lock timed out. How each service fared is in outcomes, one element
// per service in the datastore.
int APIProvider::render_service_templates(std::vector<RenderOutcome>& outcomes) const {
    outcomes.clear();
    // Shared with other renders, never with a writer: a render beside a leave writes nothing for
    // a service that is leaving. A caller that may not open the lock (not root) renders without.
    const WriterLock lock(WriterLock::Mode::shared);
    if (lock.state() == WriterLock::State::timed_out) return -1;
    // Loaded after the lock is taken and used while it is still held, so the services and levels
    // rendered below are those of one state of the datastore. Loaded earlier, the document could
    // be out of date by the time the files are written.
    const Json::Value document = load_datastore();
    const Json::Value* services = json::find_member(document, "services");
    // A datastore without a services object has nothing to render, which is success with empty
    // outcomes.
    if (services == nullptr || !services->isObject()) return 0;
    for (const std::string& name : services->getMemberNames())
        outcomes.push_back(render_one_service(document, name));
    return 0;
}

int APIProvider::render_service_text(const std::string& service_name, std::string& text,
                                     RenderOutcome& outcome) const {
    return render_service_text(service_name, -1, text, outcome);
}

// Renders into text and writes no file, though output_path is still filled in by
// prepare_rendering. A negative level means the service's own. Unlike render_service_templates it
// takes no lock here.
int APIProvider::render_service_text(const std::string& service_name, int level,
                                     std::string& text, RenderOutcome& outcome) const {
    // Starts from a clean outcome, so that one reused by the caller keeps no error, line or file
    // of an earlier rendering.
    outcome = RenderOutcome();
    const Json::Value document = load_datastore();
    // Asked before anything else, because a descriptor on disk together with a given level would
    // otherwise be enough to render a service that the datastore does not know.
    if (find_service_entry(document, service_name).isNull()) {
        QELMTLS_LOG("Service is not joined, not rendered. %s", loggable_name(service_name).c_str());
        outcome.service = service_name;
        outcome.reason = RenderReason::not_joined;
        return -1;
    }
    if (!prepare_rendering(document, service_name, level, outcome)) return -1;
    QELM::RenderFailure failure;
    if (!QELM::RenderMustacheFileToText(outcome.template_path, context_stack_for(outcome.level),
                                        text, failure)) {
        QELMTLS_LOG("Failed to render %s", outcome.template_path.c_str());
        note_failure(failure, outcome);
        return -1;
    }
    outcome.status = RenderStatus::rendered;
    return 0;
}

// Runs with the default limits and drops the outcomes. A reloader that fails or times out is only
// logged here and does not change the result.
int APIProvider::execute_service_reloader() const {
    std::vector<ReloadOutcome> outcomes;
    return execute_service_reloaders(outcomes, ReloadOptions());
}

// Returns -1 only when a directory cannot be listed, and 0 once each reloader has been tried,
// whatever its end. The ends are in outcomes, in the order the programs were run.
int APIProvider::execute_service_reloaders(std::vector<ReloadOutcome>& outcomes,
                                           const ReloadOptions& options) const {
    outcomes.clear();
    std::vector<std::string> run_list;
    {
        // The block frees the list before the reloaders start, as only run_list is needed while
        // they run.
        OwnedList list(1024);
        // Both directories are listed before anything is run, so when either cannot be listed no
        // reloader runs at all. The system's reloaders come first in run_list and are run first.
        if (!list_directory(SYSTEM_RELOADER_DIR, list, run_list) ||
            !list_directory(LOCAL_RELOADER_DIR, list, run_list))
            return -1;
    }
    // Run one after another, so the waits add up: three reloaders that each reach the timeout hold
    // the caller for at least three timeouts.
    for (const std::string& path : run_list) outcomes.push_back(run_reloader(path, options));
    return 0;
}

int APIProvider::read_service_descriptor(const std::string& service_name,
                                         Json::Value& descriptor) const {
    if (!accepted_name("read_service_descriptor", service_name)) {
        // Set after accepted_name has logged, since the logging may change errno and the caller
        // reads the cause from it.
        errno = EINVAL;
        return -1;
    }
    const std::string path = service_file(SERVICES_DIR, service_name);
    errno = 0;
    if (!QELM::JsonLoadFile(path, descriptor)) {
        int error = errno;
        QELMTLS_LOG("Read service descriptor failed. [%d][%s] %s", error, strerror(error),
                    path.c_str());
        // Put back for the caller, as the logging above may have changed it.
        errno = error;
        return -1;
    }
    return 0;
}

bool APIProvider::check_registration_config(const Json::Value& registration_config,
                                            std::vector<ConfigProblem>& problems) const {
    problems.clear();
    // The namespace has to be written out: inside the class the bare name finds this member first,
    // and the call would go to itself without end.
    return qelmtls::check_registration_config(registration_config, problems);
}

}  // namespace qelmtls
