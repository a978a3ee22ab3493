/*
 * Prints in two passes: the first measures the columns, the second pads and writes the rows.
 */
#include "text_table.hpp"

#include <algorithm>
#include <iostream>

#include "verdict_colour.hpp"

namespace tls_profile {

void print_text_table(const std::vector<std::vector<std::string>>& rows, const char* passing) {
    if (rows.empty()) return;
    // The heading sets how many columns are aligned; cells beyond it are printed without padding.
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows)
        for (std::size_t column = 0; column < row.size() && column < widths.size(); ++column)
            widths[column] = std::max(widths[column], row[column].size());
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t column = 0; column < row.size(); ++column) {
            // The heading is known by its address, so a later row with the same words is still
            // coloured.
            const bool verdict = passing != nullptr && column + 1 == row.size() && &row != &rows.front();
            line += verdict ? coloured_verdict(row[column], row[column] == passing) : row[column];
            // Padding counts the bare word, not its escape sequences: width 9 and a word of 5 give
            // 9 - 5 + 2 = 6 spaces.
            if (column + 1 < row.size() && column < widths.size())
                line += std::string(widths[column] - row[column].size() + 2, ' ');
        }
        std::cout << line << '\n';
    }
}

}  // namespace tls_profile
