// The library's outcomes of rendering and reloading as the tool's sentences and JSON members.
#ifndef TLS_PROFILE_OUTCOME_TEXT_HPP
#define TLS_PROFILE_OUTCOME_TEXT_HPP

#include <string>

#include <json/value.h>

#include <qelmtls/outcomes.hpp>

#include "file_checks.hpp"

namespace tls_profile {

// Whether the service's configuration was left out of step: a failure, an unreadable
// descriptor or a name that cannot be a file. A service without a template, or with a negative
// level (no policy), is skipped as it should be.
bool render_outcome_failed(const qelmtls::RenderOutcome& outcome);

// "web: not rendered: its template /x.mustache does not exist." and the like.
std::string render_outcome_sentence(const qelmtls::RenderOutcome& outcome);

// Why the service was not rendered, without its name: "its template /x.mustache does not exist".
std::string render_outcome_reason(const qelmtls::RenderOutcome& outcome);

// {"service", "status": "rendered"|"skipped"|"failed", "reason" (null when rendered), "level",
// "template", "output", "file", "line", "errno" (null where they do not apply), "message"}.
Json::Value render_outcome_document(const qelmtls::RenderOutcome& outcome);

// What breaks the trust rule, for a finding that is not trusted: "/srv/web is owned by uid 65534,
// neither root nor the caller" or "/srv/web may be written by its group or by others".
std::string distrust_text(const qelmtls::TrustFinding& finding);

// Why a path a service names cannot serve it, for "... \"reloader-path\" /x ": "does not exist",
// "cannot be reached: ..." or "is not an executable file"; "" when it can.
std::string program_unusable_text(const FileCheck& check);
// The same for a template: "does not exist", "cannot be read: ..." or "is not a regular file".
std::string template_unusable_text(const FileCheck& check);

// "web: reloader /x/web.conf exited with status 3." and the like.
std::string reload_outcome_sentence(const qelmtls::ReloadOutcome& outcome, int timeout_seconds);

// "web: reloader /x/web.conf left 2 processes running; they were ended.", or "" when it left none.
std::string leftovers_sentence(const qelmtls::ReloadRun& run);

// {"path", "service", "status": "succeeded"|"exited-nonzero"|"killed"|"timed-out"|
// "not-started"|"status-unknown"|"untrusted", "exit-status", "signal", "errno" (null where they
// do not apply), "leftovers-ended" (processes it left running that were ended), "message"}.
Json::Value reload_outcome_document(const qelmtls::ReloadRun& run, int timeout_seconds);

}  // namespace tls_profile

#endif
