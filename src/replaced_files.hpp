// What a join's installs replace, kept so that a failed join can put every file back as it was.
#ifndef QELMTLS_REPLACED_FILES_HPP
#define QELMTLS_REPLACED_FILES_HPP

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace qelmtls {

class ReplacedFiles {
public:
    // Keeps the regular file (content and mode) or the symbolic link (target) at path, if there is
    // one; anything else, or nothing, is not kept. A path is kept once, as it was the first time.
    void keep(const std::string& path);
    // Puts back every kept file and link that is no longer there as it was kept; one that is, is
    // left alone. A failure is logged and the others are still restored.
    void restore() const;

private:
    struct Kept {
        std::string path;
        bool is_link;
        std::string content;  // file content or link target
        mode_t mode;          // permission bits of a file
    };
    bool kept(const std::string& path) const;
    std::vector<Kept> kept_;
    // The paths of kept_: a join of thousands of services asks for each path before keeping it.
    std::set<std::string> kept_paths_;
};

}  // namespace qelmtls

#endif
