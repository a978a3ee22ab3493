// check's findings of what each server has loaded (audit/reload_state.hpp, its last reload;
// audit/effect_check.hpp, whether its rendered file is in effect) in the words of its table, its
// sentences and its JSON.
#ifndef TLS_PROFILE_EFFECT_TEXT_HPP
#define TLS_PROFILE_EFFECT_TEXT_HPP

#include <cstdint>
#include <string>

#include <json/value.h>

#include "effect_check.hpp"
#include "finding_text.hpp"
#include "reload_state.hpp"

namespace tls_profile {

// Status words: "ok", "-", "never", "failed", "changed", "unknown".
FindingText last_reload_text(const LastReloadFinding& finding, const std::string& rendered);
// Status words: the verdict (EffectFinding::status).
FindingText effect_text(const EffectFinding& finding, const std::string& rendered);

// The finding's document plus {"time" (ISO 8601, UTC), "outcome", "exit-status", "signal",
// "rendered-sha256"} of the record, null where there is none.
Json::Value last_reload_document(const LastReloadFinding& finding, const std::string& rendered);
// The finding's document plus {"verify-mode": whether the reloader has one, "detail": the
// answer after its verdict}.
Json::Value effect_document(const EffectFinding& finding, const std::string& rendered);

// "2024-05-01T00:30:00Z".
std::string utc_time_text(std::int64_t seconds);

}  // namespace tls_profile

#endif
