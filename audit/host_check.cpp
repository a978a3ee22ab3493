#include "host_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <json/value.h>

#include <qelmtls/qelmtls.hpp>

#include "key_exchange.hpp"

namespace tls_profile {
namespace {

using qelmtls::RenderReason;
using qelmtls::RenderStatus;
using Descriptor = DescriptorFinding::Kind;
using Rendered = RenderedFinding::Kind;
using Reloader = ReloaderFinding::Kind;
using Dh = DhFinding::Kind;

const std::string NO_PATH;

// One copy of each path that many services name alike, as their template or reloader.
class SharedPaths {
public:
    std::shared_ptr<const std::string> share(const std::string& path) {
        if (path.empty()) return nullptr;
        auto known = paths_.find(path);
        if (known == paths_.end())
            known = paths_.emplace(path, std::make_shared<const std::string>(path)).first;
        return known->second;
    }

private:
    std::map<std::string, std::shared_ptr<const std::string>> paths_;
};

// ---------------------------------------------------------------------------------------------
// The store and the descriptor

// Why a descriptor cannot be read, from the errno of the library's read.
DescriptorFinding unread_descriptor(int error) {
    DescriptorFinding finding;
    finding.error = error;
    finding.kind = error == ENOENT    ? Descriptor::missing
                   : error == EBADMSG ? Descriptor::not_json
                                      : Descriptor::unreadable;
    return finding;
}

// The join rules, applied to one descriptor after another as the only service of a registration
// config: each descriptor is lent to the config, not copied into it.
class JoinRules {
public:
    JoinRules() : config_(Json::objectValue) { config_["services"].append(Json::Value()); }

