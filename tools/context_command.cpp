/*
 * Shows the settings of a server context as JSON or as text. run_context_report reads the context
 * of a level or a service, context_document turns it into a JSON document, and the text form is
 * printed from that same document, so both forms show the same values. A context that cannot be
 * read becomes a report with one failure, printed by finish.
 */
#include "context_command.hpp"

#include <iostream>

#include "console.hpp"
#include "failure_text.hpp"
#include "json_text.hpp"
#include "level_names.hpp"

namespace tls_profile {
namespace {

Json::Value string_array(const std::vector<std::string>& names) {
    Json::Value array(Json::arrayValue);
    for (const std::string& name : names) array.append(name);
    return array;
}

// The protocol name is the key, so a second row for the same version would replace the first.
Json::Value cipher_table(const ContextSettings& settings) {
    Json::Value table(Json::objectValue);
    for (const VersionCiphers& row : settings.ciphers)
        table[protocol_name(row.version)] = string_array(row.ciphers);
    return table;
}

// The separator goes before every name but the first; when_empty stands in for an empty list, such
// as "none" for no groups.
std::string words(const Json::Value& names, const char* separator, const char* when_empty) {
    std::string text;
    for (const Json::Value& name : names) text += (text.empty() ? "" : separator) + name.asString();
    return text.empty() ? std::string(when_empty) : text;
}

// A bound of 0 leaves the range open at that end: null in the document.
Json::Value range_bound(long version) {
    return version == 0 ? Json::Value() : Json::Value(protocol_name(static_cast<int>(version)));
}

// A null bound is an open end, printed as the caller's word: "lowest" for the minimum, "highest"
// for the maximum.
std::string range_end(const Json::Value& bound, const char* open_end) {
    return bound.isString() ? bound.asString() : std::string(open_end);
}

// Relies on the members and types context_document sets: a member renamed there must be renamed
// here too, or it reads as null.
void print_context_text(const Json::Value& report) {
    const Json::Value& dh_bits = report["dh-bits"];
    // Null when a level is shown without a service; the line is then left out.
    if (report["service"].isString())
        std::cout << "service:         " << report["service"].asString() << '\n';
    std::cout << "level:           " << describe_level(report["effective-level"].asInt()) << '\n'
              << "protocols:       " << words(report["protocols"], ", ", "none") << '\n'
              << "protocol range:  " << range_end(report["min-protocol"], "lowest") << " to "
              << range_end(report["max-protocol"], "highest") << '\n'
              << "security level:  " << report["security-level"].asInt() << '\n'
              << "options:         " << report["options"].asString() << ' '
              << words(report["option-names"], " ", "") << '\n'
              << "groups:          " << words(report["groups"], " ", "none") << '\n'
              << "DH parameters:   "
              << (dh_bits.isInt() ? std::to_string(dh_bits.asInt()) + " bits" : "none") << '\n';
    // jsoncpp gives member names sorted as text, so the versions come in name order, not in that
    // of settings.ciphers.
    for (const std::string& version : report["ciphers"].getMemberNames()) {
        const Json::Value& ciphers = report["ciphers"][version];
        std::cout << "ciphers, " << version << ": " << ciphers.size() << '\n';
        for (const Json::Value& cipher : ciphers) std::cout << "  " << cipher.asString() << '\n';
    }
}

}  // namespace

Json::Value context_document(const ServiceContext& context) {
    const ContextSettings& settings = context.settings;
    Json::Value report(Json::objectValue);
    // An empty name becomes null, so that a reader of the document can tell "no service" from a
    // name.
    report["service"] = context.service.empty() ? Json::Value() : Json::Value(context.service);
    add_level_members(report, "effective-level", context.effective_level);
    Json::Value protocols(Json::arrayValue);
    for (int version : usable_versions(settings)) protocols.append(protocol_name(version));
    report["protocols"] = protocols;
    report["min-protocol"] = range_bound(settings.min_version);
    report["max-protocol"] = range_bound(settings.max_version);
    report["security-level"] = settings.security_level;
    // The option bits are written as a hexadecimal string, with the names for the same bits in the
    // next member.
    report["options"] = hex(settings.options);
    report["option-names"] = string_array(option_names(settings.options));
    report["ciphers"] = cipher_table(settings);
    report["groups"] = string_array(context.key_exchange.groups);
    // Zero or less means no DH parameters: null here, "none" in the text.
    report["dh-bits"] = context.key_exchange.dh_bits > 0 ? Json::Value(context.key_exchange.dh_bits)
                                                         : Json::Value();
    return report;
}

int run_context_report(const std::string& service, bool as_json, int level) {
    ContextFailure error;
    // A level of 0 or more decides alone and service is not used to read the context; only a
    // negative level, the default, reads the service's.
    std::optional<ServiceContext> context = level >= 0 ? read_level_context(level, error)
                                                       : read_service_context(service, error);
    // The document then holds just the service asked for, to which finish adds the error in the
    // JSON form.
    if (!context) {
        Report report(as_json);
        report.document["service"] = service.empty() ? Json::Value() : Json::Value(service);
        report.failure(failure_text(error) + ".");
        return finish(report);
    }
    Json::Value report = context_document(*context);
    // Quiet silences the text only; a JSON document that was asked for is still printed, and the
    // exit status is the same either way.
    if (as_json)
        print_json(report);
    else if (!quiet_output())
        print_context_text(report);
    return EXIT_OK;
}

}  // namespace tls_profile
