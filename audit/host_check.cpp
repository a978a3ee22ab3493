#include "host_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include <json/value.h>

#include <qelmtls/qelmtls.hpp>

#include "console.hpp"
#include "json_text.hpp"
#include "key_exchange.hpp"
#include "level_names.hpp"
#include "outcome_text.hpp"

namespace tls_profile {
namespace {

using qelmtls::RenderReason;
using qelmtls::RenderStatus;

Finding passed(const std::string& status, const std::string& path = std::string()) {
    return Finding{status, true, std::string(), path};
}

Finding failed(const std::string& status, const std::string& message,
               const std::string& path = std::string()) {
    return Finding{status, false, message, path};
}

std::string string_member(const Json::Value& object, const char* key) {
    const Json::Value& value = member(object, key);
    return value.isString() ? value.asString() : std::string();
}

std::string quoted(const std::string& text) { return "\"" + printable(text) + "\""; }

// ---------------------------------------------------------------------------------------------
// The store and the descriptor

// The entry regen would write for the descriptor, beside the entry the store has: each
// difference in words. The descriptor has passed the join rules.
std::vector<std::string> regen_changes(const Json::Value& services, const Json::Value& descriptor) {
    const std::string name = string_member(descriptor, "service");
    const Json::Value& entry = member(services, name);
    if (!entry.isObject()) return {"add service " + quoted(name) + ", following the default level"};
    std::vector<std::string> changes;
    const std::string display_name = string_member(descriptor, "display-name");
    if (string_member(entry, "display-name") != display_name)
        changes.push_back("display-name " + quoted(string_member(entry, "display-name")) + " -> " +
                          quoted(display_name));
    const std::string stored_i18n = string_member(entry, "display-name-i18n");
    const std::string i18n = string_member(descriptor, "display-name-i18n");
    if (stored_i18n != i18n)
        changes.push_back(stored_i18n.empty() ? "display-name-i18n " + quoted(i18n) + " added"
                          : i18n.empty()      ? "display-name-i18n " + quoted(stored_i18n) + " removed"
                                              : "display-name-i18n " + quoted(stored_i18n) + " -> " +
                                               quoted(i18n));
    if (!entry.isMember("current-level")) changes.push_back("current-level 0 added");
    for (const std::string& key : entry.getMemberNames())
        if (key != "display-name" && key != "display-name-i18n" && key != "current-level")
            changes.push_back("member " + quoted(key) + " removed");
    return changes;
}

// Why a descriptor cannot be read, from the errno of the library's read.
Finding unread_descriptor(const std::string& path, int error) {
    if (error == ENOENT) return failed("missing", "its descriptor " + printable(path) + " does not exist", path);
    if (error == EBADMSG)
        return failed("invalid", "its descriptor " + printable(path) + " is not JSON", path);
    return failed("unreadable",
                  "cannot read its descriptor " + printable(path) + ": " + std::strerror(error), path);
}

// The join rules, applied to one descriptor after another as the only service of a registration
// config: each descriptor is lent to the config, not copied into it.
class JoinRules {
public:
    JoinRules() : config_(Json::objectValue) { config_["services"].append(Json::Value()); }

