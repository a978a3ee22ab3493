#include "key_exchange.hpp"

#include <algorithm>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace tls_profile {
namespace {

bool is_finite_field(const std::string& group) { return group.rfind("ffdhe", 0) == 0; }

// Before TLS 1.3 groups only serve ECDHE, so only ECDHE is offered.
ClientOffer groups_offer(int version, const std::vector<std::string>& groups) {
    ClientOffer offer = full_offer(version);
    offer.groups.clear();
    for (const std::string& group : groups)
        offer.groups += (offer.groups.empty() ? "" : ":") + group;
    if (version != TLS1_3_VERSION) offer.ciphers = "kECDHE:@SECLEVEL=0";
    // In TLS 1.3 the ServerHello names the group; before, only the server's key exchange does.
    offer.hello_is_enough = version == TLS1_3_VERSION;
    return offer;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The groups are offered together, the client's key share for the first; the one the server takes
// is dropped and the rest offered again until it refuses. That is one handshake per accepted group
// and one more, and a costly finite-field key share only for a group the server takes.
std::optional<std::vector<std::string>> accepted_groups(const Handshaker& handshaker, int version) {
    std::vector<std::string> offer;
    for (const std::string& group : candidate_groups())
        if (version == TLS1_3_VERSION || !is_finite_field(group)) offer.push_back(group);
    std::vector<std::string> accepted;
    while (!offer.empty()) {
        std::optional<Handshake> handshake = handshaker(groups_offer(version, offer));
        if (!handshake) return std::nullopt;
        auto chosen = std::find(offer.begin(), offer.end(), handshake->group);
        if (!handshake->completed || chosen == offer.end()) break;
        accepted.push_back(*chosen);
        offer.erase(chosen);
    }
    std::vector<std::string> in_order;
    for (const std::string& group : candidate_groups())
        if (contains(accepted, group)) in_order.push_back(group);
    return in_order;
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
    if (groups_version != 0) {
        std::optional<std::vector<std::string>> groups =
            accepted_groups(handshaker, groups_version);
        if (!groups) return std::nullopt;
        measured.groups = *groups;
    }
    if (dhe_version != 0) {
        std::optional<Handshake> handshake = handshaker(dhe_offer(dhe_version));
        if (!handshake) return std::nullopt;
        if (handshake->completed) {
            measured.dh_bits = handshake->dh_bits;
            measured.dh_parameters = handshake->dh_parameters;
        }
    }
    return measured;
}

namespace {

DhFile read_dh(const std::string& path, bool with_parameters) {
    DhFile file;
    std::string text;
    file.read = tls_profile::read_file(path, text);
    if (file.read.use != FileUse::usable) return file;
    std::unique_ptr<BIO, decltype(&BIO_free)> memory(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    EVP_PKEY* read = memory ? PEM_read_bio_Parameters(memory.get(), nullptr) : nullptr;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> parameters(read, &EVP_PKEY_free);
    ERR_clear_error();
    if (!parameters || !EVP_PKEY_is_a(parameters.get(), "DH")) return file;
    file.holds_dh = true;
    file.bits = EVP_PKEY_get_bits(parameters.get());
    if (with_parameters) file.parameters = dh_parameters_of(parameters.get());
    return file;
}

}  // namespace

DhFile read_dh_file(const std::string& path) { return read_dh(path, true); }

DhFile read_dh_file_size(const std::string& path) { return read_dh(path, false); }

}  // namespace tls_profile
