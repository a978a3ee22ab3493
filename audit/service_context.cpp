#include "service_context.hpp"

#include <algorithm>
#include <memory>

#include <qelmtls/qelmtls.hpp>

#include "store_problem.hpp"
#include "throwaway_identity.hpp"

namespace tls_profile {
namespace {

struct ReleaseContext {
    void operator()(SSL_CTX* ctx) const { qelmtls::APIProvider().release_context(ctx); }
};
using ServiceCtx = std::unique_ptr<SSL_CTX, ReleaseContext>;

std::string no_context_reason(const std::string& service,
                              const qelmtls::ServiceLevelLookup& lookup) {
    using Status = qelmtls::ServiceLevelLookup::Status;
    if (lookup.status == Status::store_unloadable) return store_unloadable_text();
    if (lookup.status == Status::not_joined)
        return "service " + service + " has not joined the framework";
    if (lookup.level < 0)
        return "service " + service + " is at level " + std::to_string(lookup.level) +
               ", which has no policy";
    return "the library gives service " + service + " no server context";
}

std::optional<ServiceContext> measured_context(const std::string& service, int effective_level,
                                               ServiceCtx ctx, std::string& error);

}  // namespace

std::optional<ServiceContext> read_service_context(const std::string& service, std::string& error) {
    const qelmtls::ServiceLevelLookup lookup =
        qelmtls::DataStoreProvider().lookup_service_level(service);
    const bool found = lookup.status == qelmtls::ServiceLevelLookup::Status::found;
    const int effective_level = lookup.level;
    ServiceCtx ctx(found && effective_level >= 0
                       ? qelmtls::APIProvider().acquire_server_context(service)
                       : nullptr);
    if (!ctx) {
        error = no_context_reason(service, lookup);
        return std::nullopt;
    }
    return measured_context(service, effective_level, std::move(ctx), error);
}

std::optional<ServiceContext> read_level_context(int effective_level, std::string& error) {
    ServiceCtx ctx(qelmtls::APIProvider().acquire_level_context(effective_level));
    if (!ctx) {
        error = effective_level < 0 ? "level " + std::to_string(effective_level) + " has no policy"
                                    : "the library gives level " +
                                          std::to_string(effective_level) + " no server context";
        return std::nullopt;
    }
    return measured_context("", effective_level, std::move(ctx), error);
}

namespace {

std::optional<ServiceContext> measured_context(const std::string& service, int effective_level,
                                               ServiceCtx ctx, std::string& error) {
    ServiceContext context{service, effective_level, read_context_settings(ctx.get()),
                           {}, "", {}, 0};
    const char* dh_file = qelmtls::policy_for(effective_level)->dh_file;
    if (dh_file != nullptr) {
        context.dh_file = std::string(qelmtls::DHPARAM_DIR) + dh_file;
        DhFile file = read_dh_file(context.dh_file);
        if (file.holds_dh) {
            context.dh_file_parameters = file.parameters;
            context.dh_file_bits = file.bits;
        }
    }
    std::vector<int> versions = usable_versions(context.settings);
    int dhe_at = dhe_version(versions);
    const std::vector<std::string>& dhe_ciphers = ciphers_at(context.settings, dhe_at);
    bool offers_dhe = std::any_of(dhe_ciphers.begin(), dhe_ciphers.end(), is_dhe_cipher);
    // The context holds the group of the DH file the library read, the file this reads; only
    // without one is DHE measured, which takes an RSA key, and making one can take a second.
    bool dhe_from_file = offers_dhe && context.dh_file_parameters.has_value();
    bool measure_dhe = offers_dhe && !dhe_from_file;
    if (!add_throwaway_identity(ctx.get(), measure_dhe ? IdentityKey::rsa : IdentityKey::ecdsa)) {
        error = "no certificate could be made to measure the context of " +
                (service.empty() ? "level " + std::to_string(effective_level) : service);
        return std::nullopt;
    }
    context.key_exchange = measure_key_exchange(memory_handshaker(ctx.get()),
                                                groups_version(versions), measure_dhe ? dhe_at : 0)
                               .value_or(KeyExchange{});
    context.key_exchange.dhe_version = dhe_at;
    if (dhe_from_file) {
        context.key_exchange.dh_bits = context.dh_file_bits;
        context.key_exchange.dh_parameters = *context.dh_file_parameters;
    }
    return context;
}

}  // namespace
}  // namespace tls_profile
