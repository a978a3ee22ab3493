// The word a user probably meant: the nearest of the known ones by edit distance, for "did you
// mean" in the tool's sentences (a config member, a service's name, a command).
#ifndef TLS_PROFILE_CLOSEST_WORD_HPP
#define TLS_PROFILE_CLOSEST_WORD_HPP

#include <string>
#include <vector>

namespace tls_profile {

// Edits (insert, delete, replace, swap two neighbours) that make a into b.
std::size_t edit_distance(const std::string& a, const std::string& b);

// The known word nearest to word, when it is near enough to be a typo of it (at most 2 edits,
// and fewer than half of word's letters); "" otherwise. The first of equally near ones.
std::string closest_word(const std::string& word, const std::vector<std::string>& known);

}  // namespace tls_profile

#endif
