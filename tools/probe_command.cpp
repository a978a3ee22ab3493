#include "probe_command.hpp"

#include <algorithm>
#include <csignal>
#include <iostream>

#include <json/value.h>

#include "console.hpp"
#include "json_text.hpp"
#include "level_names.hpp"
#include "service_context.hpp"

namespace tls_profile {
namespace {

using Check = ProbeCheck;

// The suites an endpoint accepts at one version, beside those the level would use with the
// endpoint's certificate.
struct CipherAudit {
    int version = 0;
    std::vector<std::string> accepted;  // in the order the server chose them
    std::vector<std::string> expected;
    std::vector<std::string> missing;
    std::vector<std::string> extra;
};

// What the endpoint did; the checks compare it with what the level's context does.
struct Measurement {
    std::vector<CipherAudit> ciphers;  // one per protocol version
    std::vector<std::string> certificate_types;
    KeyExchange key_exchange;
};

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> without(const std::vector<std::string>& names,
                                 const std::vector<std::string>& removed) {
    std::vector<std::string> kept;
    for (const std::string& name : names)
        if (!contains(removed, name)) kept.push_back(name);
    return kept;
}

std::string words(const std::vector<std::string>& names, const char* separator = " ") {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : separator) + name;
    return text;
}

// Handshakes with the endpoint; after the first handshake that ends the probe (no connection, no
// answer in time, an answer that is not TLS) every further handshake is skipped and the probe
// ends with that reason.
class EndpointSession {
public:
    explicit EndpointSession(const ProbeTarget& target)
        : endpoint_(target.endpoint), handshaker_(tcp_handshaker(target, &error_)) {
        counted_ = [this](const ClientOffer& offer) { return shake_counted(offer); };
    }
    EndpointSession(const EndpointSession&) = delete;
    EndpointSession& operator=(const EndpointSession&) = delete;

    Handshake shake(const ClientOffer& offer) {
        return shake_counted(offer).value_or(Handshake{});
    }

    KeyExchange key_exchange(const KeyExchange& like) {
        if (lost()) return KeyExchange{};
        return measure_key_exchange(counted_, like.groups_version, like.dhe_version)
            .value_or(KeyExchange{});
    }

    // An endpoint that closes or resets every connection before it says anything is no TLS
    // server that refuses an offer.
    void require_tls_answer() {
        if (!lost_ && !tls_answer_) {
            lost_ = true;
            error_ = shown_endpoint(endpoint_) +
                     " is not a TLS endpoint: it closed every connection without a TLS answer";
        }
    }

    bool lost() const { return lost_; }
    const std::string& error() const { return error_; }
    int handshakes() const { return handshakes_; }
    const std::vector<std::string>& certificate_types() const { return certificate_types_; }

private:
    std::optional<Handshake> shake_counted(const ClientOffer& offer) {
        if (lost_) return std::nullopt;
        ++handshakes_;
        std::optional<Handshake> handshake = handshaker_(offer);
        if (!handshake) {
            lost_ = true;
            return std::nullopt;
        }
        tls_answer_ = tls_answer_ || handshake->tls_answer;
        const std::string& type = handshake->certificate_type;
        if (!type.empty() && !contains(certificate_types_, type))
            certificate_types_.push_back(type);
        return handshake;
    }

