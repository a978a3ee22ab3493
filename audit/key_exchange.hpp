// What a server accepts for the key exchange, measured by handshakes: OpenSSL 3 lets a program
// read neither a context's group list nor its DH parameters back.
#ifndef TLS_PROFILE_KEY_EXCHANGE_HPP
#define TLS_PROFILE_KEY_EXCHANGE_HPP

#include <optional>
#include <string>
#include <vector>

#include "context_settings.hpp"
#include "file_checks.hpp"
#include "handshake.hpp"

namespace tls_profile {

struct KeyExchange {
    int groups_version = 0;            // the version the groups were measured at; 0: none usable
    std::vector<std::string> groups;   // of candidate_groups(), in that order
    int dhe_version = 0;               // the version DHE was tried at; 0: none up to TLS 1.2
    int dh_bits = 0;                   // 0: no DHE handshake completed
    DhParameters dh_parameters;        // the group of that handshake
};

// A PEM parameter file, read as the library reads a level's DH file.
struct DhFile {
    FileCheck read;          // whether it could be read
    bool holds_dh = false;   // it was read and holds a DH group
    int bits = 0;            // the group's size, 0 without one
    DhParameters parameters;
};

DhFile read_dh_file(const std::string& path);
// The same without the group's numbers (parameters stays empty): what a check of its size needs.
DhFile read_dh_file_size(const std::string& path);

// The highest version of versions (oldest first) for each measurement.
int groups_version(const std::vector<int>& versions);
int dhe_version(const std::vector<int>& versions);

// Measures at the versions given; nullopt when the server could not be reached.
std::optional<KeyExchange> measure_key_exchange(const Handshaker& handshaker, int groups_version,
                                                int dhe_version);

}  // namespace tls_profile

#endif
