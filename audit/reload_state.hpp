// What each service's reloader did the last time the tool ran it, kept in a small file beside the
// data store, so that check can tell a server that never loaded its rendered file (a refused
// reload, or none since the file changed) from one that did.
#ifndef TLS_PROFILE_RELOAD_STATE_HPP
#define TLS_PROFILE_RELOAD_STATE_HPP

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include <qelmtls/outcomes.hpp>

namespace tls_profile {

// One service's last reload.
struct ReloadRecord {
    std::int64_t time = 0;          // when it ended, seconds since the epoch
    std::string outcome;            // the reload's status word: "succeeded", "exited-nonzero", ...
    int exit_status = 0;            // exited-nonzero
    int signal = 0;                 // killed, timed-out
    std::string reloader;           // the program as run
    std::string rendered;           // the rendered file, "" for a service without one
    std::string rendered_sha256;    // its content's hash as the reloader found it; "" when absent
    bool succeeded() const { return outcome == "succeeded"; }
};

using ReloadRecords = std::map<std::string, ReloadRecord>;  // by service

// "reload-state.json" in the data store's directory.
std::string reload_state_path();

// Why the records cannot be known.
struct ReloadStateError {
    int error = 0;        // errno of the read; EBADMSG: not the file's form
    std::string path;     // what breaks the trust rule, when it is that
    bool distrusted = false;
};

// The records, read by the trust rule (another user who could change the file could make a failed
// reload look good); no file is no record. False with why set when it cannot be read or parsed.
bool read_reload_records(ReloadRecords& records, ReloadStateError& why);

// Sets the records of the services given and keeps the others', in one atomic replacement of the
// file (mode 0644), the read and the write under a lock on the store's directory so that two
// reloads at once lose neither's records. False with errno set when the file cannot be written.
bool update_reload_records(const ReloadRecords& changed);

// The record of one run: outcome and the rendered file's hash, taken before the run.
ReloadRecord record_of(const qelmtls::ReloadOutcome& outcome, std::int64_t time,
                       const std::string& rendered, const std::string& rendered_sha256);

// The SHA-256 of the regular file at path as lower-case hex, "" when there is none (or it cannot
// be read: errno set, error too).
std::string file_sha256(const std::string& path, int& error);

// The program that reloads a joined service: its link in the local reloader directory or, for a
// system service, the system reloader directory's entry that its descriptor's reloader-path names
// or that carries its name; "" when it has none there. reloader_path: the descriptor's.
std::string reloader_of_service(const std::string& service, const std::string& reloader_path);

// A joined service's reloader and rendered file as they stand before a reload.
struct ServiceReload {
    std::string service;
    std::string reloader;         // reloader_of_service; "" for none
    std::string rendered;         // its rendered file's path
    std::string rendered_sha256;  // "" when there is no such file
};

// Every joined service in name order; false when the data store cannot be loaded.
bool joined_reloads(std::vector<ServiceReload>& reloads);

// Whether the last recorded reload of the service still holds: it succeeded, through the same
// program, with the rendered file as it is now.
bool reload_current(const ServiceReload& reload, const ReloadRecords& records);

// What check finds of a service's last reload.
struct LastReloadFinding {
    enum class Kind {
        ok,            // the last reload succeeded, with the rendered file as it is now
        not_asked,     // the service has no reloader that can run
        not_recorded,  // no reload of it is recorded (or the last one ran another program)
        failed,        // the last reload did not succeed: record says how
        changed,       // the rendered file changed after the last reload
        unreadable,    // the state file cannot be read: state says why
    };
    Kind kind = Kind::not_asked;
    ReloadRecord record;
    ReloadStateError state;
    bool ok() const { return kind == Kind::ok || kind == Kind::not_asked; }
};

// The finding for a service whose reloader is the program at reloader ("" for none that can
// run) and whose rendered file is at rendered, from the records as read (readable false: the read
// failed with state).
LastReloadFinding check_last_reload(const std::string& service, const std::string& reloader,
                                    const std::string& rendered, const ReloadRecords& records,
                                    bool readable, const ReloadStateError& state);

// The status word of a reload outcome, as the reload's JSON gives it.
const char* reload_status_word(qelmtls::ReloadStatus status);

}  // namespace tls_profile

#endif
