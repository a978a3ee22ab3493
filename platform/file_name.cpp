/*
 * Looks at the characters of the name alone, never at the disk, so the file may not exist.
 */
#include "file_name.hpp"

namespace QELM {

bool IsFileName(const std::string& name, DotNames dots) {
    if (name.empty() || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    return dots == DotNames::admit || (name != "." && name != "..");
}

}  // namespace QELM
