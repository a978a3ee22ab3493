// What a join's installs replace, kept so that a failed join can put every file back as it was.
#ifndef QELMTLS_REPLACED_FILES_HPP
#define QELMTLS_REPLACED_FILES_HPP

#include <string>
#include <vector>

namespace qelmtls {

class ReplacedFiles {
public:
    // Keeps the content of the regular file at path, if there is one.
    void keep_file(const std::string& path);
    // Keeps the target of the symbolic link at path, if there is one.
    void keep_link(const std::string& path);
    // Writes the kept files and links back; a failure is logged and the others still restored.
    void restore() const;

private:
    struct Kept {
        std::string path;
        bool is_link;
        std::string content;  // file content or link target
    };
    bool kept(const std::string& path) const;
    std::vector<Kept> kept_;
};

}  // namespace qelmtls

#endif
