#include "support/tool_runner.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <csignal>
#include <chrono>
#include <regex>
#include <thread>

#include <qelmtls/paths.hpp>

#include "support/scratch_root.hpp"

extern char** environ;

namespace tool {
namespace {

#ifdef TLS_PROFILE_TOOL
const char TOOL_PATH[] = TLS_PROFILE_TOOL;
#else
const char TOOL_PATH[] = "";
#endif

// The log prefix carries the logging line's number, which moves with every edit of the library.
std::string without_line_numbers(const std::string& text) {
    static const std::regex log_prefix(R"(([A-Za-z_]+\.cpp):[0-9]+ )");
    return std::regex_replace(text, log_prefix, "$1 ");
}

}  // namespace

bool available() { return TOOL_PATH[0] != '\0'; }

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

Run run_bounded(const std::vector<std::string>& arguments, const std::string& standard_input,
                int limit_seconds) {
    // Beside the scratch root, not in it: tests compare the root's contents.
    const std::string base = std::string(qelmtls::PATH_PREFIX) + ".tool-";
    const std::string in_path = base + "stdin", out_path = base + "stdout", err_path = base + "stderr";
    scratch::write_file(in_path, standard_input);

    std::vector<std::string> words = {TOOL_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, TOOL_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);

    Run result;
    int wait_status = 0;
    if (spawned == 0 && wait_for_exit(pid, limit_seconds, wait_status) && WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    result.out = scratch::read_file(out_path);
    result.err = without_line_numbers(scratch::read_file(err_path));
    return result;
}

}  // namespace

Run run(const std::vector<std::string>& arguments, const std::string& standard_input) {
    return run_bounded(arguments, standard_input, 0);
}

Run run_within(int limit_seconds, const std::vector<std::string>& arguments) {
    return run_bounded(arguments, "", limit_seconds);
}

}  // namespace tool
