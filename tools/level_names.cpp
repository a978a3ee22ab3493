/*
 * Translates levels between numbers and words in both directions. Parsing and the help texts walk
 * the library's policy table, so a row added there is accepted and listed without a change here.
 * The level that follows the default is handled apart from the table, and callers decide whether
 * it is allowed.
 */
#include "level_names.hpp"

#include <vector>

#include <qelmtls/levels.hpp>

namespace tls_profile {
namespace {

// A service's own level that makes it follow the default level.
const char FOLLOW_DEFAULT_NAME[] = "default";
constexpr int FOLLOW_DEFAULT = 0;

// The words joined by ", ", the last one by last_separator.
std::string listed(const std::vector<std::string>& words, const char* last_separator) {
    std::string text;
    // With " or " as the last separator, three words a, b, c give "a, b or c"; a single word gets
    // no separator.
    for (size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? last_separator : ", ") + words[i];
    return text;
}

std::vector<std::string> level_words(bool names) {
    std::vector<std::string> words;
    for (const qelmtls::LevelPolicy& row : qelmtls::level_policies())
        words.push_back(names ? row.name : std::to_string(row.level));
    return words;
}

}  // namespace

std::optional<int> parse_level(const std::string& given, bool allow_follow_default) {
    // Level names are words, not identifiers: MODERN and Modern are modern.
    std::string text = given;
    // Folds ASCII letters only, independent of the locale. Names in the table must be lower case
    // to match.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Numbers are compared as text, so "01" or "+1" is not a level.
    if (text == FOLLOW_DEFAULT_NAME || text == std::to_string(FOLLOW_DEFAULT)) {
        if (!allow_follow_default) return std::nullopt;
        return FOLLOW_DEFAULT;
    }
    for (const qelmtls::LevelPolicy& row : qelmtls::level_policies())
        if (text == row.name || text == std::to_string(row.level)) return row.level;
    return std::nullopt;
}

// Names come first, then numbers, both in table order.
std::string level_choices(bool allow_follow_default) {
    std::vector<std::string> words = level_words(true);
    for (const std::string& number : level_words(false)) words.push_back(number);
    if (allow_follow_default) words.push_back(FOLLOW_DEFAULT_NAME);
    return listed(words, " or ");
}

std::string level_summary() {
    return listed(level_words(true), ", ") + " or their numbers " + listed(level_words(false), ", ") +
           "; for a service also " + FOLLOW_DEFAULT_NAME + " (" + std::to_string(FOLLOW_DEFAULT) +
           ")";
}

// Asks the library for the policy instead of searching for an equal number, so a level without its
// own row can still get a name.
std::string level_name(int effective_level) {
    const qelmtls::LevelPolicy* row = qelmtls::policy_for(effective_level);
    return row ? row->name : "none";
}

std::string describe_level(int effective_level) {
    return level_name(effective_level) + " (" + std::to_string(effective_level) + ")";
}

// The document must be an object or null. Key "level" with level 1 sets "level" to 1 and
// "level-name" to its word, replacing earlier values.
void add_level_members(Json::Value& document, const std::string& key, int level) {
    document[key] = level;
    document[key + "-name"] = level_name(level);
}

}  // namespace tls_profile