    Endpoint endpoint_;
    std::string error_;
    Handshaker handshaker_;
    Handshaker counted_;
    bool lost_ = false;
    bool tls_answer_ = false;
    int handshakes_ = 0;
    std::vector<std::string> certificate_types_;
};

// Offers every suite of the version, then again without the one the server chose, until the
// server refuses: one handshake per accepted suite and one more.
CipherAudit enumerate_ciphers(int version, EndpointSession& session) {
    CipherAudit audit;
    audit.version = version;
    std::vector<std::string> offer = offerable_ciphers(version);
    while (!offer.empty()) {
        Handshake handshake = session.shake(cipher_offer(version, offer));
        auto chosen = std::find(offer.begin(), offer.end(), handshake.cipher);
        if (!handshake.completed || chosen == offer.end()) break;
        audit.accepted.push_back(handshake.cipher);
        offer.erase(chosen);
    }
    return audit;
}

// The level's suites that a server with these certificate keys can use. Without a certificate
// seen there is nothing to narrow them by.
std::vector<std::string> usable_with(const std::vector<std::string>& ciphers,
                                     const std::vector<std::string>& certificate_types) {
    if (certificate_types.empty()) return ciphers;
    std::vector<std::string> usable;
    for (const std::string& cipher : ciphers) {
        std::string authentication = cipher_authentication(cipher);
        if (authentication.empty() || contains(certificate_types, authentication))
            usable.push_back(cipher);
    }
    return usable;
}

void compare_ciphers(const ContextSettings& level, Measurement& measurement) {
    for (CipherAudit& audit : measurement.ciphers) {
        audit.expected =
            usable_with(ciphers_at(level, audit.version), measurement.certificate_types);
        audit.missing = without(audit.expected, audit.accepted);
        audit.extra = without(audit.accepted, audit.expected);
    }
}

std::string outcome(const CipherAudit& audit) {
    return audit.accepted.empty() ? "refused" : "accepted, " + audit.accepted.front();
}

void check_versions(const ContextSettings& level, const Measurement& measurement,
                    std::vector<Check>& checks) {
    for (const CipherAudit& audit : measurement.ciphers) {
        const std::vector<std::string>& ciphers = ciphers_at(level, audit.version);
        bool accepted = !audit.accepted.empty();
        bool cipher_in_level = !accepted || contains(ciphers, audit.accepted.front());
        std::string measured = outcome(audit);
        if (!cipher_in_level) measured += " (not in the level's list)";
        checks.push_back({protocol_name(audit.version), ciphers.empty() ? "refused" : "accepted",
                          measured, accepted == !ciphers.empty() && cipher_in_level});
    }
}

// Where the level and the endpoint both speak a version, every suite the level would use there
// must be accepted.
void check_level_ciphers(const Measurement& measurement, std::vector<Check>& checks) {
    for (const CipherAudit& audit : measurement.ciphers) {
        if (audit.expected.empty() || audit.accepted.empty()) continue;
        bool by_key = std::any_of(audit.expected.begin(), audit.expected.end(),
                                  [](const std::string& cipher) {
                                      return !cipher_authentication(cipher).empty();
                                  });
        std::string expected = std::to_string(audit.expected.size());
        if (by_key && !measurement.certificate_types.empty())
            expected += " for " + words(measurement.certificate_types, "+");
        size_t found = audit.expected.size() - audit.missing.size();
        std::string measured = std::to_string(found) + " accepted";
        if (!audit.missing.empty())
            measured += ", " + std::to_string(audit.missing.size()) + " missing";
        checks.push_back({protocol_name(audit.version) + " ciphers", expected, measured,
                          audit.missing.empty()});
    }
}

// Ciphers this client could use that the level leaves out must all be refused; the enumeration
// has offered each of them.
void check_other_ciphers(const ContextSettings& level, const Measurement& measurement,
                         std::vector<Check>& checks) {
    for (const CipherAudit& audit : measurement.ciphers) {
        const std::vector<std::string>& ciphers = ciphers_at(level, audit.version);
        if (ciphers.empty() || without(offerable_ciphers(audit.version), ciphers).empty()) continue;
        std::vector<std::string> others = without(audit.accepted, ciphers);
        checks.push_back({protocol_name(audit.version) + " other ciphers", "refused",
                          others.empty() ? "refused" : "accepted, " + others.front(),
                          others.empty()});
    }
}

std::string group_list(const std::vector<std::string>& groups) {
    return groups.empty() ? std::string("none") : words(groups);
}

std::string dh_text(int bits, const DhParameters& parameters) {
    if (bits <= 0) return "refused";
    return std::to_string(bits) + " bits" + (parameters.name.empty() ? "" : " " + parameters.name);
}

bool same_group(const DhParameters& one, const DhParameters& other) {
    return one.prime == other.prime && one.generator == other.generator;
}

// By value against the level's DH file when it can be read: a group of the same size is not the
// same group. By size against the level's context otherwise.
// A certificate that none of the level's DHE ciphers can use makes DHE refused.
Check dhe_check(const ServiceContext& level, const std::vector<std::string>& certificate_types,
                const KeyExchange& measured) {
    int version = level.key_exchange.dhe_version;
    std::string name = "DHE (" + protocol_name(version) + ")";
    std::string measured_text = dh_text(measured.dh_bits, measured.dh_parameters);
    std::vector<std::string> usable =
        usable_with(ciphers_at(level.settings, version), certificate_types);
    if (std::none_of(usable.begin(), usable.end(), is_dhe_cipher))
        return {name, "refused", measured_text, measured.dh_bits == 0};
    if (level.key_exchange.dh_bits == 0 || !level.dh_file_parameters)
        return {name, dh_text(level.key_exchange.dh_bits, level.key_exchange.dh_parameters),
                measured_text, level.key_exchange.dh_bits == measured.dh_bits};
    std::string expected = dh_text(level.dh_file_bits, *level.dh_file_parameters);
    bool ok = measured.dh_bits > 0 && same_group(*level.dh_file_parameters, measured.dh_parameters);
    if (!ok && measured_text == expected) measured_text += ", another group";
    return {name, expected, measured_text, ok};
}

void check_key_exchange(const ServiceContext& level, EndpointSession& session,
                        std::vector<Check>& checks, Measurement& measurement) {
    const KeyExchange& expected = level.key_exchange;
    measurement.key_exchange = session.key_exchange(expected);
    const KeyExchange& measured = measurement.key_exchange;
    if (expected.groups_version != 0)
        checks.push_back({"groups (" + protocol_name(expected.groups_version) + ")",
                          group_list(expected.groups), group_list(measured.groups),
                          expected.groups == measured.groups});
    if (expected.dhe_version != 0)
        checks.push_back(dhe_check(level, measurement.certificate_types, measured));
}

Json::Value string_array(const std::vector<std::string>& names) {
    Json::Value array(Json::arrayValue);
    for (const std::string& name : names) array.append(name);
    return array;
}

Json::Value text_or_null(const std::string& text) {
    return text.empty() ? Json::Value() : Json::Value(text);
}

// The members every document has, also one that reports a failure.
Json::Value document_head(const Endpoint& endpoint, const std::string& service,
                          const ProbeOptions& options) {
    Json::Value report(Json::objectValue);
    report["endpoint"] = endpoint_text(endpoint);
    report["service"] = service;
    report["starttls"] = text_or_null(options.starttls);
    double whole = static_cast<double>(static_cast<int>(options.timeout_seconds));
    report["timeout-seconds"] = whole == options.timeout_seconds
                                    ? Json::Value(static_cast<int>(whole))
                                    : Json::Value(options.timeout_seconds);
    return report;
}

Json::Value cipher_document(const std::vector<CipherAudit>& audits) {
    Json::Value versions(Json::arrayValue);
    for (const CipherAudit& audit : audits) {
        Json::Value row(Json::objectValue);
        row["version"] = protocol_name(audit.version);
        row["accepted"] = string_array(audit.accepted);
        row["expected"] = string_array(audit.expected);
        row["missing"] = string_array(audit.missing);
        row["extra"] = string_array(audit.extra);
        versions.append(row);
    }
    return versions;
}

void add_measurement(Json::Value& report, const ServiceContext& level,
                     const std::vector<Check>& checks, const Measurement& measurement) {
    report["checks"] = checks_document(checks);
    Json::Value protocols(Json::arrayValue);
    for (const CipherAudit& audit : measurement.ciphers)
        if (!audit.accepted.empty()) protocols.append(protocol_name(audit.version));
    report["accepted-protocols"] = protocols;
    report["ciphers"] = cipher_document(measurement.ciphers);
    report["certificate-types"] = string_array(measurement.certificate_types);
    report["groups"] = string_array(measurement.key_exchange.groups);
    const KeyExchange& measured = measurement.key_exchange;
    report["dh-bits"] = measured.dh_bits > 0 ? Json::Value(measured.dh_bits) : Json::Value();
    report["dh-group"] = text_or_null(measured.dh_parameters.name);
    bool by_value = level.key_exchange.dh_bits != 0 && level.dh_file_parameters.has_value();
    report["dh-compared-by"] = level.key_exchange.dh_bits == 0 ? Json::Value()
                               : Json::Value(by_value ? "value" : "size");
}

void print_table(const std::vector<Check>& checks) {
    std::vector<std::vector<std::string>> rows = {{"CHECK", "EXPECTED", "MEASURED", "RESULT"}};
    for (const Check& check : checks)
        rows.push_back({check.name, check.expected, check.measured, check.ok ? "ok" : "DIFFERS"});
    std::vector<size_t> widths(4, 0);
    for (const auto& row : rows)
        for (size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], row[column].size());
    for (const auto& row : rows) {
        std::string line;
        for (size_t column = 0; column < row.size(); ++column) {
            line += row[column];
            if (column + 1 < row.size()) line += std::string(widths[column] - row[column].size() + 2, ' ');
        }
        std::cout << line << '\n';
    }
}

