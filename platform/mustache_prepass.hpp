// The pass that makes kainjow render by the mustache standard, run over every template and partial
// before kainjow parses it.
#ifndef QELM_PLATFORM_MUSTACHE_PREPASS_HPP
#define QELM_PLATFORM_MUSTACHE_PREPASS_HPP

#include <functional>
#include <string>

namespace QELM::mustache {

// Sections and partial inclusions nest at most this deep, counted together: a template that
// includes itself fails here instead of overflowing the stack of the service that renders it.
constexpr int MAX_NESTING = 64;

// Follows every section tag of a prepared template; the rendering drops it from the output. A NUL
// never belongs in a configuration file.
constexpr char SECTION_MARK = '\0';

// Where a prepared template includes a partial: the partial's lines take indent, and the partial's
// own sections and partials nest below level.
struct PartialRef {
    std::string name;
    std::string indent;
    int level;
};

// The name a prepared template gives a partial inclusion in place of the one it was written with.
using PartialNamer = std::function<std::string(const PartialRef&)>;

// The template rewritten for kainjow, its sections and partials nesting below base, every partial
// renamed by name_partial; false with errno set when it cannot be (EINVAL for a syntax error or a
// partial name that is no plain file name, ELOOP for nesting deeper than MAX_NESTING).
// syntax_line: the 1-based line of a syntax error, else left alone.
bool prepare_template(const std::string& text, int base, const PartialNamer& name_partial,
                      std::string& prepared, int& syntax_line);

}  // namespace QELM::mustache

#endif
