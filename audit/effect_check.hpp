// Whether a service's rendered file is in effect, as its reloader's verify mode tells: the
// reloader run with --verify, which changes nothing and answers in one line (the templates'
// README gives the interface). Only a reloader that says it has the mode, in a line
// "# tls-profile: verify-mode 1" among its first, is asked: another kind of reloader given
// --verify might reload, so its answer is taken as unknown without running it.
#ifndef TLS_PROFILE_EFFECT_CHECK_HPP
#define TLS_PROFILE_EFFECT_CHECK_HPP

#include <string>

#include <qelmtls/outcomes.hpp>

namespace tls_profile {

struct EffectFinding {
    enum class Kind {
        not_asked,       // no reloader that may run, or nothing rendered to ask about
        no_verify_mode,  // the reloader does not say it has one: unknown
        in_effect,       // detail: where the rendered file is included
        unknown,         // the reloader could not ask its server: detail says why
        not_included,    // detail: what does not take the rendered file
        overridden,      // detail: FILE:LINE KEY (SCOPE), the setting that wins
        refused,         // the server's own check rejects what it would load: detail
        untrusted,       // root must not run the reloader: trust
        failed,          // the verify mode gave no answer of the interface: why says how
    };
    Kind kind = Kind::not_asked;
    std::string reloader;  // the program asked
    std::string detail;    // the answer after its verdict
    std::string why;       // failed: in words
    std::string errors;    // what it printed on standard error, capped
    qelmtls::TrustFinding trust;
    // Whether the service can be compliant: the server takes the file, or nobody can tell.
    bool ok() const {
        return kind == Kind::not_asked || kind == Kind::no_verify_mode || kind == Kind::in_effect ||
               kind == Kind::unknown;
    }
    // The verify mode's verdict, "unknown" for a reloader without the mode, "-" when not asked.
    const char* status() const;
};

// The line that says a reloader has the verify mode, and how many of its first lines may hold it.
constexpr char VERIFY_MODE_LINE[] = "# tls-profile: verify-mode 1";
constexpr int VERIFY_MODE_LINES = 16;

// Most of an answer kept; the rest of what a verify mode prints is dropped.
constexpr std::size_t VERIFY_OUTPUT_CAP = 64 * 1024;

// Asks the reloader at path (a link is run as a link: reloaders tell their service from its name)
// by the trust rule, with --verify, standard input /dev/null, and its output captured; a run that
// takes longer than timeout_ms gets SIGTERM to its process group, SIGKILL a second later.
EffectFinding verify_effect(const std::string& path, long timeout_ms);

}  // namespace tls_profile

#endif
