#include "endpoint_probe.hpp"

#include <algorithm>

namespace tls_profile {
namespace {

using Check = ProbeCheck;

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
    // handshaker_error: where the handshaker says why it could not go on.
    EndpointSession(const Handshaker& handshaker, const Endpoint& endpoint,
                    const std::string& handshaker_error)
        : endpoint_(endpoint), handshaker_(handshaker), handshaker_error_(handshaker_error) {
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
            error_ = handshaker_error_;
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
    const std::string& handshaker_error_;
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

}  // namespace

int ProbeFindings::differences() const {
    return static_cast<int>(
        std::count_if(checks.begin(), checks.end(), [](const Check& check) { return !check.ok; }));
}


ProbeFindings probe_through(const Handshaker& handshaker, const Endpoint& endpoint,
                            const std::string& handshaker_error, const ServiceContext& level) {
    EndpointSession session(handshaker, endpoint, handshaker_error);
    ProbeFindings findings;
    findings.checks = measure(level, session, findings.measurement);
    findings.handshakes = session.handshakes();
    if (session.lost()) {
        findings.checks.clear();
        findings.error = session.error();
    }
    return findings;
}

ProbeFindings probe_endpoint(const ProbeTarget& target, const ServiceContext& level) {
    std::string error;
    return probe_through(tcp_handshaker(target, &error), target.endpoint, error, level);
}

}  // namespace tls_profile
