// Commands that act on the services' files: join, leave, render, reload, apply, regen.
#ifndef TLS_PROFILE_FRAMEWORK_COMMANDS_HPP
#define TLS_PROFILE_FRAMEWORK_COMMANDS_HPP

#include <string>

#include "console.hpp"

namespace tls_profile {

struct JoinOptions {
    bool check_paths = true;  // refuse templates and reloaders that cannot be used
    bool strict = false;      // refuse a config with members the library does not know
};

// file: a registration config, or "-" for standard input.
int run_join(const std::string& file, const JoinOptions& options, bool as_json);
int run_leave(const std::string& file, bool as_json);
int run_render(bool as_json);
// level: negative for the service's own.
int run_render_to_stdout(const std::string& service, int level, bool as_json);
int run_reload(int timeout_seconds, bool as_json);
// Renders, then runs the reloaders of the services whose rendered file changed since their last
// recorded reload, or whose last reload failed (and every reloader that belongs to no joined
// service); all: every reloader.
int run_apply(int timeout_seconds, bool as_json);
int run_apply(int timeout_seconds, bool all, bool as_json);
// The same after another command (set --apply): the report's lines are printed first, its
// document gains "render" and "reload", and it is finished here.
int run_apply_after(Report& report, int timeout_seconds, bool all);
int run_regen(bool as_json);

}  // namespace tls_profile

#endif
