#include "endpoint_probe.hpp"

#include <algorithm>

#include "side_by_side.hpp"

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

// Offers every suite of the version, then again without the one the server chose, until the
// server refuses: one handshake per accepted suite and one more.
CipherAudit enumerate_ciphers(int version, const Handshaker& shake) {
    CipherAudit audit;
    audit.version = version;
    std::vector<std::string> offer = offerable_ciphers(version);
    while (!offer.empty()) {
        ClientOffer suites = cipher_offer(version, offer);
        // Below TLS 1.3 the suite tells the certificate's key too; in TLS 1.3 only the
        // certificate does, and the report takes the keys from these handshakes.
        suites.hello_is_enough = version < TLS1_3_VERSION;
        Handshake handshake = shake(suites).value_or(Handshake{});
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

void check_key_exchange(const ServiceContext& level, const Measurement& measurement,
                        std::vector<Check>& checks) {
    const KeyExchange& expected = level.key_exchange;
    const KeyExchange& measured = measurement.key_exchange;
    if (expected.groups_version != 0)
        checks.push_back({"groups (" + protocol_name(expected.groups_version) + ")",
                          group_list(expected.groups), group_list(measured.groups),
                          expected.groups == measured.groups});
    if (expected.dhe_version != 0)
        checks.push_back(dhe_check(level, measurement.certificate_types, measured));
}

// The checks on what every chain measured.
std::vector<Check> compare(const ServiceContext& level, Measurement& measurement) {
    compare_ciphers(level.settings, measurement);
    std::vector<Check> checks;
    check_versions(level.settings, measurement, checks);
    check_level_ciphers(measurement, checks);
    check_other_ciphers(level.settings, measurement, checks);
    check_key_exchange(level, measurement, checks);
    return checks;
}

bool is_version_chain(std::size_t chain) { return chain < protocol_versions().size(); }

// One handshake per suite the level accepts at a version and one refused; one per group and one
// refused; one for DHE. The first chain also makes the opening handshake.
int chain_guess(const ServiceContext& level, std::size_t chain) {
    if (is_version_chain(chain))
        return static_cast<int>(ciphers_at(level.settings, protocol_versions()[chain].version).size()) +
               1 + (chain == 0 ? 1 : 0);
    if (chain == protocol_versions().size())
        return level.key_exchange.groups_version == 0
                   ? 0
                   : static_cast<int>(level.key_exchange.groups.size()) + 1;
    return level.key_exchange.dhe_version == 0 ? 0 : 1;
}

}  // namespace

int expected_handshakes(const ServiceContext& level) {
    int expected = 0;
    for (std::size_t chain = 0; chain < protocol_versions().size() + 2; ++chain)
        expected += chain_guess(level, chain);
    return expected;
}

int ProbeFindings::differences() const {
    return static_cast<int>(
        std::count_if(checks.begin(), checks.end(), [](const Check& check) { return !check.ok; }));
}


ProbeRun::ProbeRun(const Endpoint& endpoint, const ServiceContext& level)
    : endpoint_(endpoint), level_(level), chains_(protocol_versions().size() + 2),
      counts_(chains_.size()) {
    for (std::size_t chain = 0; chain < counts_.size(); ++chain)
        counts_[chain].guess = chain_guess(level, chain);
}

// A chain under way takes at least one more handshake; once the endpoint is lost, none does.
HandshakeCount ProbeRun::count_locked() const {
    HandshakeCount count;
    count.exact = true;
    for (const ChainCount& chain : counts_) {
        count.made += chain.made;
        if (chain.ended || lost_) {
            count.expected += chain.made;
        } else {
            count.expected += std::max(chain.made + 1, chain.guess);
            count.exact = false;
        }
    }
    return count;
}

HandshakeCount ProbeRun::count() const {
    std::lock_guard<std::mutex> lock(counting_);
    return count_locked();
}

// The observer is called under the lock: one call at a time, counts that only grow.
void ProbeRun::tally(std::size_t chain, bool ended) {
    std::lock_guard<std::mutex> lock(counting_);
    if (ended)
        counts_[chain].ended = true;
    else
        ++counts_[chain].made;
    if (observer_) observer_(count_locked());
}

std::optional<Handshake> ProbeRun::shake(Chain& chain, const Handshaker& handshaker,
                                         const ProbeFailure& handshaker_error,
                                         const ClientOffer& offer) {
    wait_until_opened();
    const auto index = static_cast<std::size_t>(&chain - &chains_.front());
    return attempt(chain, index, handshaker, handshaker_error, offer, false);
}

// counted_in: the chain whose count the handshake adds to.
std::optional<Handshake> ProbeRun::attempt(Chain& chain, std::size_t counted_in,
                                           const Handshaker& handshaker,
                                           const ProbeFailure& handshaker_error,
                                           const ClientOffer& offer, bool opening) {
    if (lost_) return std::nullopt;
    ++chain.handshakes;
    std::optional<Handshake> handshake = handshaker(offer);
    // A server that answered the opening and lets a later hello go unanswered does not serve
    // that offer (coturn reads a hello of a version it has no context for and forgets the
    // connection): a refusal, as a real client of that version sees it. Silence to the opening
    // is an endpoint that does not answer.
    if (handshake && handshake->unanswered && !opening) handshake = Handshake{};
    const bool lost = !handshake || handshake->unanswered;
    if (lost) {
        chain.lost = true;
        chain.error = handshaker_error;
        lost_ = true;
    }
    tally(counted_in, false);
    if (lost) return std::nullopt;
    chain.tls_answer = chain.tls_answer || handshake->tls_answer;
    const std::string& type = handshake->certificate_type;
    if (!type.empty() && !contains(chain.certificate_types, type))
        chain.certificate_types.push_back(type);
    return handshake;
}

// The opening handshake goes alone and offers every version, as a real client's first hello
// does, so that a server which ignores a hello of a version it does not serve is still reached.
// An endpoint that cannot be reached, does not answer or does not speak TLS ends the probe there,
// with the words a probe without overlap would find, and a server that serves one connection at
// a time is not met with several that all time out behind the first. What the opening negotiated
// is not measured: each chain makes its own offers, so that the report is the same however the
// server answers a hello of several versions.
void ProbeRun::open_probe(Chain& chain, const Handshaker& handshaker,
                          const ProbeFailure& handshaker_error) {
    Chain opening;
    attempt(opening, 0, handshaker, handshaker_error, opening_offer(), true);
    chain.handshakes += opening.handshakes;
    if (opening.lost) {
        chain.lost = true;
        chain.error = opening.error;
    }
    // Only now: a chain let through must already see that the endpoint was lost.
    open();
}

void ProbeRun::wait_until_opened() {
    std::unique_lock<std::mutex> lock(gate_);
    opened_.wait(lock, [this] { return open_; });
}

void ProbeRun::open() {
    std::lock_guard<std::mutex> lock(gate_);
    if (open_) return;
    open_ = true;
    opened_.notify_all();
}

void ProbeRun::run_chain(std::size_t index, const Handshaker& handshaker,
                         const ProbeFailure& handshaker_error) {
    Chain& chain = chains_.at(index);
    const Handshaker counted = [&](const ClientOffer& offer) {
        return shake(chain, handshaker, handshaker_error, offer);
    };
    if (index == 0) open_probe(chain, handshaker, handshaker_error);
    if (is_version_chain(index)) {
        chain.ciphers = enumerate_ciphers(protocol_versions()[index].version, counted);
        if (chain.tls_answer) version_answered_ = true;
        ++versions_done_;
        tally(index, true);
        return;
    }
    // An endpoint that gave no TLS answer to any version is not asked about its key exchange;
    // a chain that starts before the versions' chains are all done cannot know, and is asked.
    if (!(versions_done_ == protocol_versions().size() && !version_answered_)) {
        const KeyExchange& like = level_.key_exchange;
        const bool groups = index == protocol_versions().size();
        chain.key_exchange = measure_key_exchange(counted, groups ? like.groups_version : 0,
                                                  groups ? 0 : like.dhe_version)
                                 .value_or(KeyExchange{});
    }
    tally(index, true);
}

ProbeFindings ProbeRun::finish() {
    ProbeFindings findings;
    Measurement& measurement = findings.measurement;
    bool tls_answer = false;
    for (std::size_t index = 0; index < chains_.size(); ++index) {
        const Chain& chain = chains_[index];
        findings.handshakes += chain.handshakes;
        // The chain that lost the endpoint first in the order a probe without overlap runs them.
        if (chain.lost && findings.error.empty()) findings.error = chain.error;
        if (!is_version_chain(index)) continue;
        measurement.ciphers.push_back(chain.ciphers);
        tls_answer = tls_answer || chain.tls_answer;
        for (const std::string& type : chain.certificate_types)
            if (!contains(measurement.certificate_types, type))
                measurement.certificate_types.push_back(type);
    }
    // An endpoint that closes or resets every connection before it says anything is no TLS
    // server that refuses an offer.
    if (findings.error.empty() && !tls_answer)
        findings.error = probe_failure(FailureKind::no_tls_answer, endpoint_);
    if (!findings.error.empty()) return findings;
    const Chain& groups = chains_[protocol_versions().size()];
    const Chain& dhe = chains_[protocol_versions().size() + 1];
    measurement.key_exchange = groups.key_exchange;
    measurement.key_exchange.groups_version = level_.key_exchange.groups_version;
    measurement.key_exchange.dhe_version = level_.key_exchange.dhe_version;
    measurement.key_exchange.dh_bits = dhe.key_exchange.dh_bits;
    measurement.key_exchange.dh_parameters = dhe.key_exchange.dh_parameters;
    findings.checks = compare(level_, measurement);
    return findings;
}

ProbeFindings probe_through(const Handshaker& handshaker, const Endpoint& endpoint,
                            const ProbeFailure& handshaker_error, const ServiceContext& level,
                            const ProbeObserver& observer) {
    ProbeRun run(endpoint, level);
    run.observe(observer);
    for (std::size_t chain = 0; chain < run.chains(); ++chain)
        run.run_chain(chain, handshaker, handshaker_error);
    return run.finish();
}

ProbeFindings probe_endpoint(const ProbeTarget& target, const ServiceContext& level, int overlap,
                             const ProbeObserver& observer) {
    ProbeFindings findings;
    std::optional<Addresses> addresses = resolve_within(target.endpoint, target.limits, findings.error);
    if (!addresses) {
        // The lookup is the first handshake's first step.
        findings.handshakes = 1;
        if (observer) observer(HandshakeCount{1, 1, true});
        return findings;
    }
    ProbeRun run(target.endpoint, level);
    run.observe(observer);
    run_side_by_side(run.chains(), overlap, [&](std::size_t chain) {
        ProbeFailure error;
        run.run_chain(chain, tcp_handshaker(target, *addresses, &error), error);
    });
    return run.finish();
}

}  // namespace tls_profile