    // The first rule the descriptor breaks, or "" when it keeps them all.
    std::string broken_rule(Json::Value& descriptor) {
        if (!descriptor.isObject()) return "it is not a JSON object";
        Json::Value& lent = config_["services"][0];
        lent.swap(descriptor);
        const bool kept = qelmtls::APIProvider().check_registration_config(config_, problems_);
        lent.swap(descriptor);
        if (kept) return std::string();
        const std::string& message = problems_.front().message;
        const std::string where = "services[0]: ";
        return message.compare(0, where.size(), where) == 0 ? message.substr(where.size()) : message;
    }

private:
    Json::Value config_;
    std::vector<qelmtls::ConfigProblem> problems_;
};

// descriptor: as rendering read it, null when it could not; what is wrong with it makes it null.
Finding check_descriptor(const qelmtls::RenderOutcome& render, const Json::Value& services,
                         Json::Value& descriptor, JoinRules& rules,
                         std::vector<std::string>& changes) {
    const std::string& service = render.service;
    if (render.reason == RenderReason::unsafe_name)
        return failed("invalid", "the name " + quoted(service) + " cannot be a file name");
    const std::string path = qelmtls::descriptor_path(service);
    if (descriptor.isNull()) return unread_descriptor(path, render.error);
    const std::string rule = rules.broken_rule(descriptor);
    if (!rule.empty()) {
        Finding finding =
            failed("invalid", "its descriptor " + printable(path) + " is not valid: " + rule, path);
        descriptor = Json::Value();
        return finding;
    }
    changes = regen_changes(services, descriptor);
    const std::string named = string_member(descriptor, "service");
    if (named != service)
        return failed("name-differs",
                      "its descriptor " + printable(path) + " names service " + quoted(named), path);
    if (!changes.empty())
        return failed("differs", "the data store differs from its descriptor " + printable(path) +
                                     ": regen would change " + std::to_string(changes.size()) +
                                     (changes.size() == 1 ? " member" : " members"),
                      path);
    return passed("ok", path);
}

// ---------------------------------------------------------------------------------------------
// The rendered file

enum class Read { whole, missing, not_regular, failed };

// At most limit bytes of a regular file into text; a FIFO or a device there does not hold the
// tool.
Read read_at_most(const std::string& path, std::size_t limit, std::string& text, int& error) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = errno;
        return error == ENOENT ? Read::missing : Read::failed;
    }
    struct stat status {};
    Read result = Read::whole;
    if (fstat(fd, &status) != 0) {
        error = errno;
        result = Read::failed;
    } else if (!S_ISREG(status.st_mode)) {
        result = Read::not_regular;
    }
    char buffer[65536];
    while (result == Read::whole && text.size() < limit) {
        ssize_t got = read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (got == 0) break;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            result = Read::failed;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return result;
}

Finding check_rendered(const qelmtls::RenderOutcome& outcome, const std::string& text) {
    if (outcome.status != RenderStatus::rendered) {
        if (outcome.reason == RenderReason::no_template) return passed("none");
        if (outcome.reason == RenderReason::negative_level) return passed("no-policy");
        return failed("not-renderable", "not renderable: " + render_outcome_reason(outcome),
                      outcome.output_path);
    }
    const std::string& path = outcome.output_path;
    std::string on_disk;
    int error = 0;
    // One byte past the rendered text is enough to know that the file holds more.
    switch (read_at_most(path, text.size() + 1, on_disk, error)) {
        case Read::missing:
            return failed("missing", "its rendered file " + printable(path) + " does not exist", path);
        case Read::not_regular:
            return failed("unreadable", "its rendered file " + printable(path) + " is not a regular file",
                          path);
        case Read::failed:
            return failed("unreadable",
                          "cannot read its rendered file " + printable(path) + ": " + std::strerror(error),
                          path);
        case Read::whole: break;
    }
    if (on_disk == text) return passed("current", path);
    return failed("stale",
                  "its rendered file " + printable(path) + " is not what its template " +
                      printable(outcome.template_path) + " renders to for " +
                      describe_level(outcome.level),
                  path);
}

// ---------------------------------------------------------------------------------------------
// The reloader

// Why path cannot be run as a reloader, or "" when it can.
std::string unusable_program(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return errno == ENOENT ? std::string("does not exist")
                               : std::string("cannot be reached: ") + std::strerror(errno);
    if (!S_ISREG(status.st_mode) || access(path.c_str(), X_OK) != 0) return "is not an executable file";
    return std::string();
}

// What the link points at; false with errno set when link is none (EINVAL: it is no symbolic
// link) or cannot be read.
bool read_link(const std::string& link, std::string& target) {
    char buffer[4096];
    ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
    if (length < 0) return false;
    target.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

bool in_directory(const std::string& path, const std::string& directory) {
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
           path.find('/', directory.size()) == std::string::npos;
}

// A service joined as a system service has no reloader link: the reload runs its reloader from
// the system reloader directory, where the descriptor's reloader-path lies or an entry carries the
// service's name.
std::string system_reloader(const std::string& service, const std::string& reloader_path) {
    if (in_directory(reloader_path, qelmtls::SYSTEM_RELOADER_DIR)) return reloader_path;
    const std::string entry = qelmtls::service_file_path(qelmtls::SYSTEM_RELOADER_DIR, service);
    struct stat status {};
    return lstat(entry.c_str(), &status) == 0 ? entry : std::string();
}

// The link read into target: where it points and whether that can run.
Finding check_link(const std::string& link, const std::string& reloader_path,
                   const std::string& target) {
    const auto points = [&] {
        return "its reloader link " + printable(link) + " points at " + printable(target);
    };
    if (!reloader_path.empty() && target != reloader_path)
        return failed("other-target", points() + ", its descriptor names " + printable(reloader_path),
                      link);
    qelmtls::TrustFinding finding;
    if (!qelmtls::APIProvider().check_trusted_file(link, finding) && distrusted(finding))
        return failed("untrusted", points() + ", which root must not run: " + distrust_text(finding),
                      link);
    const std::string why = unusable_program(link);
    if (why.empty()) return passed("ok", link);
    if (why == "does not exist") return failed("dangling", points() + ", which does not exist", link);
    return failed("not-executable", points() + ", which " + why, link);
}

Finding check_reloader(const std::string& service, const Json::Value& descriptor,
                       std::string& target) {
    const std::string link = qelmtls::reloader_link_path(service);
    const std::string reloader_path = string_member(descriptor, "reloader-path");
    // readlink both reads the link and tells what lstat would: a file that is no link (EINVAL),
    // none at all (ENOENT), or a path that cannot be examined.
    if (read_link(link, target)) return check_link(link, reloader_path, target);
    if (errno == EINVAL)
        return failed("not-a-link", "its reloader link " + printable(link) + " is not a symbolic link",
                      link);
    if (errno != ENOENT)
        return failed("unreadable",
                      "cannot examine its reloader link " + printable(link) + ": " + std::strerror(errno),
                      link);
    if (descriptor.isNull())
        return failed("unknown",
                      "it has no reloader link " + printable(link) +
                          ", and its descriptor cannot say whether it needs one",
                      link);
    if (reloader_path.empty()) return passed("none");
    const std::string system = system_reloader(service, reloader_path);
    if (system.empty())
        return failed("missing",
                      "it has no reloader link " + printable(link) + " (its descriptor names " +
                          printable(reloader_path) + ")",
                      link);
    qelmtls::TrustFinding finding;
    if (!qelmtls::APIProvider().check_trusted_file(system, finding) && distrusted(finding))
        return failed("untrusted",
                      "its system reloader " + printable(system) + " is not one root may run: " +
                          distrust_text(finding),
                      system);
    const std::string why = unusable_program(system);
    if (!why.empty())
        return failed("not-executable", "its system reloader " + printable(system) + " " + why, system);
    return passed("system", system);
}

// ---------------------------------------------------------------------------------------------
// DH parameters

// The size a level's DH file must have: its name carries it ("dh2048.pem"). 0 when it does not.
int expected_bits(const std::string& file_name) {
    int bits = 0;
    for (std::size_t i = 2; file_name.compare(0, 2, "dh") == 0 && i < file_name.size() &&
                            std::isdigit(static_cast<unsigned char>(file_name[i]));
         ++i)
        bits = bits * 10 + (file_name[i] - '0');
    return bits;
}

struct DhFile {
    Finding finding;
    int bits = 0;
    int expected_bits = 0;
};

DhFile examine_dh_file(const std::string& file_name) {
    const std::string path = qelmtls::DHPARAM_DIR + file_name;
    DhFile file;
    file.expected_bits = expected_bits(file_name);
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        file.finding = errno == ENOENT
                           ? failed("missing", "the level's DH file " + printable(path) + " does not exist", path)
                           : failed("unreadable", "cannot reach the level's DH file " + printable(path) +
                                                      ": " + std::strerror(errno),
                                    path);
        return file;
    }
    if (!S_ISREG(status.st_mode)) {
        file.finding = failed("not-regular", "the level's DH file " + printable(path) + " is not a regular file", path);
        return file;
    }
    if (!read_dh_file(path, file.bits)) {
        file.bits = 0;
        file.finding = failed("unparsable", "the level's DH file " + printable(path) + " holds no DH parameters", path);
        return file;
    }
    if (file.expected_bits != 0 && file.bits != file.expected_bits) {
        file.finding = failed("wrong-size", "the level's DH file " + printable(path) + " holds " +
                                                std::to_string(file.bits) + "-bit parameters, not " +
                                                std::to_string(file.expected_bits),
                              path);
        return file;
    }
    file.finding = passed("ok", path);
    return file;
}

// Each DH file is examined once, however many services share its level.
class DhFiles {
public:
    void check(int level, ServiceFindings& findings) {
        const char* file_name = level < 0 ? nullptr : qelmtls::policy_for(level)->dh_file;
        if (file_name == nullptr) {
            findings.dh = passed("none");
            return;
        }
        auto known = files_.find(file_name);
        if (known == files_.end()) known = files_.emplace(file_name, examine_dh_file(file_name)).first;
        findings.dh = known->second.finding;
        findings.dh_bits = known->second.bits;
        findings.dh_expected_bits = known->second.expected_bits;
    }

private:
    std::map<std::string, DhFile> files_;
};

}  // namespace

