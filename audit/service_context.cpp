/*
 * Gets a server context from the library, by service name or by level, and turns it into one
 * measured ServiceContext. Both public readers record a reason when the library gives no context,
 * and otherwise hand its ownership to measured_context. There the settings are read first, then
 * the level's DH file. The offered ciphers and that file together decide which throwaway key is
 * added before the in-memory handshakes run.
 */
#include "service_context.hpp"

#include <algorithm>
#include <memory>

#include <qelmtls/qelmtls.hpp>

#include "throwaway_identity.hpp"

namespace tls_profile {
namespace {

// An early return gives the context back through the library that issued it; unique_ptr skips the
// call for null.
struct ReleaseContext {
    void operator()(SSL_CTX* ctx) const { qelmtls::APIProvider().release_context(ctx); }
};
using ServiceCtx = std::unique_ptr<SSL_CTX, ReleaseContext>;

ContextFailure no_context_reason(const std::string& service,
                                 const qelmtls::ServiceLevelLookup& lookup) {
    using Status = qelmtls::ServiceLevelLookup::Status;
    using Kind = ContextFailure::Kind;
    // The order matters: the level counts only once the status has ruled out an unloadable store
    // and a service that has not joined. A level of -1 then gives no_policy, a level of 2
    // no_context.
    const Kind kind = lookup.status == Status::store_unloadable ? Kind::store_unloadable
                      : lookup.status == Status::not_joined     ? Kind::not_joined
                      : lookup.level < 0                        ? Kind::no_policy
                                                                : Kind::no_context;
    return ContextFailure{kind, service, lookup.level};
}

std::optional<ServiceContext> measured_context(const std::string& service, int effective_level,
                                               ServiceCtx ctx, ContextFailure& failure);

}  // namespace

std::optional<ServiceContext> read_service_context(const std::string& service,
                                                   ContextFailure& failure) {
    const qelmtls::ServiceLevelLookup lookup =
        qelmtls::DataStoreProvider().lookup_service_level(service);
    const bool found = lookup.status == qelmtls::ServiceLevelLookup::Status::found;
    const int effective_level = lookup.level;
    // A service that was not found, or has a negative level, leaves ctx null without asking the
    // library, and so shares the failure path below with a context the library did not give.
    ServiceCtx ctx(found && effective_level >= 0
                       ? qelmtls::APIProvider().acquire_server_context(service)
                       : nullptr);
    if (!ctx) {
        failure = no_context_reason(service, lookup);
        return std::nullopt;
    }
    return measured_context(service, effective_level, std::move(ctx), failure);
}

std::optional<ServiceContext> read_level_context(int effective_level, ContextFailure& failure) {
    ServiceCtx ctx(qelmtls::APIProvider().acquire_level_context(effective_level));
    if (!ctx) {
        using Kind = ContextFailure::Kind;
        // No store lookup takes place here, so the sign of the level alone picks the reason.
        failure = ContextFailure{effective_level < 0 ? Kind::no_policy : Kind::no_context, "",
                                 effective_level};
        return std::nullopt;
    }
    return measured_context("", effective_level, std::move(ctx), failure);
}

namespace {

std::optional<ServiceContext> measured_context(const std::string& service, int effective_level,
                                               ServiceCtx ctx, ContextFailure& failure) {
    ServiceContext context{service, effective_level, read_context_settings(ctx.get()),
                           {}, "", {}, 0};
    const char* dh_file = qelmtls::policy_for(effective_level)->dh_file;
    if (dh_file != nullptr) {
        context.dh_file = std::string(qelmtls::DHPARAM_DIR) + dh_file;
        DhFile file = read_dh_file(context.dh_file);
        // A file without DH parameters is no failure: its path stays in dh_file, the parameters
        // stay empty, and DHE is measured if the context offers it.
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
        failure = ContextFailure{ContextFailure::Kind::no_certificate, service, effective_level};
        return std::nullopt;
    }
    // Without a result the key exchange keeps its defaults. This replaces the whole struct, so the
    // DHE version and the file's group must be filled in after it.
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
