// The server context the library hands a service, read back and measured.
#ifndef TLS_PROFILE_SERVICE_CONTEXT_HPP
#define TLS_PROFILE_SERVICE_CONTEXT_HPP

#include <optional>
#include <string>

#include "context_settings.hpp"
#include "key_exchange.hpp"

namespace tls_profile {

struct ServiceContext {
    std::string service;  // "" for a level read without a service
    int effective_level;
    ContextSettings settings;
    KeyExchange key_exchange;  // measured in memory, with a throwaway certificate
    std::string dh_file;       // the level's DH parameter file; "" for a level without one
    // Its group when the file can be read, and the group's size.
    std::optional<DhParameters> dh_file_parameters;
    int dh_file_bits = 0;
};

// Why there is no context to measure.
struct ContextFailure {
    enum class Kind {
        none,
        store_unloadable,  // the data store cannot be loaded
        not_joined,        // service has not joined the framework
        no_policy,         // the level, negative, has no policy
        no_context,        // the library gives the service (or the level) no server context
        no_certificate,    // no throwaway certificate could be made to measure it
    };
    Kind kind = Kind::none;
    std::string service;  // "" for a level read without a service
    int level = 0;

    bool empty() const { return kind == Kind::none; }
};

// nullopt with the reason in failure when the library gives the service no context or the
// context cannot be measured.
std::optional<ServiceContext> read_service_context(const std::string& service,
                                                   ContextFailure& failure);

// The same for a level without a service (service is ""): the context the library gives any
// service of that effective level. nullopt with failure for a negative level.
std::optional<ServiceContext> read_level_context(int effective_level, ContextFailure& failure);

}  // namespace tls_profile

#endif
