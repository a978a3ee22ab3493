// Rows of words in aligned columns, the tool's tables (check, probe, levels).
#ifndef TLS_PROFILE_TEXT_TABLE_HPP
#define TLS_PROFILE_TEXT_TABLE_HPP

#include <string>
#include <vector>

namespace tls_profile {

// Prints rows (the first one the heading) on standard output, each column as wide as its widest
// word and two spaces from the next. With passing, the last column is a verdict, coloured on a
// terminal: passing as good, any other word as bad; the heading is never coloured.
void print_text_table(const std::vector<std::vector<std::string>>& rows,
                      const char* passing = nullptr);

}  // namespace tls_profile

#endif
