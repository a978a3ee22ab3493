/*
 * Runs a call in a forked child and carries its result and log back to the parent as text over a
 * pipe. The child prepares itself, runs the call, writes one report and exits; the parent reads to
 * the end, reaps the child and only then parses. Whatever breaks on the way, from the pipe to the
 * exit status, gives a default Outcome with finished still false.
 */
#include "support/limited_child.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <string>

namespace limited {
namespace {

// A single write may take only part of the text, so this goes on from where it stopped; an error
// ends it silently.
void write_all(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        if (n <= 0) return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

// Returns at end of file, which comes only once every write end of the pipe is closed.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// One record per line: result first, then priority, line number, source and text, tab-separated.
std::string report(int result) {
    std::string text = std::to_string(result) + "\n";
    for (const testlog::Line& line : testlog::lines())
        text += std::to_string(line.priority) + "\t" + std::to_string(line.line) + "\t" +
                line.source + "\t" + line.text + "\n";
    return text;
}

// Reads back what report() wrote: "0", then "3<tab>12<tab>a.cpp<tab>failed", gives result 0 and
// one line of priority 3. The last field runs to the end of the record, so tabs in the text
// survive, but a newline in it would start a new record.
Outcome parse(const std::string& text) {
    Outcome outcome;
    std::istringstream in(text);
    std::string record;
    if (!std::getline(in, record)) return outcome;
    outcome.result = std::stoi(record);
    while (std::getline(in, record)) {
        std::istringstream fields(record);
        std::string priority, number, source, rest;
        std::getline(fields, priority, '\t');
        std::getline(fields, number, '\t');
        std::getline(fields, source, '\t');
        std::getline(fields, rest);
        outcome.lines.push_back({std::stoi(priority), source, std::stoi(number), rest});
    }
    outcome.finished = true;
    return outcome;
}

[[noreturn]] void run_child(int fd, const std::function<bool()>& prepare,
                            const std::function<int()>& call) {
    // The fork copied the lines the parent had captured; they must not be reported as the child's.
    testlog::clear();
    if (!prepare()) _exit(2);
    write_all(fd, report(call()));
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(0);
}

Outcome run_forked(const std::function<bool()>& prepare, const std::function<int()>& call) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        run_child(fds[1], prepare, call);
    }
    // The parent's own copy of the write end must go first, or read_all() would never see end of
    // file.
    close(fds[1]);
    // Read before waiting: a report larger than the pipe's buffer blocks the child until someone
    // reads, and it would never exit.
    std::string text = pid > 0 ? read_all(fds[0]) : std::string();
    close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return parse(text);
}

}  // namespace

Outcome run_with_file_size_limit(long limit_bytes, const std::function<int()>& call) {
    return run_forked(
        [limit_bytes] {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {};
            // The limit covers regular files, not pipes, so the report still gets through.
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(limit_bytes);
            return setrlimit(RLIMIT_FSIZE, &limit) == 0;
        },
        call);
}

Outcome run_in_child(const std::function<int()>& call) {
    return run_forked([] { return true; }, call);
}

}  // namespace limited
