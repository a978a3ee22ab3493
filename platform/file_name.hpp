// The one check that a name stands for a file of a given directory and nothing else.
#ifndef QELM_PLATFORM_FILE_NAME_HPP
#define QELM_PLATFORM_FILE_NAME_HPP

#include <string>

namespace QELM {

// Whether "." and ".." may stand as names: they name directories, so they are refused where the
// name is used bare, and harmless where a suffix always follows it (".." + ".conf" is a file).
enum class DotNames { admit, refuse };

// A name that can stand as one file-name component: not empty, no "/" and no NUL character (which
// would end the path early), and, with DotNames::refuse, neither "." nor "..".
bool IsFileName(const std::string& name, DotNames dots);

}  // namespace QELM

#endif