// The suites behind the cipher rows, by name, for each version the endpoint speaks.
void print_cipher_differences(const std::vector<CipherAudit>& audits) {
    for (const CipherAudit& audit : audits) {
        if (audit.accepted.empty()) continue;
        const std::string version = protocol_name(audit.version);
        if (!audit.missing.empty())
            std::cout << version << " missing: " << words(audit.missing) << '\n';
        if (!audit.extra.empty()) std::cout << version << " extra: " << words(audit.extra) << '\n';
    }
}

int probe_failure(Json::Value report, const std::string& error, bool as_json) {
    if (as_json) {
        report["error"] = error + ".";
        print_json(report);
    }
    return fail(error + ".");
}

// Every handshake of the probe, and the checks on what they measured.
std::vector<Check> measure(const ServiceContext& level, EndpointSession& session,
                           Measurement& measurement) {
    for (const ProtocolVersion& version : protocol_versions())
        measurement.ciphers.push_back(enumerate_ciphers(version.version, session));
    session.require_tls_answer();
    measurement.certificate_types = session.certificate_types();
    compare_ciphers(level.settings, measurement);
    std::vector<Check> checks;
    check_versions(level.settings, measurement, checks);
    check_level_ciphers(measurement, checks);
    check_other_ciphers(level.settings, measurement, checks);
    check_key_exchange(level, session, checks, measurement);
    return checks;
}

