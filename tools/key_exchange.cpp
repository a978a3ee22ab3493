/*
 * Finds out which key exchange groups a server accepts, and its DHE size, by offering them through
 * a Handshaker and noting which handshakes complete. The version pickers choose where each of the
 * two measurements runs, with 0 meaning that it is skipped. DH parameters can also be read from a
 * PEM file, for which no handshake is needed.
 */
#include "key_exchange.hpp"

#include <sys/stat.h>

#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>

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

// Takes the last entry, which is the newest version only if the list is in ascending order.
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
        // Before TLS 1.3 group_offer allows only ECDHE, which a finite-field group cannot serve.
        if (groups_version != TLS1_3_VERSION && is_finite_field(group)) continue;
        std::optional<Handshake> handshake = handshaker(group_offer(groups_version, group));
        // A lost server discards the groups found so far, so that a partial list is not taken for
        // a full one.
        if (!handshake) return std::nullopt;
        if (handshake->completed) measured.groups.push_back(group);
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

// Sets bits only once the file has proved to hold DH parameters; on the earlier returns it keeps
// its value.
std::optional<DhParameters> read_dh_file(const std::string& path, int& bits) {
    // A FIFO or a device in its place would hold the probe.
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), &BIO_free);
    EVP_PKEY* read = file ? PEM_read_bio_Parameters(file.get(), nullptr) : nullptr;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> parameters(read, &EVP_PKEY_free);
    ERR_clear_error();
    if (!parameters || !EVP_PKEY_is_a(parameters.get(), "DH")) return std::nullopt;
    bits = EVP_PKEY_get_bits(parameters.get());
    return dh_parameters_of(parameters.get());
}

}  // namespace tls_profile
