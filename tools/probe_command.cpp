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

struct Check {
    std::string name;
    std::string expected;
    std::string measured;
    bool ok;
};

// What the endpoint did; the checks compare it with what the level's context does.
struct Measurement {
    std::vector<std::string> accepted_protocols;
    KeyExchange key_exchange;
};

// Handshakes with the endpoint; after the first connection that cannot be made every further
// handshake is skipped and the probe ends with that reason.
class EndpointSession {
public:
    explicit EndpointSession(const Endpoint& endpoint)
        : handshaker_(tcp_handshaker(endpoint, &error_)) {}
    EndpointSession(const EndpointSession&) = delete;
    EndpointSession& operator=(const EndpointSession&) = delete;

    Handshake shake(const ClientOffer& offer) {
        if (lost()) return Handshake{};
        std::optional<Handshake> handshake = handshaker_(offer);
        if (!handshake) lost_ = true;
        return handshake.value_or(Handshake{});
    }

    KeyExchange key_exchange(const KeyExchange& like) {
        if (lost()) return KeyExchange{};
        std::optional<KeyExchange> measured =
            measure_key_exchange(handshaker_, like.groups_version, like.dhe_version);
        if (!measured) lost_ = true;
        return measured.value_or(KeyExchange{});
    }

    bool lost() const { return lost_; }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    Handshaker handshaker_;
    bool lost_ = false;
};

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string outcome(const Handshake& handshake) {
    return handshake.completed ? "accepted, " + handshake.cipher : "refused";
}

std::string group_list(const std::vector<std::string>& groups) {
    std::string text;
    for (const std::string& group : groups) text += (text.empty() ? "" : " ") + group;
    return text.empty() ? std::string("none") : text;
}

std::string dhe_outcome(int dh_bits) {
    return dh_bits > 0 ? std::to_string(dh_bits) + " bits" : "refused";
}

void check_versions(const ContextSettings& level, EndpointSession& session,
                    std::vector<Check>& checks, Measurement& measurement) {
    for (const ProtocolVersion& version : protocol_versions()) {
        const std::vector<std::string>& ciphers = ciphers_at(level, version.version);
        Handshake handshake = session.shake(full_offer(version.version));
        bool cipher_in_level = !handshake.completed || contains(ciphers, handshake.cipher);
        std::string measured = outcome(handshake);
        if (!cipher_in_level) measured += " (not in the level's list)";
        checks.push_back({version.name, ciphers.empty() ? "refused" : "accepted", measured,
                          handshake.completed == !ciphers.empty() && cipher_in_level});
        if (handshake.completed) measurement.accepted_protocols.push_back(version.name);
    }
}

// Ciphers this client could use that the level leaves out must all be refused.
void check_other_ciphers(const ContextSettings& level, EndpointSession& session,
                         std::vector<Check>& checks) {
    for (int version : usable_versions(level)) {
        std::vector<std::string> others;
        for (const std::string& cipher : offerable_ciphers(version))
            if (!contains(ciphers_at(level, version), cipher)) others.push_back(cipher);
        if (others.empty()) continue;
        Handshake handshake = session.shake(cipher_offer(version, others));
        checks.push_back({protocol_name(version) + " other ciphers", "refused", outcome(handshake),
                          !handshake.completed});
    }
}

void check_key_exchange(const KeyExchange& level, EndpointSession& session,
                        std::vector<Check>& checks, Measurement& measurement) {
    measurement.key_exchange = session.key_exchange(level);
    const KeyExchange& measured = measurement.key_exchange;
    if (level.groups_version != 0)
        checks.push_back({"groups (" + protocol_name(level.groups_version) + ")",
                          group_list(level.groups), group_list(measured.groups),
                          level.groups == measured.groups});
    if (level.dhe_version != 0)
        checks.push_back({"DHE (" + protocol_name(level.dhe_version) + ")",
                          dhe_outcome(level.dh_bits), dhe_outcome(measured.dh_bits),
                          level.dh_bits == measured.dh_bits});
}

Json::Value string_array(const std::vector<std::string>& names) {
    Json::Value array(Json::arrayValue);
    for (const std::string& name : names) array.append(name);
    return array;
}

Json::Value probe_document(const Endpoint& endpoint, const ServiceContext& level,
                           const std::vector<Check>& checks, const Measurement& measurement,
                           int differences) {
    Json::Value report(Json::objectValue);
    report["endpoint"] = endpoint_text(endpoint);
    report["service"] = level.service;
    report["effective-level"] = level.effective_level;
    report["effective-level-name"] = level_name(level.effective_level);
    report["checks"] = Json::Value(Json::arrayValue);
    for (const Check& check : checks) {
        Json::Value row(Json::objectValue);
        row["check"] = check.name;
        row["expected"] = check.expected;
        row["measured"] = check.measured;
        row["result"] = check.ok ? "ok" : "differs";
        report["checks"].append(row);
    }
    report["accepted-protocols"] = string_array(measurement.accepted_protocols);
    report["groups"] = string_array(measurement.key_exchange.groups);
    int dh_bits = measurement.key_exchange.dh_bits;
    report["dh-bits"] = dh_bits > 0 ? Json::Value(dh_bits) : Json::Value();
    report["differences"] = differences;
    return report;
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

}  // namespace

int run_probe(const Endpoint& endpoint, const std::string& service, bool as_json) {
    // A server that closes while the client writes must end a handshake, not the tool.
    std::signal(SIGPIPE, SIG_IGN);
    std::string error;
    std::optional<ServiceContext> level = read_service_context(service, error);
    if (!level) return fail(error + ".");

    EndpointSession session(endpoint);
    std::vector<Check> checks;
    Measurement measurement;
    check_versions(level->settings, session, checks, measurement);
    check_other_ciphers(level->settings, session, checks);
    check_key_exchange(level->key_exchange, session, checks, measurement);
    if (session.lost()) return fail(session.error() + ".");

    int differences = static_cast<int>(
        std::count_if(checks.begin(), checks.end(), [](const Check& check) { return !check.ok; }));
    std::string level_text = "the " + describe_level(level->effective_level) + " level of " + service;
    if (as_json) {
        print_json(probe_document(endpoint, *level, checks, measurement, differences));
    } else {
        std::cout << "probe of " << endpoint_text(endpoint) << " against " << level_text << '\n';
        print_table(checks);
    }
    if (differences != 0)
        return fail(endpoint_text(endpoint) + " differs from " + level_text + " in " +
                    std::to_string(differences) + (differences == 1 ? " check." : " checks."));
    if (!as_json) std::cout << endpoint_text(endpoint) << " matches " << level_text << '\n';
    return EXIT_OK;
}

}  // namespace tls_profile
