/*
 * Builds one JSON document that describes the levels and prints it as JSON or as a text table
 * drawn from that same document, so both forms carry the same values. run_levels walks the
 * library's policy rows and has level_document turn each into an object; level_document in turn
 * calls level_protocols, which obtains a server context for the level and reads the versions from
 * it instead of from a list kept here. guideline_note supplies the closing sentence of the table.
 */
#include "levels_command.hpp"

#include <iostream>
#include <memory>

#include <json/value.h>

#include <qelmtls/qelmtls.hpp>

#include "text_table.hpp"
#include "console.hpp"
#include "context_settings.hpp"
#include "json_text.hpp"
#include "level_names.hpp"

namespace tls_profile {

// The lists of src/level_lists.inc are this version's; when they follow a later one, this says so.
const char GUIDELINE[] = "version 4.0 of Mozilla's Server Side TLS guidelines";
namespace {
// The bare number for the JSON member. GUIDELINE carries the same number inside its phrase, so the
// two have to change together.
const char GUIDELINE_VERSION[] = "4.0";
// A data store made by the library starts at this level.
constexpr int NEW_STORE_DEFAULT = qelmtls::TLS_PROFILE_INTERMEDIATE;

// Lets unique_ptr give a context back through the library's own release call, on the normal return
// of level_protocols and when reading the settings throws.
struct ReleaseContext {
    void operator()(SSL_CTX* ctx) const { qelmtls::APIProvider().release_context(ctx); }
};

// The protocol versions the library's context for the level accepts, read from a real one.
Json::Value level_protocols(int level) {
    Json::Value protocols(Json::arrayValue);
    std::unique_ptr<SSL_CTX, ReleaseContext> ctx(qelmtls::APIProvider().acquire_level_context(level));
    // A level whose context cannot be acquired gets an empty array, not an error: the other levels
    // are still listed, and joined shows this one as "none".
    if (!ctx) return protocols;
    for (int version : usable_versions(read_context_settings(ctx.get())))
        protocols.append(protocol_name(version));
    return protocols;
}

Json::Value level_document(const qelmtls::LevelPolicy& row) {
    Json::Value document(Json::objectValue);
    add_level_members(document, "level", row.level);
    document["protocols"] = level_protocols(row.level);
    document["security-level"] = row.security_level;
    const int dh_bits = qelmtls::dh_bits_for(row);
    // A size of zero or less becomes JSON null. run_levels relies on that: its isInt test is what
    // picks between "N bits, file" and "none".
    document["dh-bits"] = dh_bits > 0 ? Json::Value(dh_bits) : Json::Value();
    document["dh-file"] = row.dh_file != nullptr
                              ? Json::Value(std::string(qelmtls::DHPARAM_DIR) + row.dh_file)
                              : Json::Value();
    return document;
}

std::string joined(const Json::Value& words) {
    std::string text;
    // The separator goes in front of each word except the first, so "a" and "b" give "a, b" with
    // nothing to trim.
    for (const Json::Value& word : words) text += (text.empty() ? "" : ", ") + word.asString();
    return text.empty() ? std::string("none") : text;
}


}  // namespace

std::string guideline_note() {
    return std::string("The levels' protocol, cipher and group lists are those of ") + GUIDELINE +
           ", whose intermediate level keeps TLS 1.0 and TLS 1.1; the current guidelines no "
           "longer do (their intermediate starts at TLS 1.2). intermediate is the default level "
           "of a new data store.";
}

int run_levels(bool as_json) {
    Json::Value document(Json::objectValue);
    document["guideline"] = "Mozilla Server Side TLS";
    document["guideline-version"] = GUIDELINE_VERSION;
    add_level_members(document, "new-store-default-level", NEW_STORE_DEFAULT);
    document["levels"] = Json::Value(Json::arrayValue);
    for (const qelmtls::LevelPolicy& row : qelmtls::level_policies())
        document["levels"].append(level_document(row));
    if (as_json) {
        print_json(document);
        return EXIT_OK;
    }
    // Quiet drops the table but not the JSON document, which has been printed and returned by now.
    if (quiet_output()) return EXIT_OK;
    std::vector<std::vector<std::string>> rows = {{"LEVEL", "PROTOCOLS", "SECURITY LEVEL", "DH GROUP"}};
    for (const Json::Value& level : document["levels"]) {
        const Json::Value& bits = level["dh-bits"];
        rows.push_back({describe_level(level["level"].asInt()), joined(level["protocols"]),
                        std::to_string(level["security-level"].asInt()),
                        bits.isInt() ? std::to_string(bits.asInt()) + " bits, " +
                                           level["dh-file"].asString()
                                     : std::string("none")});
    }
    print_text_table(rows);
    std::cout << '\n' << guideline_note() << '\n';
    return EXIT_OK;
}

}  // namespace tls_profile