int print_result(Json::Value& report, const Endpoint& endpoint, const ServiceContext& level,
                 const std::vector<Check>& checks, const Measurement& measurement, bool as_json) {
    int differences = static_cast<int>(
        std::count_if(checks.begin(), checks.end(), [](const Check& check) { return !check.ok; }));
    std::string level_text =
        "the " + describe_level(level.effective_level) + " level of " + level.service;
    if (as_json) {
        add_measurement(report, level, checks, measurement);
        report["differences"] = differences;
        print_json(report);
    } else {
        std::cout << "probe of " << shown_endpoint(endpoint) << " against " << level_text << '\n';
        print_table(checks);
        print_cipher_differences(measurement.ciphers);
    }
    if (differences != 0)
        return fail(shown_endpoint(endpoint) + " differs from " + level_text + " in " +
                    std::to_string(differences) + (differences == 1 ? " check." : " checks."));
    if (!as_json) std::cout << shown_endpoint(endpoint) << " matches " << level_text << '\n';
    return EXIT_OK;
}

}  // namespace

int ProbeFindings::differences() const {
    return static_cast<int>(
        std::count_if(checks.begin(), checks.end(), [](const Check& check) { return !check.ok; }));
}

Json::Value checks_document(const std::vector<ProbeCheck>& checks) {
    Json::Value rows(Json::arrayValue);
    for (const ProbeCheck& check : checks) {
        Json::Value row(Json::objectValue);
        row["check"] = check.name;
        row["expected"] = check.expected;
        row["measured"] = check.measured;
        row["result"] = check.ok ? "ok" : "differs";
        rows.append(row);
    }
    return rows;
}

ProbeFindings probe_endpoint(const ProbeTarget& target, const ServiceContext& level) {
    EndpointSession session(target);
    Measurement measurement;
    ProbeFindings findings;
    findings.checks = measure(level, session, measurement);
    findings.handshakes = session.handshakes();
    if (session.lost()) {
        findings.checks.clear();
        findings.error = session.error();
    }
    return findings;
}

int run_probe(const Endpoint& endpoint, const std::string& service, const ProbeOptions& options,
              bool as_json) {
    // A server that closes while the client writes must end a handshake, not the tool.
    std::signal(SIGPIPE, SIG_IGN);
    ProbeTarget target{endpoint, parse_starttls(options.starttls).value_or(Starttls::none),
                       limits_from_now(options.timeout_seconds,
                                       PROBE_TIMEOUTS * options.timeout_seconds),
                       options.xmpp_domain};
    Json::Value report = document_head(endpoint, service, options);
    std::string error;
    std::optional<ServiceContext> level = read_service_context(service, error);
    if (!level) return probe_failure(report, error, as_json);
    report["effective-level"] = level->effective_level;
    report["effective-level-name"] = level_name(level->effective_level);

    EndpointSession session(target);
    Measurement measurement;
    std::vector<Check> checks = measure(*level, session, measurement);
    report["handshakes"] = session.handshakes();
    if (session.lost()) return probe_failure(report, session.error(), as_json);
    return print_result(report, endpoint, *level, checks, measurement, as_json);
}

}  // namespace tls_profile
