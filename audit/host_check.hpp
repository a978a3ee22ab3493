// What check finds on this host for each joined service, from its files alone: whether the store
// and the descriptor agree, whether the rendered file is what rendering would write now, whether
// the reloader can run, and whether the level's DH file is the one the level asks for. Findings are
// data; the tool words them.
#ifndef TLS_PROFILE_HOST_CHECK_HPP
#define TLS_PROFILE_HOST_CHECK_HPP

#include <memory>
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
    bool system_reloader = false;
    std::string system_path;  // the system reloader when system_reloader is set
    // Services mostly name one reloader program between them: they share its path.
    std::shared_ptr<const std::string> named_path;
    // A link that points where the descriptor says keeps no second copy of that path.
    bool target_is_named = false;
    std::string other_target;
    qelmtls::TrustFinding trust;
    FileCheck use;
    int error = 0;
    bool ok() const { return kind == Kind::ok || kind == Kind::none || kind == Kind::system; }
    // The descriptor's reloader-path, "" for none.
    const std::string& named() const;
    // What the link points at, "" without a link.
    const std::string& target() const { return target_is_named ? named() : other_target; }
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
    const char* file = nullptr;  // the level's, in DHPARAM_DIR; nullptr for none
    int error = 0;
    int bits = 0;           // of the DH file, 0 when it holds none
    int expected_bits = 0;  // the level's, 0 for a level without DH parameters
    bool ok() const { return kind == Kind::ok || kind == Kind::none; }
    std::string path() const;  // "" for none
};

// What rendering to memory found, without what the service's name gives again: render() puts the
// outcome back together. A large host keeps one of these per service until the report is out.
struct RenderKept {
    qelmtls::RenderStatus status = qelmtls::RenderStatus::skipped;
    qelmtls::RenderReason reason = qelmtls::RenderReason::none;
    bool has_output = false;  // rendering named the service's rendered file as its output
    int line = 0;
    int error = 0;
    std::string file;
    // Services mostly render one template between them: they share its path.
    std::shared_ptr<const std::string> template_path;
};

struct ServiceFindings {
    std::string service;
    int level = 0;  // effective
    DescriptorFinding descriptor;
    RenderedFinding rendered;
    RenderKept render_kept;
    ReloaderFinding reloader;
    DhFinding dh;
    bool ok() const { return descriptor.ok() && rendered.ok() && reloader.ok() && dh.ok(); }

    // Rendering to memory, as render would.
    qelmtls::RenderOutcome render() const;
    // The paths each finding is about, worked out from the name: "" where the finding has none.
    std::string descriptor_path() const;  // "" for unsafe_name
    std::string rendered_path() const;    // "" for none and no_policy
    std::string reloader_path() const;    // the link, or the system reloader; "" for none
};

// Why the services could not be checked at all.
enum class HostCheckFailure { store_unloadable, store_locked };

// Every joined service in name order, or nullopt with failure set when the data store cannot be
// loaded or a writer holds it past the writers' bound. Reads only.
std::optional<std::vector<ServiceFindings>> check_services(HostCheckFailure& failure);

}  // namespace tls_profile

#endif