std::optional<std::vector<ServiceFindings>> check_services(std::string& error) {
    std::vector<qelmtls::RenderOutcome> outcomes;
    std::vector<std::string> texts;
    std::vector<Json::Value> descriptors;
    Json::Value services;
    const int rendered =
        qelmtls::APIProvider().render_service_texts(outcomes, texts, descriptors, services);
    // A store that cannot be loaded says so, whether or not a writer holds it.
    if (rendered != 0 && qelmtls::DataStoreProvider().list_services().isObject()) {
        error = "the data store is locked by a writer";
        return std::nullopt;
    }
    if (!services.isObject()) {
        error = "the data store cannot be loaded";
        return std::nullopt;
    }
    std::vector<ServiceFindings> checked(outcomes.size());
    JoinRules rules;
    DhFiles dh_files;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        ServiceFindings& findings = checked[i];
        findings.service = outcomes[i].service;
        findings.level = outcomes[i].level;
        findings.descriptor =
            check_descriptor(outcomes[i], services, descriptors[i], rules, findings.regen_changes);
        findings.rendered = check_rendered(outcomes[i], texts[i]);
        findings.reloader =
            check_reloader(findings.service, descriptors[i], findings.reloader_target);
        dh_files.check(findings.level, findings);
        findings.render = std::move(outcomes[i]);
    }
    return checked;
}

}  // namespace tls_profile
