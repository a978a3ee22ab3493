// What the framework operations did, service by service and reloader by reloader, for callers
// that must tell a user more than 0 or -1 (the APIProvider members that fill these are declared
// in api_provider.hpp).
#ifndef QELMTLS_OUTCOMES_HPP
#define QELMTLS_OUTCOMES_HPP

#include <chrono>
#include <string>

#include <json/value.h>

namespace qelmtls {

enum class RenderStatus { rendered, skipped, failed };

enum class RenderReason {
    none,                   // rendered
    // skipped: nothing was written, a file rendered earlier stays
    no_template,            // the descriptor names no template
    negative_level,         // the service's effective level is negative
    unsafe_name,            // the name cannot be one file name
    descriptor_unreadable,  // missing, unreadable, not JSON, or not a descriptor object
    not_joined,             // render_service_text: the data store has no such service
    // failed: the previous rendered file stays
    template_missing,       // the template (or file) does not exist: error is ENOENT
    template_unreadable,    // the template or one of its partials cannot be read: error, file
    syntax_error,           // the template or a partial does not parse: file and line
    limit_exceeded,         // nesting or output size over the renderer's bounds: error
    output_not_written,     // the rendered file could not be written: error
    // render_service_text: a writer held the data store's lock past the writers' bound (30 s);
    // nothing was read
    store_locked,
    untrusted,              // the trust rule refuses the template or a partial (file): error is
                            // EPERM, the system log names the file or directory and why
};

struct RenderOutcome {
    std::string service;
    RenderStatus status = RenderStatus::skipped;
    RenderReason reason = RenderReason::none;
    int level = 0;              // the effective level rendered for (or found negative)
    std::string template_path;  // empty when the descriptor names none or cannot be read
    std::string output_path;    // the rendered configuration file
    std::string file;           // the file a read or syntax failure is in (template or partial)
    int line = 0;               // syntax_error: the 1-based line in file, 0 when unknown
    int error = 0;              // errno of the failing read or write, 0 when none
};

enum class ReloadStatus {
    succeeded,       // exited with status 0
    exited_nonzero,  // exit_status says which
    killed,          // ended by signal
    timed_out,       // still running at the limit: its process group was stopped
    not_started,     // error says why
    status_unknown,  // ran and ended, but the caller ignores SIGCHLD so its status is lost
    untrusted,       // not run: the trust rule refuses it (error EPERM; the system log says why)
};

struct ReloadOutcome {
    std::string path;     // the reloader as run: its directory and entry name
    std::string service;  // the entry name without ".conf": a reloader link's service
    ReloadStatus status = ReloadStatus::not_started;
    int exit_status = 0;  // exited_nonzero: the status
    int signal = 0;       // killed: the signal; timed_out: the last signal sent
    int error = 0;        // not_started, status_unknown: errno
};

struct ReloadOptions {
    // Each reloader runs at most this long (negative: without limit); then its process group
    // gets SIGTERM, and SIGKILL kill_grace later.
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds kill_grace{std::chrono::seconds(5)};
};

// What a caller may ask of a reload beyond ReloadOptions. A type of its own, so that ReloadOptions
// and ReloadOutcome keep the layout that programs built against them rely on.
struct ReloadRunOptions {
    ReloadOptions limits;
    // The reloaders' standard output is a copy of this descriptor (-1: the caller's own), so
    // that what they print cannot mix with what the caller prints there.
    int output_fd = -1;
    // When a reloader has ended or was stopped, also end every process it left behind that has
    // become the caller's child: SIGTERM, then SIGKILL once kill_grace has passed since it
    // ended (or since its group got SIGTERM), each by its process id, and reap them. Only a
    // caller that has made itself a child subreaper (prctl PR_SET_CHILD_SUBREAPER; the library
    // never does) inherits those that left the reloader's process group; and it must not start
    // children of its own while the reloaders run, as they would be ended too. Off by default: a
    // service's own children are its business.
    bool end_leftovers = false;
};

// One reloader's run: its outcome, and what it left behind.
struct ReloadRun {
    ReloadOutcome outcome;
    int leftovers_ended = 0;  // ReloadRunOptions::end_leftovers: processes it left that were ended
};

// Whether the library trusts a file it would read or run as root: the file and every directory
// on its resolved path belong to root or to the caller and may be written by no one else, and it
// is a regular file (a root-owned sticky directory, as /tmp, holds an entry of root's or the
// caller's safely).
enum class TrustReason {
    trusted,
    not_owned,    // path belongs to owner, who is neither root nor the caller
    writable,     // path may be written by its group or by others
    not_regular,  // the file is a directory, FIFO, device or socket
    unreachable,  // path cannot be examined: error says why (ENOENT for a missing file)
};

struct TrustFinding {
    TrustReason reason = TrustReason::trusted;
    std::string path;    // the file or directory that breaks the rule; "" when trusted
    unsigned owner = 0;  // its owner's user id
    int error = 0;       // errno: EPERM for not_owned and writable
};

// One broken rule of a registration config.
struct ConfigProblem {
    int service_index = -1;  // the element of "services", -1 for the config itself
    std::string member;      // the member that is wrong or missing ("services", "display-name", ...)
    std::string message;     // a sentence without its full stop:
                             // services[1]: "display-name" is required
};

// One change regeneration would make to a service's entry in the data store
// (APIProvider::preview_service_entry).
enum class EntryChangeKind {
    entry_added,      // the store has no entry for the service: regeneration adds one
    member_added,     // member gets value after
    member_changed,   // member goes from before to after
    member_removed,   // a member of an entry that the descriptor no longer gives (before)
    foreign_removed,  // a member that is no part of an entry (before) is dropped
};

struct EntryChange {
    EntryChangeKind kind = EntryChangeKind::entry_added;
    std::string member;  // "" for entry_added
    Json::Value before;  // null where there is none
    Json::Value after;   // null where there is none
};

}  // namespace qelmtls

#endif
