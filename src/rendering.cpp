// Rendering: each joined service's template rendered for its level, into its configuration file
// or into text.
//
// Split out of api_provider.cpp: its log lines keep the source name "api_provider.cpp" that they
// have always carried and that log filters and the tests match. Leave QELMTLS_LOG_SOURCE as it is.
#define QELMTLS_LOG_SOURCE "api_provider.cpp"

#include <qelmtls/api_provider.hpp>

#include <cerrno>

#include <qelmtls/levels.hpp>
#include <qelmtls/paths.hpp>

#include "datastore.hpp"
#include "file_trust.hpp"
#include "json_access.hpp"
#include "loaded_templates.hpp"
#include "log.hpp"
#include "mustache_render.hpp"
#include "service_files.hpp"
#include "walked_directories.hpp"
#include "writer_lock.hpp"

namespace qelmtls {
namespace {

// The template path of a service's descriptor, or false when the service has nothing to render
// (logged, unless the descriptor names no template) with outcome saying why.
bool template_path_of(const std::string& service_name, RenderOutcome& outcome,
                      Json::Value& document) {
    outcome.reason = RenderReason::descriptor_unreadable;
    const DescriptorRead read = read_service_descriptor_file(service_name, document, outcome.error);
    if (read == DescriptorRead::unreadable) {
        document = Json::Value();
        return false;
    }
    const std::string path = descriptor_path(service_name);
    if (read == DescriptorRead::not_an_object) {
        QELMTLS_LOG("Service descriptor is not a JSON object. %s", path.c_str());
        return false;
    }
    const Json::Value* member = json::find_member(document, "mustache-path");
    if (member == nullptr) {
        outcome.reason = RenderReason::no_template;
        return false;
    }
    if (!member->isString() && !member->isNull()) {
        QELMTLS_LOG("Invalid mustache-path in service descriptor. %s", path.c_str());
        return false;
    }
    outcome.template_path = json::string_or_empty(member);
    outcome.reason = RenderReason::none;
    return true;
}

RenderReason failure_reason(const QELM::RenderFailure& failure) {
    switch (failure.stage) {
        case QELM::RenderFailure::Stage::read:
            return failure.error == ENOENT ? RenderReason::template_missing
                                           : RenderReason::template_unreadable;
        case QELM::RenderFailure::Stage::syntax: return RenderReason::syntax_error;
        case QELM::RenderFailure::Stage::write: return RenderReason::output_not_written;
        case QELM::RenderFailure::Stage::untrusted: return RenderReason::untrusted;
        default: return RenderReason::limit_exceeded;
    }
}

// A refusal of the trust rule names the file or directory that breaks it, its owner and why.
void log_distrust(const QELM::RenderFailure& failure) {
    if (failure.stage != QELM::RenderFailure::Stage::untrusted) return;
    QELMTLS_LOG("Template not trusted, not read: %s %s, owner uid %u. %s",
                failure.trust.path.c_str(), distrust_words(failure.trust),
                static_cast<unsigned>(failure.trust.owner), failure.file.c_str());
}

void note_failure(const QELM::RenderFailure& failure, RenderOutcome& outcome) {
    outcome.status = RenderStatus::failed;
    outcome.reason = failure_reason(failure);
    outcome.error = failure.error;
    outcome.line = failure.line;
    if (failure.stage != QELM::RenderFailure::Stage::write) outcome.file = failure.file;
}

std::vector<Json::Value> context_stack_for(int level) {
    Json::Value context;
    context[policy_for(level)->key] = true;
    return std::vector<Json::Value>{context};
}

// Everything up to the rendering itself: false when the service is skipped (outcome says why).
// level_override: the level to render for, or negative for the service's own. The name comes from
// the store, which may have been edited by hand: one that is no file name would read and write
// files outside the services and config directories.
bool prepare_rendering(const Json::Value& document, const std::string& service_name,
                       int level_override, RenderOutcome& outcome, Json::Value& descriptor) {
    outcome.service = service_name;
    outcome.status = RenderStatus::skipped;
    if (!is_service_name(service_name)) {
        QELMTLS_LOG("Invalid service name, not rendered. %s", loggable_name(service_name).c_str());
        outcome.reason = RenderReason::unsafe_name;
        return false;
    }
    if (!template_path_of(service_name, outcome, descriptor)) return false;
    outcome.output_path = rendered_config_path(service_name);
    outcome.level =
        level_override >= 0 ? level_override : resolve_service_level(document, service_name);
    if (outcome.level < 0) {
        QELMTLS_LOG("Get service level failed.");
        outcome.reason = RenderReason::negative_level;
        return false;
    }
    return true;
}

// A service's template rendered into text; false when it is skipped or fails (outcome says why).
// templates: those a run over every service has read already, or nullptr.
bool render_one_text(const Json::Value& document, const std::string& service_name, int level,
                     std::string& text, RenderOutcome& outcome, Json::Value& descriptor,
                     QELM::LoadedTemplates* templates = nullptr) {
    if (!prepare_rendering(document, service_name, level, outcome, descriptor)) return false;
    QELM::RenderFailure failure;
    if (!QELM::RenderMustacheFileToText(outcome.template_path, context_stack_for(outcome.level),
                                        text, failure, templates)) {
        log_distrust(failure);
        QELMTLS_LOG("Failed to render %s", outcome.template_path.c_str());
        note_failure(failure, outcome);
        return false;
    }
    outcome.status = RenderStatus::rendered;
    return true;
}

RenderOutcome render_one_service(const Json::Value& document, const std::string& service_name) {
    RenderOutcome outcome;
    Json::Value descriptor;
    if (!prepare_rendering(document, service_name, -1, outcome, descriptor)) return outcome;
    std::vector<Json::Value> context_stack = context_stack_for(outcome.level);
    QELM::RenderFailure failure;
    if (!QELM::RenderMustacheToFile(outcome.template_path, context_stack, outcome.output_path,
                                    failure)) {
        log_distrust(failure);
        QELMTLS_LOG("Failed to update %s", outcome.output_path.c_str());
        note_failure(failure, outcome);
        return outcome;
    }
    outcome.status = RenderStatus::rendered;
    return outcome;
}

}  // namespace

int APIProvider::render_service_template() const {
    std::vector<RenderOutcome> outcomes;
    return render_service_templates(outcomes);
}

int APIProvider::render_service_templates(std::vector<RenderOutcome>& outcomes) const {
    outcomes.clear();
    // Shared with other renders, never with a writer: a render beside a leave writes nothing for
    // a service that is leaving. A caller that may not open the lock (not root) renders without.
    const WriterLock lock(WriterLock::Mode::shared);
    if (lock.state() == WriterLock::State::timed_out) return -1;
    const Json::Value document = load_datastore();
    const Json::Value* services = json::find_member(document, "services");
    if (services == nullptr || !services->isObject()) return 0;
    for (const std::string& name : services->getMemberNames())
        outcomes.push_back(render_one_service(document, name));
    return 0;
}

int APIProvider::render_service_text(const std::string& service_name, std::string& text,
                                     RenderOutcome& outcome) const {
    return render_service_text(service_name, -1, text, outcome);
}

int APIProvider::render_service_text(const std::string& service_name, int level,
                                     std::string& text, RenderOutcome& outcome) const {
    outcome = RenderOutcome();
    // As for every service's rendering: never beside a writer that is changing this one.
    const WriterLock lock(WriterLock::Mode::shared);
    if (lock.state() == WriterLock::State::timed_out) {
        outcome.service = service_name;
        outcome.status = RenderStatus::failed;
        outcome.reason = RenderReason::store_locked;
        return -1;
    }
    const Json::Value document = load_datastore();
    if (find_service_entry(document, service_name).isNull()) {
        QELMTLS_LOG("Service is not joined, not rendered. %s", loggable_name(service_name).c_str());
        outcome.service = service_name;
        outcome.reason = RenderReason::not_joined;
        return -1;
    }
    Json::Value descriptor;
    return render_one_text(document, service_name, level, text, outcome, descriptor) ? 0 : -1;
}

int APIProvider::render_service_texts(std::vector<RenderOutcome>& outcomes,
                                      std::vector<std::string>& texts,
                                      std::vector<Json::Value>& descriptors) const {
    Json::Value services;
    return render_service_texts(outcomes, texts, descriptors, services);
}

int APIProvider::render_service_texts(std::vector<RenderOutcome>& outcomes,
                                      std::vector<std::string>& texts,
                                      std::vector<Json::Value>& descriptors,
                                      Json::Value& services) const {
    outcomes.clear();
    texts.clear();
    descriptors.clear();
    return render_service_texts(
        [&](const Json::Value&, RenderOutcome& outcome, std::string& text, Json::Value& descriptor) {
            outcomes.push_back(std::move(outcome));
            texts.push_back(std::move(text));
            descriptors.push_back(std::move(descriptor));
        },
        services);
}

int APIProvider::render_service_texts(const RenderedTextVisit& visit, Json::Value& services) const {
    services = Json::Value();
    const WriterLock lock(WriterLock::Mode::shared);
    if (lock.state() == WriterLock::State::timed_out) return -1;
    Json::Value document = load_datastore();
    const Json::Value* entries = json::find_member(document, "services");
    if (entries == nullptr || !entries->isObject()) return 0;
    // Every service's template, and whatever the visit has checked by the trust rule meanwhile,
    // lies under the same few directories: each is walked once for the whole run.
    const QELM::WalkedDirectories walked;
    // Services mostly share a template: each is read once for the run.
    QELM::LoadedTemplates templates;
    for (const std::string& name : entries->getMemberNames()) {
        RenderOutcome outcome;
        std::string text;
        Json::Value descriptor;
        if (!render_one_text(document, name, -1, text, outcome, descriptor, &templates) &&
            outcome.reason != RenderReason::negative_level)
            outcome.level = resolve_service_level(document, name);
        if (visit) visit(*entries, outcome, text, descriptor);
    }
    // Moved out last: the levels above are read from the whole document.
    services.swap(document["services"]);
    return 0;
}

}  // namespace qelmtls
