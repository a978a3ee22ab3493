/*
 * Keeps the last reload of each service in a JSON file and judges from it whether a reload still
 * holds. Before a run, joined_reloads gathers each service's reloader and the hash of its rendered
 * file; record_of joins these with the outcome, and update_reload_records merges the result into
 * the file. Later, read_reload_records loads the file and check_last_reload or reload_current
 * compares a record with the present reloader and hash. An empty hash stands for a file that could
 * not be read, on both sides of that comparison.
 */
#include "reload_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <openssl/evp.h>

#include <qelmtls/qelmtls.hpp>

#include "atomic_file.hpp"
#include "json_file.hpp"
#include "trusted_file.hpp"

namespace tls_profile {
namespace {

// The form of the file: {"services": {NAME: {"time", "outcome", "exit-status", "signal",
// "reloader", "rendered", "rendered-sha256"}}}. Written by the tool only; a member of the wrong
// type reads as absent, so that an edited file can make no reload look better than it was.
Json::Value record_document(const ReloadRecord& record) {
    Json::Value document(Json::objectValue);
    document["time"] = static_cast<Json::Int64>(record.time);
    document["outcome"] = record.outcome;
    document["exit-status"] = record.exit_status;
    document["signal"] = record.signal;
    document["reloader"] = record.reloader;
    // An empty path or hash is written as null, which string_member reads back as "", so a service
    // without a rendered file survives the round trip unchanged.
    document["rendered"] = record.rendered.empty() ? Json::Value() : Json::Value(record.rendered);
    document["rendered-sha256"] =
        record.rendered_sha256.empty() ? Json::Value() : Json::Value(record.rendered_sha256);
    return document;
}

// The isObject test comes first because JsonCpp's lookup by key is an error on a value such as a
// string or number. An absent key yields null, which ends as "" like a wrong type does.
std::string string_member(const Json::Value& object, const char* key) {
    const Json::Value& value = object.isObject() ? object[key] : Json::Value::nullSingleton();
    return value.isString() ? value.asString() : std::string();
}

int int_member(const Json::Value& object, const char* key) {
    const Json::Value& value = object.isObject() ? object[key] : Json::Value::nullSingleton();
    return value.isInt() ? value.asInt() : 0;
}

// The document must be an object, as parse_records makes sure, since time is looked up without the
// helpers' test. A record whose outcome is missing gets "", which does not count as succeeded.
ReloadRecord record_from(const Json::Value& document) {
    ReloadRecord record;
    const Json::Value& time = document["time"];
    record.time = time.isInt64() ? static_cast<std::int64_t>(time.asInt64()) : 0;
    record.outcome = string_member(document, "outcome");
    record.exit_status = int_member(document, "exit-status");
    record.signal = int_member(document, "signal");
    record.reloader = string_member(document, "reloader");
    record.rendered = string_member(document, "rendered");
    record.rendered_sha256 = string_member(document, "rendered-sha256");
    return record;
}

// Fills records only once the outer form has been accepted, so a false return leaves them as they
// were. A single service whose value is not an object is skipped and the others are kept.
bool parse_records(const std::string& text, ReloadRecords& records) {
    Json::Value document;
    if (!QELM::JsonParseText(text, document) || !document.isObject() ||
        !document["services"].isObject())
        return false;
    const Json::Value& services = document["services"];
    for (const std::string& name : services.getMemberNames())
        if (services[name].isObject()) records[name] = record_from(services[name]);
    return true;
}

// An exclusive lock on the data store's directory for as long as it lives; the writers of the
// store lock a file of their own, so this holds up none of them.
class DirectoryLock {
public:
    // O_CLOEXEC keeps a program executed meanwhile from inheriting the descriptor, which would
    // hold the lock beyond this object's life. A signal can interrupt the wait for flock, hence
    // the retry on EINTR.
    explicit DirectoryLock(const char* directory)
        : fd_(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0)
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~DirectoryLock() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor twice and end the lock while the other object still
    // relied on it.
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_;
};

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string hex_of(const unsigned char* bytes, unsigned int length) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xa7 gives "a" and then "7", so a 32-byte SHA-256 becomes 64
        // characters.
        hex += DIGITS[bytes[i] >> 4];
        hex += DIGITS[bytes[i] & 0xf];
    }
    return hex;
}

