// What check finds on this host for each joined service, from its files alone: whether the store
// and the descriptor agree, whether the rendered file is what rendering would write now, whether
// the reloader can run, and whether the level's DH file is the one the level asks for.
#ifndef TLS_PROFILE_HOST_CHECK_HPP
#define TLS_PROFILE_HOST_CHECK_HPP

#include <optional>
#include <string>
#include <vector>

#include <qelmtls/outcomes.hpp>

namespace tls_profile {

// One check of one service. status is the word of the table and of --json ("ok", "stale",
// "dangling", ...); message says what is wrong when ok is false (a sentence without its full
// stop that names the file), and is "" otherwise.
struct Finding {
    std::string status;
    bool ok = true;
    std::string message;
    std::string path;  // the file looked at; "" when there is none to look at
};

struct ServiceFindings {
    std::string service;
    int level = 0;  // effective
    Finding descriptor;
    std::vector<std::string> regen_changes;  // what regen would change in the store, in words
    Finding rendered;
    qelmtls::RenderOutcome render;  // rendering to memory, as render would
    Finding reloader;
    std::string reloader_target;  // what the reloader link points at, "" without a link
    Finding dh;
    int dh_bits = 0;           // of the DH file, 0 when it holds none
    int dh_expected_bits = 0;  // the level's, 0 for a level without DH parameters
};

// Every joined service in name order. nullopt with a sentence (without its full stop) in error
// when the data store cannot be loaded or a writer holds it past the writers' bound. Reads only.
std::optional<std::vector<ServiceFindings>> check_services(std::string& error);

}  // namespace tls_profile

#endif
