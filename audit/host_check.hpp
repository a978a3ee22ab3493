// What check finds on this host for each joined service, from its files alone: whether the store
// and the descriptor agree, whether the rendered file is what rendering would write now, whether
// the reloader can run, and whether the level's DH file is the one the level asks for. Findings are
// data; the tool words them.
#ifndef TLS_PROFILE_HOST_CHECK_HPP
#define TLS_PROFILE_HOST_CHECK_HPP

#include <optional>
#include <string>
#include <vector>

#include <qelmtls/outcomes.hpp>

#include "file_checks.hpp"

namespace tls_profile {

struct DescriptorFinding {
    enum class Kind {
        ok,
        unsafe_name,   // the service's name cannot be a file name
        missing,       // no descriptor file
        not_json,      // the file is not JSON
        unreadable,    // error says why
        invalid,       // it breaks a join rule: broken_rule, in the library's words
        name_differs,  // it names another service: named
        differs,       // the store's entry is not what regen would write: changes
    };
    Kind kind = Kind::ok;
    std::string path;  // "" for unsafe_name
    int error = 0;
    std::string broken_rule;
    std::string named;
    std::vector<qelmtls::EntryChange> changes;  // also beside name_differs
    bool ok() const { return kind == Kind::ok; }
};

struct RenderedFinding {
    enum class Kind {
        current,         // the file is what rendering writes now
        none,            // the service has no template
        no_policy,       // its level is negative
        not_renderable,  // rendering fails: the service's render outcome says why
        missing,
        not_regular,
        unreadable,  // error says why
        stale,       // the file is not what its template renders to
    };
    Kind kind = Kind::current;
    std::string path;  // the rendered file; "" for none and no_policy
    int error = 0;
    bool ok() const { return kind == Kind::current || kind == Kind::none || kind == Kind::no_policy; }
};

struct ReloaderFinding {
    enum class Kind {
        ok,              // the link points at what the descriptor names, which can run
        none,            // no link, and the descriptor names no reloader
        system,          // a system service's reloader, which can run: path
        other_target,    // the link points elsewhere than the descriptor names
        untrusted,       // root must not run it: trust
        dangling,        // the link points at nothing
        not_executable,  // what it points at cannot run: use
        not_a_link,      // the link's path holds something else
        unreadable,      // the link cannot be examined: error
        unknown,         // no link, and the descriptor cannot say whether one is needed
        missing,         // no link, though the descriptor names a reloader
    };
    Kind kind = Kind::ok;
    std::string path;      // the link, or the system reloader when system_reloader is set
    bool system_reloader = false;
    std::string target;    // what the link points at, "" without a link
    std::string named;     // the descriptor's reloader-path, "" for none
    qelmtls::TrustFinding trust;
    FileCheck use;
    int error = 0;
    bool ok() const { return kind == Kind::ok || kind == Kind::none || kind == Kind::system; }
};

struct DhFinding {
    enum class Kind {
        ok,
        none,         // the level has no DH parameters
        missing,
        unreachable,  // error says why
        not_regular,
        unparsable,   // it holds no DH group
        wrong_size,   // bits, not expected_bits
    };
    Kind kind = Kind::ok;
    std::string path;
    int error = 0;
    int bits = 0;           // of the DH file, 0 when it holds none
    int expected_bits = 0;  // the level's, 0 for a level without DH parameters
    bool ok() const { return kind == Kind::ok || kind == Kind::none; }
};

struct ServiceFindings {
    std::string service;
    int level = 0;  // effective
    DescriptorFinding descriptor;
    RenderedFinding rendered;
    qelmtls::RenderOutcome render;  // rendering to memory, as render would
    ReloaderFinding reloader;
    DhFinding dh;
    bool ok() const { return descriptor.ok() && rendered.ok() && reloader.ok() && dh.ok(); }
};

// Why the services could not be checked at all.
enum class HostCheckFailure { store_unloadable, store_locked };

// Every joined service in name order, or nullopt with failure set when the data store cannot be
// loaded or a writer holds it past the writers' bound. Reads only.
std::optional<std::vector<ServiceFindings>> check_services(HostCheckFailure& failure);

}  // namespace tls_profile

#endif
