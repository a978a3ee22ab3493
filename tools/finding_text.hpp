// check's findings (audit/host_check.hpp, audit/endpoint_list.hpp) in the words of its table,
// its sentences and its JSON.
#ifndef TLS_PROFILE_FINDING_TEXT_HPP
#define TLS_PROFILE_FINDING_TEXT_HPP

#include <string>
#include <vector>

#include <json/value.h>

#include "endpoint_list.hpp"
#include "host_check.hpp"

namespace tls_profile {

// One check of one service: status is the word of the table and of --json ("ok", "stale",
// "dangling", ...); message says what is wrong when ok is false (a sentence without its full stop
// that names the file), and is "" otherwise; path is the file looked at, "" when there is none.
struct FindingText {
    std::string status;
    bool ok = true;
    std::string message;
    std::string path;
};

FindingText descriptor_text(const ServiceFindings& findings);
FindingText rendered_text(const ServiceFindings& findings);
FindingText reloader_text(const ServiceFindings& findings);
FindingText dh_text(const DhFinding& finding);

// What regen would change in the store, one phrase per change: "display-name \"a\" -> \"b\"".
std::vector<std::string> change_texts(const DescriptorFinding& finding);

// The sentence (with its full stop) for a broken rule of the endpoints file named file.
std::string list_problem_sentence(const ListProblem& problem, const std::string& file);

// Why the services could not be checked, without its full stop.
std::string host_check_failure_text(HostCheckFailure failure);

// {"status", "ok", "message", "path"} of a finding (null for an empty message or path).
Json::Value finding_document(const FindingText& finding);

}  // namespace tls_profile

#endif
