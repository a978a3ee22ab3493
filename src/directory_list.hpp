// The entries of a directory the library works through: the services directory and the reloader
// directories.
#ifndef QELMTLS_DIRECTORY_LIST_HPP
#define QELMTLS_DIRECTORY_LIST_HPP

#include <optional>
#include <string>
#include <vector>

namespace qelmtls {

// The bare names of the directory's entries in ascending byte order: every entry but "." and ".."
// and the atomic writers' temporary files. Nothing (logged "Fail to list dir <directory>") when
// the directory cannot be listed.
std::optional<std::vector<std::string>> list_directory(const char* directory);

}  // namespace qelmtls

#endif
