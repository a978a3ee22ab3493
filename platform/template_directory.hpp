// The directory a template lies in, checked by the trust rule once and held open for the template
// and its partials.
#ifndef QELM_PLATFORM_TEMPLATE_DIRECTORY_HPP
#define QELM_PLATFORM_TEMPLATE_DIRECTORY_HPP

#include <sys/types.h>

#include <string>

#include "trusted_file.hpp"

namespace QELM {

// The template and every partial are read from it by name, so a directory swapped or a link
// planted on its path meanwhile cannot send a read elsewhere. Keeps the intersection of the modes
// of every file read.
class TemplateDirectory {
public:
    explicit TemplateDirectory(const std::string& path) : path_(path) {}

    // The file name in the directory, whole; false with errno set and, where the trust rule says
    // no, why filled in.
    bool read(const std::string& name, FinalLink links, std::string& text, TrustFailure& why);

    // A later rendering from the same held directory: the directory opened is looked at afresh by
    // the rule, as a walk looks at a held directory, and the modes intersect anew from mode (the
    // template's). False with why set when the directory no longer passes.
    bool restart(mode_t mode, TrustFailure& why);

    const std::string& path() const { return path_; }
    mode_t mode() const { return mode_; }

private:
    std::string path_;
    FileDescriptor fd_;
    bool opened_ = false;
    TrustFailure open_failure_;
    mode_t mode_ = 07777;
};

}  // namespace QELM

#endif