    // The first rule the descriptor breaks, in the library's words, or "" when it keeps them all.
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
DescriptorFinding check_descriptor(const qelmtls::RenderOutcome& render, const Json::Value& services,
                                   Json::Value& descriptor, JoinRules& rules) {
    DescriptorFinding finding;
    if (render.reason == RenderReason::unsafe_name) {
        finding.kind = Descriptor::unsafe_name;
        return finding;
    }
    if (descriptor.isNull()) return unread_descriptor(render.error);
    finding.broken_rule = rules.broken_rule(descriptor);
    if (!finding.broken_rule.empty()) {
        finding.kind = Descriptor::invalid;
        descriptor = Json::Value();
        return finding;
    }
    qelmtls::ServiceDesc desc;
    desc.from_json(descriptor);
    qelmtls::APIProvider().preview_service_entry(services, desc, finding.changes);
    finding.named = desc.get_service_name();
    if (finding.named != render.service)
        finding.kind = Descriptor::name_differs;
    else if (!finding.changes.empty())
        finding.kind = Descriptor::differs;
    return finding;
}

// ---------------------------------------------------------------------------------------------
// The rendered file

RenderedFinding check_rendered(const qelmtls::RenderOutcome& outcome, const std::string& text) {
    RenderedFinding finding;
    if (outcome.status != RenderStatus::rendered) {
        if (outcome.reason == RenderReason::no_template) {
            finding.kind = Rendered::none;
        } else if (outcome.reason == RenderReason::negative_level) {
            finding.kind = Rendered::no_policy;
        } else {
            finding.kind = Rendered::not_renderable;
        }
        return finding;
    }
    std::string on_disk;
    // One byte past the rendered text is enough to know that the file holds more.
    const FileCheck read = read_file_head(outcome.output_path, text.size() + 1, on_disk);
    finding.error = read.error;
    switch (read.use) {
        case FileUse::usable:
            finding.kind = on_disk == text ? Rendered::current : Rendered::stale;
            break;
        case FileUse::missing: finding.kind = Rendered::missing; break;
        case FileUse::not_regular: finding.kind = Rendered::not_regular; break;
        default: finding.kind = Rendered::unreadable; break;
    }
    return finding;
}

// ---------------------------------------------------------------------------------------------
// The reloader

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

// Whether the program at path may and can run: untrusted or not_executable set, or usable_kind.
void check_program_at(const std::string& path, ReloaderFinding& finding, Reloader usable_kind,
                      bool missing_is_dangling) {
    const bool trusted = qelmtls::APIProvider().check_trusted_file(path, finding.trust);
    if (!trusted && distrusted(finding.trust)) {
        finding.kind = Reloader::untrusted;
        return;
    }
    // The rule has just seen a regular file there; otherwise the program check says what is.
    finding.use = trusted ? check_trusted_program(path) : check_program(path);
    if (finding.use.use == FileUse::usable)
        finding.kind = usable_kind;
    else if (finding.use.use == FileUse::missing && missing_is_dangling)
        finding.kind = Reloader::dangling;
    else
        finding.kind = Reloader::not_executable;
}

ReloaderFinding check_reloader(const std::string& service, const Json::Value& descriptor,
                               SharedPaths& shared) {
    ReloaderFinding finding;
    const std::string link = qelmtls::reloader_link_path(service);
    if (descriptor.isObject()) {
        qelmtls::ServiceDesc desc;
        desc.from_json(descriptor);
        finding.named_path = shared.share(desc.get_reloader_path());
    }
    const std::string& named = finding.named();
    // readlink both reads the link and tells what lstat would: a file that is no link (EINVAL),
    // none at all (ENOENT), or a path that cannot be examined.
    std::string target;
    if (read_link(link, target)) {
        finding.target_is_named = !named.empty() && target == named;
        if (!finding.target_is_named) finding.other_target = std::move(target);
        if (!named.empty() && !finding.target_is_named)
            finding.kind = Reloader::other_target;
        else
            check_program_at(link, finding, Reloader::ok, true);
        return finding;
    }
    finding.error = errno;
    if (finding.error == EINVAL) {
        finding.kind = Reloader::not_a_link;
    } else if (finding.error != ENOENT) {
        finding.kind = Reloader::unreadable;
    } else if (descriptor.isNull()) {
        finding.kind = Reloader::unknown;
    } else if (named.empty()) {
        finding.kind = Reloader::none;
    } else {
        std::string system = system_reloader(service, named);
        if (system.empty()) {
            finding.kind = Reloader::missing;
            return finding;
        }
        finding.system_path = std::move(system);
        finding.system_reloader = true;
        check_program_at(finding.system_path, finding, Reloader::system, false);
    }
    return finding;
}

// ---------------------------------------------------------------------------------------------
// DH parameters

DhFinding examine_dh_file(const char* name, int expected_bits) {
    DhFinding finding;
    finding.file = name;
    finding.expected_bits = expected_bits;
    const DhFile file = read_dh_file_size(finding.path());
    finding.error = file.read.error;
    switch (file.read.use) {
        case FileUse::usable: break;
        case FileUse::missing: finding.kind = Dh::missing; return finding;
        case FileUse::not_regular: finding.kind = Dh::not_regular; return finding;
        default: finding.kind = Dh::unreachable; return finding;
    }
    if (!file.holds_dh) {
        finding.kind = Dh::unparsable;
        return finding;
    }
    finding.bits = file.bits;
    if (expected_bits != 0 && file.bits != expected_bits) finding.kind = Dh::wrong_size;
    return finding;
}

// Each DH file is examined once, however many services share its level.
class DhFiles {
public:
    DhFinding check(int level) {
        const qelmtls::LevelPolicy* policy = level < 0 ? nullptr : qelmtls::policy_for(level);
        if (policy == nullptr || policy->dh_file == nullptr) {
            DhFinding none;
            none.kind = Dh::none;
            return none;
        }
        const std::string file = policy->dh_file;
        auto known = files_.find(file);
        if (known == files_.end())
            known = files_.emplace(file, examine_dh_file(policy->dh_file, qelmtls::dh_bits_for(*policy)))
                        .first;
        return known->second;
    }

private:
    std::map<std::string, DhFinding> files_;
};

// What the findings keep of rendering: the rest the service's name gives again.
RenderKept kept_render(const qelmtls::RenderOutcome& outcome, SharedPaths& shared) {
    RenderKept kept;
    kept.status = outcome.status;
    kept.reason = outcome.reason;
    kept.has_output = !outcome.output_path.empty();
    kept.line = outcome.line;
    kept.error = outcome.error;
    kept.file = outcome.file;
    kept.template_path = shared.share(outcome.template_path);
    return kept;
}

}  // namespace

const std::string& ReloaderFinding::named() const { return named_path ? *named_path : NO_PATH; }

std::string DhFinding::path() const {
    return file == nullptr ? std::string() : qelmtls::DHPARAM_DIR + std::string(file);
}

qelmtls::RenderOutcome ServiceFindings::render() const {
    qelmtls::RenderOutcome outcome;
    outcome.service = service;
    outcome.status = render_kept.status;
    outcome.reason = render_kept.reason;
    outcome.level = level;
    if (render_kept.template_path) outcome.template_path = *render_kept.template_path;
    if (render_kept.has_output) outcome.output_path = qelmtls::rendered_config_path(service);
    outcome.file = render_kept.file;
    outcome.line = render_kept.line;
    outcome.error = render_kept.error;
    return outcome;
}

std::string ServiceFindings::descriptor_path() const {
    return descriptor.kind == Descriptor::unsafe_name ? std::string()
                                                      : qelmtls::descriptor_path(service);
}

std::string ServiceFindings::rendered_path() const {
    if (rendered.kind == Rendered::none || rendered.kind == Rendered::no_policy ||
        !render_kept.has_output)
        return std::string();
    return qelmtls::rendered_config_path(service);
}

std::string ServiceFindings::reloader_path() const {
    if (reloader.kind == Reloader::none) return std::string();
    return reloader.system_reloader ? reloader.system_path : qelmtls::reloader_link_path(service);
}

std::optional<std::vector<ServiceFindings>> check_services(HostCheckFailure& failure) {
    std::vector<ServiceFindings> checked;
    JoinRules rules;
    DhFiles dh_files;
    SharedPaths shared;
    // Each service is checked as it is rendered: a large host holds one text at a time.
    const auto check_one = [&](const Json::Value& services, qelmtls::RenderOutcome& outcome,
                               std::string& text, Json::Value& descriptor) {
        if (checked.empty()) checked.reserve(services.size());
        checked.emplace_back();
        ServiceFindings& findings = checked.back();
        findings.service = outcome.service;
        findings.level = outcome.level;
        findings.descriptor = check_descriptor(outcome, services, descriptor, rules);
        findings.rendered = check_rendered(outcome, text);
        findings.reloader = check_reloader(findings.service, descriptor, shared);
        findings.dh = dh_files.check(findings.level);
        findings.render_kept = kept_render(outcome, shared);
    };
    Json::Value services;
    const int rendered = qelmtls::APIProvider().render_service_texts(check_one, services);
    // A store that cannot be loaded says so, whether or not a writer holds it.
    if (rendered != 0 && qelmtls::DataStoreProvider().list_services().isObject()) {
        failure = HostCheckFailure::store_locked;
        return std::nullopt;
    }
    if (!services.isObject()) {
        failure = HostCheckFailure::store_unloadable;
        return std::nullopt;
    }
    return checked;
}

}  // namespace tls_profile
