/*
 * Starts the tool as the child of a new pseudo-terminal and gathers what it prints until its side
 * closes or the time limit passes. The child is then reaped, after a kill if it was late, and its
 * exit status or signal is recorded only when it ended by itself in time.
 */
#include "support/terminal_runner.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

extern char** environ;

namespace tool {

Run run_on_terminal(int limit_seconds, const std::vector<std::string>& arguments) {
    Run result;
    if (!available()) return result;
    // Everything the child needs is made before the fork: after it, only exec.
    std::vector<std::string> words = {path()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // TERM and PATH get fixed values and their inherited entries are left out, so neither appears
    // twice. NO_COLOR is dropped because it could switch off the colours a test looks for.
    std::vector<std::string> environment = {"TERM=xterm", "PATH=/usr/bin:/bin"};
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "TERM=", 5) != 0 && std::strncmp(*entry, "PATH=", 5) != 0 &&
            std::strncmp(*entry, "NO_COLOR=", 9) != 0 &&
            std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0)
            environment.push_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    struct winsize size {};
    size.ws_col = 200;
    size.ws_row = 40;
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    if (pid < 0) return result;
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        // _exit runs no exit handlers and flushes no buffers, both of which the fork copied from
        // the test process.
        _exit(127);
    }
    // The terminal is read until the tool has closed it (EIO once no process holds its side).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    bool in_time = true;
    for (;;) {
        // Worked out anew each round, so the limit covers the whole run and not each wait for
        // output.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            in_time = false;
            break;
        }
        pollfd entry{terminal, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(got));
    }
    // Must precede waitpid, which has no time limit of its own.
    if (!in_time) kill(pid, SIGKILL);
    int wait_status = 0;
    // A killed tool keeps the default status and signal, so the SIGKILL sent here is not reported
    // as its own end.
    if (waitpid(pid, &wait_status, 0) == pid && in_time) {
        if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
        if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
    }
    close(terminal);
    return result;
}

}  // namespace tool
