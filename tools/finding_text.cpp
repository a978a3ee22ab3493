/*
 * Turns the findings about a service's descriptor, rendered file, reloader and DH file into a
 * FindingText: a status word, whether it passes, a message and a path. Each function switches on
 * the finding's kind and goes through passed or failed; the kind that breaks out of the switch
 * gets the return after it. Names and paths are made printable inside messages, while the path
 * itself is kept raw. finding_document then makes JSON of the result. Problems of an endpoint list
 * and failures of the check itself become plain sentences.
 */
#include "finding_text.hpp"

#include <cstring>

#include <json/writer.h>

#include "escaped_text.hpp"
#include "level_names.hpp"
#include "outcome_text.hpp"
#include "store_problem.hpp"

namespace tls_profile {
namespace {

using Descriptor = DescriptorFinding::Kind;
using Rendered = RenderedFinding::Kind;
using Reloader = ReloaderFinding::Kind;
using Dh = DhFinding::Kind;

// A passing finding has no message, and its path stays empty where no file is involved, as for
// "none".
FindingText passed(const std::string& status, const std::string& path = std::string()) {
    return FindingText{status, true, std::string(), path};
}

// The status may be shared by several causes, so the message has to tell them apart.
FindingText failed(const std::string& status, const std::string& message,
                   const std::string& path = std::string()) {
    return FindingText{status, false, message, path};
}

std::string quoted(const std::string& text) { return "\"" + printable(text) + "\""; }

// A member's value in a phrase: a string quoted, anything else as JSON.
std::string value_text(const Json::Value& value) {
    if (value.isString()) return quoted(value.asString());
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer put arrays and objects on one line, so that they fit
    // inside a phrase.
    builder["indentation"] = "";
    return printable(Json::writeString(builder, value));
}

// A changed value reads as: member "old" -> "new", with the quotes only around strings. For a
// foreign member just its name is given, quoted, without the value that goes away.
std::string change_text(const qelmtls::EntryChange& change, const std::string& service) {
    using Kind = qelmtls::EntryChangeKind;
    switch (change.kind) {
        case Kind::entry_added:
            return "add service " + quoted(service) + ", following the default level";
        case Kind::member_added: return change.member + " " + value_text(change.after) + " added";
        case Kind::member_changed:
            return change.member + " " + value_text(change.before) + " -> " + value_text(change.after);
        case Kind::member_removed: return change.member + " " + value_text(change.before) + " removed";
        // Leaves the switch for the return below, which also satisfies the compiler that each path
        // returns a string.
        case Kind::foreign_removed: break;
    }
    return "member " + quoted(change.member) + " removed";
}

}  // namespace

// One phrase for each change, in the finding's order, so their number is the count that
// descriptor_text gives for a differing descriptor. The name in the finding itself is used for an
// added service.
std::vector<std::string> change_texts(const DescriptorFinding& finding) {
    std::vector<std::string> texts;
    for (const qelmtls::EntryChange& change : finding.changes)
        texts.push_back(change_text(change, finding.named));
    return texts;
}

FindingText descriptor_text(const ServiceFindings& findings) {
    const DescriptorFinding& finding = findings.descriptor;
    const std::string path = findings.descriptor_path();
    const std::string shown = printable(path);
    switch (finding.kind) {
        case Descriptor::ok: return passed("ok", path);
        case Descriptor::unsafe_name:
            // No path is passed on, since a name that cannot be a file name leads to no file to
            // show.
            return failed("invalid", "the name " + quoted(findings.service) + " cannot be a file name");
        case Descriptor::missing:
            return failed("missing", "its descriptor " + shown + " does not exist", path);
        // Shares the status "invalid" with an unusable name and a broken rule; only the message
        // tells that parsing already failed.
        case Descriptor::not_json: return failed("invalid", "its descriptor " + shown + " is not JSON", path);
        case Descriptor::unreadable:
            return failed("unreadable",
                          "cannot read its descriptor " + shown + ": " + std::strerror(finding.error), path);
        case Descriptor::invalid:
            return failed("invalid", "its descriptor " + shown + " is not valid: " + finding.broken_rule,
                          path);
        case Descriptor::name_differs:
            return failed("name-differs", "its descriptor " + shown + " names service " + quoted(finding.named),
                          path);
        case Descriptor::differs: break;
    }
    const std::size_t count = finding.changes.size();
    // The message gives only the number, as in "regen would change 1 member" or "2 members"; the
    // changes themselves come from change_texts.
    return failed("differs",
                  "the data store differs from its descriptor " + shown + ": regen would change " +
                      std::to_string(count) + (count == 1 ? " member" : " members"),
                  path);
}

// Having nothing to render passes: "none" and "no-policy" are ok and carry no path.
FindingText rendered_text(const ServiceFindings& findings) {
    const RenderedFinding& finding = findings.rendered;
    const std::string path = findings.rendered_path();
    const std::string shown = printable(path);
    switch (finding.kind) {
        case Rendered::current: return passed("current", path);
        case Rendered::none: return passed("none");
        case Rendered::no_policy: return passed("no-policy");
        case Rendered::not_renderable:
            // The reason comes from the render attempt and not from the file, whose path is still
            // given to show where the result would belong.
            return failed("not-renderable", "not renderable: " + render_outcome_reason(findings.render()),
                          path);
        case Rendered::missing:
            return failed("missing", "its rendered file " + shown + " does not exist", path);
        case Rendered::not_regular:
            // Shares its status with a file that cannot be read, but there is no error number to
            // explain here.
            return failed("unreadable", "its rendered file " + shown + " is not a regular file", path);
        case Rendered::unreadable:
            return failed("unreadable",
                          "cannot read its rendered file " + shown + ": " + std::strerror(finding.error),
                          path);
        case Rendered::stale: break;
    }
    // The file can be read but its contents differ, so the message names what it was compared
    // with: the template and the level.
    return failed("stale",
                  "its rendered file " + shown + " is not what its template " +
                      printable(findings.render().template_path) + " renders to for " +
                      describe_level(findings.level),
                  path);
}

// Covers both a reloader link and a system reloader. Both can be refused for their trust or for
// not being executable, and system_reloader then picks the wording that fits.
FindingText reloader_text(const ServiceFindings& findings) {
    const ReloaderFinding& finding = findings.reloader;
    const std::string path = findings.reloader_path();
    const std::string shown = printable(path);
    // Built before the kind is known, so target() is called for every finding, even one without a
    // link, and must return a printable text then as well.
    const std::string points = "its reloader link " + shown + " points at " + printable(finding.target());
    const std::string system = "its system reloader " + shown;
    switch (finding.kind) {
        case Reloader::ok: return passed("ok", path);
        case Reloader::none: return passed("none");
        case Reloader::system: return passed("system", path);
        case Reloader::other_target:
            // Names both sides, where the link leads and what the descriptor asks for, because
            // either could be the one to correct.
            return failed("other-target", points + ", its descriptor names " + printable(finding.named()), path);
        case Reloader::untrusted:
            return failed("untrusted",
                          finding.system_reloader
                              ? system + " is not one root may run: " + distrust_text(finding.trust)
                              : points + ", which root must not run: " + distrust_text(finding.trust),
                          path);
        case Reloader::dangling: return failed("dangling", points + ", which does not exist", path);
        case Reloader::not_executable:
            return failed("not-executable",
                          finding.system_reloader
                              ? system + " " + program_unusable_text(finding.use)
                              : points + ", which " + program_unusable_text(finding.use),
                          path);
        case Reloader::not_a_link:
            return failed("not-a-link", "its reloader link " + shown + " is not a symbolic link", path);
        case Reloader::unreadable:
            return failed("unreadable",
                          "cannot examine its reloader link " + shown + ": " + std::strerror(finding.error),
                          path);
        // Differs from missing in that the descriptor gives no answer, so the absent link can be
        // called neither right nor wrong; it still counts as a failure.
        case Reloader::unknown:
            return failed("unknown",
                          "it has no reloader link " + shown +
                              ", and its descriptor cannot say whether it needs one",
                          path);
        case Reloader::missing: break;
    }
    // Reached for missing: the descriptor names a reloader, and the message repeats it so that the
    // reader knows where the link should point.
    return failed("missing",
                  "it has no reloader link " + shown + " (its descriptor names " +
                      printable(finding.named()) + ")",
                  path);
}

// Takes the DH finding alone, since the file belongs to the level and not to one service; services
// at the same level can therefore get the same text.
FindingText dh_text(const DhFinding& finding) {
    const std::string path = finding.path();
    const std::string file = "the level's DH file " + printable(path);
    switch (finding.kind) {
        case Dh::ok: return passed("ok", path);
        case Dh::none: return passed("none");
        case Dh::missing: return failed("missing", file + " does not exist", path);
        // Kept apart from missing because the file may well exist: the error says what prevented
        // reaching it. The status is "unreadable", not the name of the kind.
        case Dh::unreachable:
            return failed("unreadable",
                          "cannot reach the level's DH file " + printable(path) + ": " +
                              std::strerror(finding.error),
                          path);
        case Dh::not_regular: return failed("not-regular", file + " is not a regular file", path);
        case Dh::unparsable: return failed("unparsable", file + " holds no DH parameters", path);
        case Dh::wrong_size: break;
    }
    // With 1024 bits found and 2048 expected this reads "holds 1024-bit parameters, not 2048".
    return failed("wrong-size",
                  file + " holds " + std::to_string(finding.bits) + "-bit parameters, not " +
                      std::to_string(finding.expected_bits),
                  path);
}

// The sentence's start narrows with the problem: the file for the whole document, the file and
// service for one list, and an index as well for one entry.
std::string list_problem_sentence(const ListProblem& problem, const std::string& file) {
    using Kind = ListProblem::Kind;
    const std::string shown = printable(file);
    const std::string where = shown + ": \"" + printable(problem.service) + "\"";
    // Put together for every kind, but the index has a meaning only for the two kinds about a
    // single entry.
    const std::string at = where + "[" + std::to_string(problem.index) + "]";
    switch (problem.kind) {
        case Kind::not_an_object:
            return shown + " must be a JSON object: service name -> list of endpoints.";
        case Kind::not_joined:
            return where + ": service " + printable(problem.service) + " has not joined the framework.";
        case Kind::not_an_array: return where + " must be an array of endpoints.";
        case Kind::not_an_endpoint:
            return at + ": '" + printable(problem.text) + "' is not " + endpoint_forms() + ".";
        case Kind::not_a_string: return at + " must be a string: " + endpoint_forms() + ".";
        case Kind::too_many: break;
    }
    // Reached for too_many, which concerns the whole file and so names no service.
    return shown + " lists " + std::to_string(problem.count) + " endpoints; at most " +
           std::to_string(MAX_LISTED_ENDPOINTS) + " are allowed.";
}

std::string host_check_failure_text(HostCheckFailure failure) {
    // Everything except store_locked reads as a store that cannot be loaded, so a further value of
    // the enum would need a case of its own here.
    return failure == HostCheckFailure::store_locked ? "the data store is locked by a writer"
                                                     : store_unloadable_text();
}

// All four members are present in each document, so a reader need not test for them. For
// passed("none") the status is "none", ok is true, and message and path are null.
Json::Value finding_document(const FindingText& finding) {
    // An empty text stands for absence in FindingText, and null keeps that apart from a real value
    // in the JSON.
    const auto text_or_null = [](const std::string& text) {
        return text.empty() ? Json::Value() : Json::Value(text);
    };
    Json::Value document(Json::objectValue);
    document["status"] = finding.status;
    document["ok"] = finding.ok;
    document["message"] = text_or_null(finding.message);
    // The raw path, not the printable form used in the message, so that a program can open the
    // file by it.
    document["path"] = text_or_null(finding.path);
    return document;
}

}  // namespace tls_profile
