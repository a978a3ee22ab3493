// What every fuzz target shares: a scratch root under the compiled-in prefix, rebuilt per input,
// files read and written whole, and the check that turns a broken promise into a finding.
#ifndef QELMTLS_FUZZ_ROOT_HPP
#define QELMTLS_FUZZ_ROOT_HPP

#include <map>
#include <string>

namespace fuzzroot {

// Empties the scratch root and creates the library's directories again, without a data store.
void reset();

void write_file(const std::string& path, const std::string& bytes);
// The file's bytes; "<missing>" when it cannot be read.
std::string read_file(const std::string& path);

// Every entry below the scratch root (hidden ones included): path -> kind and content.
using Tree = std::map<std::string, std::string>;
Tree take_tree();

// The directory of helper files (templates) that descriptors may name by a relative path; it is
// also the working directory of the target.
std::string work_dir();

// A promise that the input broke: printed, then abort() so that libFuzzer keeps the input.
void check(bool holds, const char* promise);

}  // namespace fuzzroot

#endif
