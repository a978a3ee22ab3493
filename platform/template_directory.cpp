/*
 * Reads files by name from one directory, opened at the first read and held for later ones. A
 * failed open is remembered, so further reads report it without trying again. Successful reads
 * narrow mode_ to the bits shared by the files read, until restart rechecks the held directory and
 * sets a new mode.
 */
#include "template_directory.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "atomic_file.hpp"
#include "mustache_render.hpp"

namespace QELM {

bool TemplateDirectory::read(const std::string& name, FinalLink links, std::string& text,
                             TrustFailure& why) {
    if (!opened_) {
        fd_ = OpenTrustedDirectory(path_, open_failure_);
        opened_ = true;
    }
    if (!fd_.valid()) {
        why = open_failure_;
        errno = why.error;
        return false;
    }
    mode_t mode = 0;
    FileDescriptor file = OpenTrustedRegular(fd_.get(), path_, name, links, mode, why);
    if (!file.valid()) return false;
    // Refused before it is read: a file over the cap costs neither the read nor its memory.
    struct stat st {};
    if (fstat(file.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) > MAX_TEMPLATE_SIZE) {
        errno = EFBIG;
        return false;
    }
    if (!ReadOpenedText(file.release(), text)) return false;
    // From 0644, a file with mode 0600 leaves 0600.
    mode_ &= mode;
    return true;
}

bool TemplateDirectory::restart(mode_t mode, TrustFailure& why) {
    if (!fd_.valid() || !CheckHeldDirectory(fd_.get(), path_, why)) return false;
    mode_ = mode;
    return true;
}

}  // namespace QELM
