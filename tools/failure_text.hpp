// A probe's failure in the tool's words: the one sentence (without its full stop) that probe and
// check print and put in their JSON documents. The peer's own bytes are quoted here, escaped and
// cut short, whatever they hold.
#ifndef TLS_PROFILE_FAILURE_TEXT_HPP
#define TLS_PROFILE_FAILURE_TEXT_HPP

#include <string>

#include "probe_failure.hpp"
#include "service_context.hpp"

namespace tls_profile {

// "" for an empty failure.
std::string failure_text(const ProbeFailure& failure);
// Why a service's or a level's context could not be measured; "" for an empty failure.
std::string failure_text(const ContextFailure& failure);

// The first line of what a peer sent, in quotes, for a sentence: at most 60 characters, each
// byte that is not printable ASCII as \xNN.
std::string quoted_answer(const std::string& bytes);

}  // namespace tls_profile

#endif
