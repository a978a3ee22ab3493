#ifndef QELMTLS_API_PROVIDER_HPP
#define QELMTLS_API_PROVIDER_HPP

#include <functional>
#include <string>
#include <vector>

#include <json/value.h>
#include <openssl/ssl.h>

#include <qelmtls/export.h>
#include <qelmtls/outcomes.hpp>
#include <qelmtls/service_desc.hpp>

namespace qelmtls {

// The library's operations. Holds no state: any instance serves. Results are 0 for success and
// -1 for failure unless said otherwise; every failure is also a line in the system log.
class QELMTLS_API APIProvider {
public:
    // Server contexts.
    SSL_CTX* acquire_server_context(const std::string& service_name) const;
    // A new server context for a level itself, as a service of that effective level gets it
    // (policy_for: 0, 2 and any other value that is not negative are intermediate), to audit or
    // show a level without a joined service; nullptr for a negative level (no policy) or when
    // OpenSSL fails (logged). Reads no data store.
    SSL_CTX* acquire_level_context(int effective_level) const;
    void release_context(SSL_CTX* ctx) const;

    // A service's own files. The installers append what they created to installed_files.
    int install_service_descriptor(const std::string& service_name, const ServiceDesc& desc,
                                   std::vector<std::string>& installed_files) const;
    int uninstall_service_descriptor(const std::string& service_name) const;
    int install_service_reloader(const std::string& service_name, const std::string& reloader_path,
                                 std::vector<std::string>& installed_files) const;
    int uninstall_service_reloader(const std::string& service_name) const;
    int cleanup_service_template(const std::string& service_name) const;

    // Operations on every service or on the services of one registration config.
    int regen_framework_config() const;
    int join_framework(const Json::Value& registration_config) const;
    int leave_framework(const Json::Value& registration_config) const;
    // 0, also when services failed (the log says which); -1 when a writer held the data store's
    // lock past the writers' bound (30 s), and nothing was rendered.
    int render_service_template() const;
    int execute_service_reloader() const;

    // The same operations, saying what they did (outcomes.hpp). Each clears its outcome list,
    // then gives one outcome per service in name order (rendering) or per reloader in run order;
    // results and log lines are those of the members above. Rendering waits for a writer that
    // holds the data store's lock; when it cannot take the lock within the writers' bound it
    // renders nothing and gives -1.
    int render_service_templates(std::vector<RenderOutcome>& outcomes) const;
    int execute_service_reloaders(std::vector<ReloadOutcome>& outcomes,
                                  const ReloadOptions& options) const;
    // The same, with where the reloaders' output goes and whether what they leave running is
    // ended (ReloadRunOptions): one run per reloader in run order.
    int execute_service_reloaders(std::vector<ReloadRun>& runs,
                                  const ReloadRunOptions& options) const;
    // The same, but the programs at skipped_paths (each as a run's outcome.path names it: the
    // reloader directory followed by the entry's name) are left out and get no run; every other
    // program of the two directories runs, as above.
    int execute_service_reloaders(std::vector<ReloadRun>& runs, const ReloadRunOptions& options,
                                  const std::vector<std::string>& skipped_paths) const;
    // True when the registration config is accepted; otherwise problems holds every broken rule,
    // in document order. Logs nothing and touches no file.
    bool check_registration_config(const Json::Value& registration_config,
                                   std::vector<ConfigProblem>& problems) const;
    // Renders one joined service's template into text, at its effective level or at the given
    // level, and writes nothing. 0 rendered, -1 otherwise (outcome says why: not_joined when the
    // data store cannot be loaded or has no such service, store_locked when the lock cannot be
    // taken as rendering takes it).
    int render_service_text(const std::string& service_name, std::string& text,
                            RenderOutcome& outcome) const;
    int render_service_text(const std::string& service_name, int level, std::string& text,
                            RenderOutcome& outcome) const;
    // What render_service_templates would write, rendered into texts and written nowhere, from
    // one load of the data store: clears the lists, then gives one outcome per joined service in
    // name order and, at the same index, its text (empty unless rendered) and the descriptor
    // document it was rendered from (null when it could not be read: outcome.error says why).
    // Every outcome's level is the service's effective level, also for a service that is
    // skipped. Takes the lock as rendering does: -1 when it cannot within the writers' bound, 0
    // otherwise.
    int render_service_texts(std::vector<RenderOutcome>& outcomes, std::vector<std::string>& texts,
                             std::vector<Json::Value>& descriptors) const;
    // The same, also giving the data store's "services" object that they were rendered from: null
    // when the data store cannot be loaded (and on -1), so that a caller comparing the store with
    // the descriptors needs no second load.
    int render_service_texts(std::vector<RenderOutcome>& outcomes, std::vector<std::string>& texts,
                             std::vector<Json::Value>& descriptors, Json::Value& services) const;
    // The same one service at a time, so that a caller need not hold every text at once: for each
    // joined service in name order, visit gets the data store's "services" object, the service's
    // outcome, its text and its descriptor document, as the lists above hold them, to keep or to
    // drop. visit runs while the lock is held and must not throw; it must not call an operation
    // that writes. services as above. Within the run the trust rule's walks on this thread,
    // visit's check_trusted_file and open_trusted_file among them, walk each directory once and
    // look at it afresh through its held descriptor at every later use; a template that several
    // services name is read once for the run, its directory looked at afresh for each of them and
    // its partials read afresh.
    using RenderedTextVisit = std::function<void(const Json::Value& services, RenderOutcome& outcome,
                                                 std::string& text, Json::Value& descriptor)>;
    int render_service_texts(const RenderedTextVisit& visit, Json::Value& services) const;
    // The installed descriptor file of a service, read as the framework reads it (a regular file
    // only, size-capped). 0, or -1 with errno set and a log line.
    int read_service_descriptor(const std::string& service_name, Json::Value& descriptor) const;
    // Whether the trust rule (outcomes.hpp, TrustReason) lets the library read or run the file
    // at path, links followed as the rule says: true when it does, otherwise false with finding
    // saying which file or directory breaks the rule and why. Logs nothing, opens nothing for
    // reading.
    bool check_trusted_file(const std::string& path, TrustFinding& finding) const;
    // The file at path opened for reading when the rule lets it be read, so that what is read is
    // what was checked: a descriptor (close it), or -1 with finding saying why. Logs nothing.
    int open_trusted_file(const std::string& path, TrustFinding& finding) const;
    // What regen_framework_config would change in the entry of the service that descriptor names,
    // given the data store's "services" object (as render_service_texts gives it): clears changes,
    // then gives one change per member in the order an entry is written, then the members it would
    // drop in name order; none when the entry is already what regeneration writes. The descriptor
    // is taken as given: check it first (check_registration_config). 0, or -1 when services is not
    // an object. Reads no file and logs nothing.
    int preview_service_entry(const Json::Value& services, const ServiceDesc& descriptor,
                              std::vector<EntryChange>& changes) const;
};

}  // namespace qelmtls

#endif
