// Members of a registration config that the library does not know. It ignores them, so a typo
// ("mustach-path") joins a service without what the member meant to give it; join and leave name
// them with the member that was probably meant.
#ifndef TLS_PROFILE_CONFIG_MEMBERS_HPP
#define TLS_PROFILE_CONFIG_MEMBERS_HPP

#include <vector>

#include <json/value.h>

#include <qelmtls/outcomes.hpp>

namespace tls_profile {

// One problem per unknown member, the config's own first, then each service's, each in name
// order; its message a sentence without its full stop:
//   services[0] (web): unknown member "mustach-path" (did you mean "mustache-path"?)
// Members of a config the library would refuse for its shape are not looked at.
std::vector<qelmtls::ConfigProblem> unknown_members(const Json::Value& config);

}  // namespace tls_profile

#endif