// Expects directory to end in a slash. With "/d/", the path "/d/x" is inside, "/d/s/x" is not
// because of the further slash, and "/d/" itself is not because no name follows.
bool in_directory(const std::string& path, const std::string& directory) {
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
           path.find('/', directory.size()) == std::string::npos;
}

}  // namespace

std::string reload_state_path() { return std::string(qelmtls::DATASTORE_DIR) + "reload-state.json"; }

bool read_reload_records(ReloadRecords& records, ReloadStateError& why) {
    records.clear();
    qelmtls::TrustFinding finding;
    const int fd = qelmtls::APIProvider().open_trusted_file(reload_state_path(), finding);
    if (fd < 0) {
        // Before the first reload is recorded there is no file, which counts as a successful read
        // of no records.
        if (finding.error == ENOENT) return true;
        why.error = finding.error;
        why.path = finding.path;
        why.distrusted = finding.reason == qelmtls::TrustReason::not_owned ||
                         finding.reason == qelmtls::TrustReason::writable;
        return false;
    }
    std::string text;
    if (!QELM::ReadOpenedText(fd, text)) {
        why.error = errno;
        return false;
    }
    if (!parse_records(text, records)) {
        records.clear();
        why.error = EBADMSG;
        return false;
    }
    return true;
}

bool update_reload_records(const ReloadRecords& changed) {
    // Taken before the read and held until the save has returned. The lock is on the directory
    // because the file itself is replaced: a lock on the old file would not stop a writer that
    // opens the new one.
    DirectoryLock lock(qelmtls::DATASTORE_DIR);
    ReloadRecords records;
    ReloadStateError unread;
    // A file that cannot be read is replaced: what it held cannot be trusted anyway, and the runs
    // just made are what check needs.
    if (!read_reload_records(records, unread)) records.clear();
    // With a and b on file and b and c in changed, a stays, b is replaced and c is added.
    for (const auto& [service, record] : changed) records[service] = record;
    Json::Value document(Json::objectValue);
    document["services"] = Json::Value(Json::objectValue);
    for (const auto& [service, record] : records) document["services"][service] = record_document(record);
    return QELM::JsonSaveFile(reload_state_path(), document, QELM::FileMode{0644, false});
}

const char* reload_status_word(qelmtls::ReloadStatus status) {
    using qelmtls::ReloadStatus;
    switch (status) {
        // ReloadRecord::succeeded() compares with this exact word, and it is stored in the file,
        // so changing it would make earlier good reloads read as failed.
        case ReloadStatus::succeeded: return "succeeded";
        case ReloadStatus::exited_nonzero: return "exited-nonzero";
        case ReloadStatus::killed: return "killed";
        case ReloadStatus::timed_out: return "timed-out";
        case ReloadStatus::status_unknown: return "status-unknown";
        case ReloadStatus::untrusted: return "untrusted";
        default: return "not-started";
    }
}

// The hash must be the one from before the run: if the file is rewritten while the reloader works,
// the later comparison then shows a change instead of hiding it.
ReloadRecord record_of(const qelmtls::ReloadOutcome& outcome, std::int64_t time,
                       const std::string& rendered, const std::string& rendered_sha256) {
    ReloadRecord record;
    record.time = time;
    record.outcome = reload_status_word(outcome.status);
    record.exit_status = outcome.exit_status;
    record.signal = outcome.signal;
    record.reloader = outcome.path;
    record.rendered = rendered;
    record.rendered_sha256 = rendered_sha256;
    return record;
}

