// The templates a run of renderings has read, kept for the renderings after it: a host's services
// mostly share a few templates, and each is read and checked by the trust rule once per run
// instead of once per service.
#ifndef QELM_PLATFORM_LOADED_TEMPLATES_HPP
#define QELM_PLATFORM_LOADED_TEMPLATES_HPP

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "template_directory.hpp"

namespace QELM {

// A template as it was read: its text, its mode and its directory, held open for its partials,
// which every rendering reads afresh.
struct LoadedTemplate {
    explicit LoadedTemplate(const std::string& directory_path) : directory(directory_path) {}
    TemplateDirectory directory;
    std::string text;
    mode_t mode = 0;
};

// Keyed by the template path exactly as the renderings name it. Only templates read whole are
// kept, never a failure: a template that cannot be read is tried again, and says why again, for
// every service that names it. Not to be shared between threads.
class LoadedTemplates {
public:
    // The template kept under path, or nullptr.
    LoadedTemplate* find(const std::string& path);

    // Takes loaded to keep under path while the run stays within its bounds; otherwise leaves it
    // with the caller. The kept one, or nullptr.
    LoadedTemplate* keep(const std::string& path, std::unique_ptr<LoadedTemplate>& loaded);

    // Forgets the template under path: its directory no longer passes the rule.
    void drop(const std::string& path);

    // A host with many large templates costs at most this much memory and these descriptors:
    // past them, a template is read for each rendering as without a run.
    static constexpr std::size_t MAX_KEPT = 64;
    static constexpr std::size_t MAX_KEPT_BYTES = 16 << 20;

private:
    std::map<std::string, std::unique_ptr<LoadedTemplate>> kept_;
    std::size_t kept_bytes_ = 0;
};

}  // namespace QELM

#endif
