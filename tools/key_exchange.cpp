#include "key_exchange.hpp"

namespace tls_profile {
namespace {

bool is_finite_field(const std::string& group) { return group.rfind("ffdhe", 0) == 0; }

// One group offered alone; before TLS 1.3 groups only serve ECDHE, so only ECDHE is offered.
ClientOffer group_offer(int version, const std::string& group) {
    ClientOffer offer = full_offer(version);
    offer.groups = group;
    if (version != TLS1_3_VERSION) offer.ciphers = "kECDHE:@SECLEVEL=0";
    return offer;
}

ClientOffer dhe_offer(int version) {
    ClientOffer offer = full_offer(version);
    offer.ciphers = "kDHE:@SECLEVEL=0";
    return offer;
}

}  // namespace

int groups_version(const std::vector<int>& versions) {
    return versions.empty() ? 0 : versions.back();
}

int dhe_version(const std::vector<int>& versions) {
    int found = 0;
    for (int version : versions)
        if (version <= TLS1_2_VERSION) found = version;
    return found;
}

std::optional<KeyExchange> measure_key_exchange(const Handshaker& handshaker, int groups_version,
                                                int dhe_version) {
    KeyExchange measured;
    measured.groups_version = groups_version;
    measured.dhe_version = dhe_version;
    for (const std::string& group : groups_version != 0 ? candidate_groups()
                                                         : std::vector<std::string>()) {
        if (groups_version != TLS1_3_VERSION && is_finite_field(group)) continue;
        std::optional<Handshake> handshake = handshaker(group_offer(groups_version, group));
        if (!handshake) return std::nullopt;
        if (handshake->completed) measured.groups.push_back(group);
    }
    if (dhe_version != 0) {
        std::optional<Handshake> handshake = handshaker(dhe_offer(dhe_version));
        if (!handshake) return std::nullopt;
        measured.dh_bits = handshake->completed ? handshake->dh_bits : 0;
    }
    return measured;
}

}  // namespace tls_profile
