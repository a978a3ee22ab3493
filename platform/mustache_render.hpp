// Rendering mustache templates into configuration files.
#ifndef QELM_PLATFORM_MUSTACHE_RENDER_HPP
#define QELM_PLATFORM_MUSTACHE_RENDER_HPP

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "trusted_file.hpp"

namespace QELM {

// The largest template, and the largest partial, rendered: 4 MiB, some two thousand times the
// largest server template we ship, and a bound on the memory and time one rendering may take
// while the rendering holds the store's lock. Larger ones fail before they are parsed.
constexpr std::size_t MAX_TEMPLATE_SIZE = 4 << 20;
// The bytes of partials read for one rendering, all together: each partial counts once for every
// indentation and nesting level it is included at, with the indentation its lines take.
constexpr std::size_t MAX_PARTIALS_SIZE = 8 << 20;

// Renders the template file against the context stack (the last element is the top layer, looked
// up first) and replaces output_path atomically with the result, readable by no more users than
// any file read for it (the intersection of the modes of the template and every partial, less
// execute and write bits for anyone but the owner: at most 0644).
// The template's directory is checked by the trust rule (trusted_file.hpp) and opened once;
// the template and its partials ({{>name}}) are read from that descriptor by name, each checked
// by the rule too. A template may be a link (followed and checked as the rule says); a partial
// that is a symbolic link is refused. Only regular files are opened for reading. No HTML escaping.
// False on any failure (unreadable template or partial, syntax error, partials nested too deep,
// rendering over budget, failed write); the previous output then stays.
// errno tells why: from the failing read or write, EPERM for a template or partial that the trust
// rule refuses, EINVAL for a syntax error or a partial name
// that is not a plain file name (empty, ".", "..", holding "/"), ELOOP for a partial that is a
// symbolic link and for sections and partials nested more than 64 deep, E2BIG for more than
// 100,000 partial inclusions in one rendering, EFBIG for an output over 16 MiB (the text of
// every partial inclusion counts towards it as it is included), for a template or partial over
// MAX_TEMPLATE_SIZE and for partials over MAX_PARTIALS_SIZE in all. A partial file that does not
// exist renders as nothing. NUL bytes, from the template or the values, never reach the output.
// Never throws.
bool RenderMustacheToFile(const std::string& template_path, std::vector<Json::Value>& context,
                          const std::string& output_path);

// Why a rendering failed, for callers that tell a user more than false.
struct RenderFailure {
    enum class Stage {
        none,
        read,    // the template or a partial could not be read: file, error
        syntax,  // the template or a partial does not parse: file, line (0 when unknown)
        limit,   // nesting or a size over the bounds above: error, and the template or partial
                 // over its size bound in file
        write,   // the output could not be written: error
        untrusted,  // the trust rule refuses the template or a partial: file, error EPERM, and
                    // trust, which names the file or directory that breaks the rule and why
    };
    RenderFailure() = default;
    RenderFailure(Stage stage_, int error_, std::string file_, int line_)
        : stage(stage_), error(error_), file(std::move(file_)), line(line_) {}

    Stage stage = Stage::none;
    int error = 0;
    std::string file;
    int line = 0;
    TrustFailure trust;
};

// RenderMustacheToFile, saying in failure why it failed.
bool RenderMustacheToFile(const std::string& template_path, std::vector<Json::Value>& context,
                          const std::string& output_path, RenderFailure& failure);

// Renders the template file into output, writing nothing; output is replaced only on success.
bool RenderMustacheFileToText(const std::string& template_path,
                              const std::vector<Json::Value>& context, std::string& output,
                              RenderFailure& failure);

class LoadedTemplates;

// The same for one rendering of a run (loaded_templates.hpp): a template that templates keeps is
// not read again, its directory only looked at afresh by the trust rule, and one read whole is
// kept there for the renderings after it. Without templates (nullptr), as above.
bool RenderMustacheFileToText(const std::string& template_path,
                              const std::vector<Json::Value>& context, std::string& output,
                              RenderFailure& failure, LoadedTemplates* templates);

// The same rendering from template text to a string; partials are read from partial_dir, checked
// and opened as the template's directory is above. output
// is replaced only on success.
bool RenderMustacheText(const std::string& template_text, const std::vector<Json::Value>& context,
                        const std::string& partial_dir, std::string& output);

}  // namespace QELM

#endif