std::string file_sha256(const std::string& path, int& error) {
    error = 0;
    std::string text;
    if (!QELM::ReadFileText(path, text)) {
        error = errno;
        return std::string();
    }
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        // OpenSSL reports failures through its own error queue and not errno, so one fixed errno
        // value stands for any of them.
        error = ENOMEM;
        return std::string();
    }
    return hex_of(digest, length);
}

// As check finds it (host_check.cpp): the link, else the system directory's entry.
std::string reloader_of_service(const std::string& service, const std::string& reloader_path) {
    const std::string link = qelmtls::reloader_link_path(service);
    struct stat status {};
    // lstat does not follow the link, so one whose target is gone still counts as the service's
    // reloader and takes precedence over the system directory.
    if (lstat(link.c_str(), &status) == 0) return link;
    if (reloader_path.empty()) return std::string();
    // A descriptor path outside the system directory is not returned; it only leads to the lookup
    // of the entry named after the service.
    if (in_directory(reloader_path, qelmtls::SYSTEM_RELOADER_DIR)) return reloader_path;
    const std::string entry = qelmtls::service_file_path(qelmtls::SYSTEM_RELOADER_DIR, service);
    return lstat(entry.c_str(), &status) == 0 ? entry : std::string();
}

LastReloadFinding check_last_reload(const std::string& service, const std::string& reloader,
                                    const std::string& rendered, const ReloadRecords& records,
                                    bool readable, const ReloadStateError& state) {
    using Kind = LastReloadFinding::Kind;
    LastReloadFinding finding;
    // Tested before readable, so a service with no reloader is not_asked even when the state file
    // cannot be read.
    if (reloader.empty()) return finding;
    if (!readable) {
        finding.kind = Kind::unreadable;
        finding.state = state;
        return finding;
    }
    const auto found = records.find(service);
    if (found == records.end() || found->second.reloader != reloader) {
        finding.kind = Kind::not_recorded;
        return finding;
    }
    // Copied before the outcome is tested, so that a failed finding carries the exit status or
    // signal to report.
    finding.record = found->second;
    if (!finding.record.succeeded()) {
        finding.kind = Kind::failed;
        return finding;
    }
    int error = 0;
    // A missing file hashes to "", so it matches a record made without one, while a file that has
    // vanished since the reload counts as changed.
    finding.kind = file_sha256(rendered, error) == finding.record.rendered_sha256 ? Kind::ok : Kind::changed;
    return finding;
}

bool joined_reloads(std::vector<ServiceReload>& reloads) {
    reloads.clear();
    const Json::Value services = qelmtls::DataStoreProvider().list_services();
    if (!services.isObject()) return false;
    for (const std::string& service : services.getMemberNames()) {
        ServiceReload reload;
        reload.service = service;
        Json::Value document;
        std::string named;
        // When the descriptor cannot be read, named stays empty and only a link in the local
        // directory can supply the reloader; the service is listed either way.
        if (qelmtls::APIProvider().read_service_descriptor(service, document) == 0 &&
            document.isObject()) {
            qelmtls::ServiceDesc descriptor;
            descriptor.from_json(document);
            named = descriptor.get_reloader_path();
        }
        reload.reloader = reloader_of_service(service, named);
        reload.rendered = qelmtls::rendered_config_path(service);
        int error = 0;
        reload.rendered_sha256 = file_sha256(reload.rendered, error);
        reloads.push_back(reload);
    }
    return true;
}

// Applies the same tests as check_last_reload but uses the hash already in reload, so no file is
// read here. A service without a record is not current.
bool reload_current(const ServiceReload& reload, const ReloadRecords& records) {
    const auto found = records.find(reload.service);
    return found != records.end() && found->second.succeeded() &&
           found->second.reloader == reload.reloader &&
           found->second.rendered_sha256 == reload.rendered_sha256;
}

}  // namespace tls_profile
