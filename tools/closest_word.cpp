/*
 * Finds the known word a typo was probably meant as, by measuring its edit distance to each
 * candidate in a table of which three rows are kept.
 */
#include "closest_word.hpp"

#include <algorithm>

namespace tls_profile {

std::size_t edit_distance(const std::string& a, const std::string& b) {
    // Three rows of the optimal string alignment table: two back for a swap.
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t replace = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({previous[j] + 1, row[j - 1] + 1, replace});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        // The two swaps move the finished row into previous and the old previous into before; row
        // gets a stale one, overwritten next.
        before.swap(previous);
        previous.swap(row);
    }
    return previous[b.size()];
}

std::string closest_word(const std::string& word, const std::vector<std::string>& known) {
    std::string best;
    std::size_t best_distance = 3;
    for (const std::string& candidate : known) {
        const std::size_t distance = edit_distance(word, candidate);
        // Five letters allow two edits (4 < 5), four only one, and one letter only an exact match.
        if (distance < best_distance && distance * 2 < std::max<std::size_t>(word.size(), 2)) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace tls_profile
