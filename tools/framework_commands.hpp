// Commands that act on the services' files: join, leave, render, reload, apply, regen.
#ifndef TLS_PROFILE_FRAMEWORK_COMMANDS_HPP
#define TLS_PROFILE_FRAMEWORK_COMMANDS_HPP

#include <string>

namespace tls_profile {

// file: a registration config, or "-" for standard input.
int run_join(const std::string& file);
int run_leave(const std::string& file);
int run_render();
int run_reload();
int run_apply();
int run_regen();

}  // namespace tls_profile

#endif
