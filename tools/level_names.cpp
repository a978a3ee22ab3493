#include "level_names.hpp"

namespace tls_profile {
namespace {

struct LevelWord {
    const char* name;
    const char* number;
    int level;
};

const LevelWord LEVEL_WORDS[] = {
    {"default", "0", 0},
    {"modern", "1", 1},
    {"intermediate", "2", 2},
    {"old", "3", 3},
};

}  // namespace

std::optional<int> parse_level(const std::string& text, bool allow_follow_default) {
    for (const LevelWord& word : LEVEL_WORDS) {
        if (text != word.name && text != word.number) continue;
        if (word.level == 0 && !allow_follow_default) return std::nullopt;
        return word.level;
    }
    return std::nullopt;
}

std::string level_name(int effective_level) {
    if (effective_level < 0) return "none";
    if (effective_level == 1) return "modern";
    if (effective_level == 3) return "old";
    return "intermediate";
}

std::string describe_level(int effective_level) {
    return level_name(effective_level) + " (" + std::to_string(effective_level) + ")";
}

}  // namespace tls_profile
