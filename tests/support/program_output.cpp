/*
 * Sends a child's two output streams to unnamed temporary files rather than pipes, so a program
 * that prints a lot cannot stall on a full pipe. Both files are read back only after the bounded
 * run has returned.
 */
#include "support/program_output.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "process_runner.hpp"

namespace program {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string contents(std::FILE* file) {
    std::string text;
    // A child writing through an inherited descriptor shares this offset and leaves it behind its
    // output; without the rewind the read would start at the end.
    if (std::fseek(file, 0, SEEK_SET) != 0) return text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    return text;
}

}  // namespace

Output run(const std::string& path, const std::vector<std::string>& arguments, long limit_ms) {
    Output output;
    const File out(std::tmpfile());
    const File err(std::tmpfile());
    if (!out || !err) return output;
    std::vector<const char*> args;
    for (const std::string& argument : arguments) args.push_back(argument.c_str());
    args.push_back(nullptr);

    BoundedRun bounded;
    bounded.timeout_ms = limit_ms;
    bounded.kill_grace_ms = 1000;
    bounded.output_fd = fileno(out.get());
    bounded.error_fd = fileno(err.get());
    bounded.args = args.data();
    const ProgramEnd end = RunProgramBounded(path.c_str(), bounded);
    // Any other end keeps status at -1, yet what was printed until then is still collected below.
    if (end.kind == ProgramEnd::Kind::exited) output.status = end.exit_status;
    output.out = contents(out.get());
    output.err = contents(err.get());
    return output;
}

}  // namespace program
