/*
 * Bounds the kept templates by their count and by a running total of their text bytes.
 */
#include "loaded_templates.hpp"

namespace QELM {

LoadedTemplate* LoadedTemplates::find(const std::string& path) {
    const auto found = kept_.find(path);
    return found == kept_.end() ? nullptr : found->second.get();
}

LoadedTemplate* LoadedTemplates::keep(const std::string& path,
                                      std::unique_ptr<LoadedTemplate>& loaded) {
    // The total stays within MAX_KEPT_BYTES, so this subtraction cannot wrap.
    if (!loaded || kept_.size() >= MAX_KEPT || kept_.count(path) != 0 ||
        loaded->text.size() > MAX_KEPT_BYTES - kept_bytes_)
        return nullptr;
    kept_bytes_ += loaded->text.size();
    return kept_.emplace(path, std::move(loaded)).first->second.get();
}

void LoadedTemplates::drop(const std::string& path) {
    const auto found = kept_.find(path);
    if (found == kept_.end()) return;
    // Must come before the erase, which frees the text; its size must still be what keep added.
    kept_bytes_ -= found->second->text.size();
    kept_.erase(found);
}

}  // namespace QELM
