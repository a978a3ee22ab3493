#include "support/tool_runner.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include <qelmtls/paths.hpp>

#include "support/other_user.hpp"
#include "support/scratch_root.hpp"

extern char** environ;

namespace tool {
namespace {

// Reaps the child, or kills it once the limit has passed; 0 waits without a limit.
bool wait_for_exit(pid_t pid, int limit_seconds, int& wait_status) {
    if (limit_seconds == 0) return waitpid(pid, &wait_status, 0) == pid;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    while (std::chrono::steady_clock::now() < end) {
        pid_t done = waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) return true;
        if (done < 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &wait_status, 0);
    return false;
}

#ifdef TLS_PROFILE_TOOL
const char TOOL_PATH[] = TLS_PROFILE_TOOL;
const char LIBRARY_PATH[] = TLS_PROFILE_LIBRARY;
#else
const char TOOL_PATH[] = "";
const char LIBRARY_PATH[] = "";
#endif

// The log prefix carries the logging line's number, which moves with every edit of the library.
std::string without_line_numbers(const std::string& text) {
    static const std::regex log_prefix(R"(([A-Za-z_]+\.cpp):[0-9]+ )");
    return std::regex_replace(text, log_prefix, "$1 ");
}

}  // namespace

bool available() { return TOOL_PATH[0] != '\0'; }

const char* path() { return TOOL_PATH; }

namespace {

// Beside the scratch root, not in it: tests compare the root's contents.
std::string stream_path(const char* name) {
    return std::string(qelmtls::PATH_PREFIX) + ".tool-" + name;
}

bool copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    return in && out && chmod(to.c_str(), 0755) == 0;
}

// The tool and its library where nobody reaches them: a clone in a home directory of mode 0700
// keeps the build tree from every other user. Beside the scratch root, in the directory of its
// own that the tests' root has under /tmp; made once, as root. "" when they cannot be copied.
const std::string& tool_copy_directory() {
    static const std::string directory = [] {
        const std::string dir = std::string(qelmtls::PATH_PREFIX) + ".tool-for-others";
        mkdir(dir.c_str(), 0755);
        const std::string library = LIBRARY_PATH;
        const std::string library_name = library.substr(library.rfind('/') + 1);
        const bool copied = chmod(dir.c_str(), 0755) == 0 &&
                            copy_file(TOOL_PATH, dir + "/tls-profile") &&
                            copy_file(library, dir + "/" + library_name);
        return copied ? dir : std::string();
    }();
    return directory;
}

// Standard output and error to out_path and err_path; an empty path leaves the caller's own.
// tool: the program run, the one built here unless another user runs a copy, whose library is
// then in library_dir.
int spawn_with(const std::vector<std::string>& arguments, const std::string& in_path,
               const std::string& out_path, const std::string& err_path,
               const std::string& tool = TOOL_PATH, const std::string& library_dir = "") {
    std::vector<std::string> words = {tool};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    if (!out_path.empty())
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!err_path.empty())
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0) environment.push_back(*entry);
    if (!library_dir.empty()) environment.push_back("LD_LIBRARY_PATH=" + library_dir);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

int spawn(const std::vector<std::string>& arguments, const std::string& in_path,
          const std::string& out_path) {
    return spawn_with(arguments, in_path, out_path, stream_path("stderr"));
}

Run collect(int pid, const std::string& out_path, int limit_seconds = 0) {
    Run result;
    int wait_status = 0;
    if (pid > 0 && wait_for_exit(pid, limit_seconds, wait_status)) {
        if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
        if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
    }
    result.out = scratch::read_file(out_path);
    result.err = without_line_numbers(scratch::read_file(stream_path("stderr")));
    return result;
}

}  // namespace

Run run(const std::vector<std::string>& arguments, const std::string& standard_input) {
    return finish(start(arguments, standard_input));
}

Run run_with_files(const std::vector<std::string>& arguments, const std::string& input_path,
                   const std::string& output_path) {
    struct stat status {};
    bool regular = stat(output_path.c_str(), &status) != 0 || S_ISREG(status.st_mode);
    Run result = collect(spawn(arguments, input_path, output_path), regular ? output_path : "");
    return result;
}

int start(const std::vector<std::string>& arguments, const std::string& standard_input) {
    scratch::write_file(stream_path("stdin"), standard_input);
    return spawn(arguments, stream_path("stdin"), stream_path("stdout"));
}

Run finish(int pid) { return collect(pid, stream_path("stdout")); }

std::string logged(const char* source, const std::string& text) {
    return "tls-profile: " + std::string(source) + " " + text + "\n";
}

Run run_as_nobody(const std::vector<std::string>& arguments) {
    // Opened here, as root: nobody may not create files beside the scratch root.
    scratch::write_file(stream_path("stdin"), "");
    const std::string out_path = stream_path("stdout"), err_path = stream_path("stderr");
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Run result;
    const std::string copies = tool_copy_directory();
    if (out >= 0 && err >= 0 && !copies.empty()) {
        result.status = otheruser::run_as_nobody([&] {
            if (dup2(out, 1) < 0 || dup2(err, 2) < 0) return 254;
            const int pid =
                spawn_with(arguments, "/dev/null", "", "", copies + "/tls-profile", copies);
            int wait_status = 0;
            if (pid <= 0 || !wait_for_exit(pid, 60, wait_status) || !WIFEXITED(wait_status))
                return 253;
            return WEXITSTATUS(wait_status);
        });
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    result.out = scratch::read_file(out_path);
    result.err = without_line_numbers(scratch::read_file(err_path));
    return result;
}

Run run_within(int limit_seconds, const std::vector<std::string>& arguments) {
    return collect(start(arguments, ""), stream_path("stdout"), limit_seconds);
}

}  // namespace tool
