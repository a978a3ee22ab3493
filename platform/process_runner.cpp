#include "process_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

extern char** environ;

namespace {

class FileActions {
public:
    FileActions() : error_(posix_spawn_file_actions_init(&actions_)) {}
    ~FileActions() {
        if (error_ == 0) posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    // 0, or the error number.
    int prepare(const char* stdout_path, const char* stderr_path, bool null_input = false,
                int output_fd = -1, int error_fd = -1) {
        if (error_ != 0) return error_;
        // Before the descriptors above 2 are closed: output_fd may be one of them.
        int rc = output_fd >= 0 ? posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO) : 0;
        if (rc == 0 && error_fd >= 0)
            rc = posix_spawn_file_actions_adddup2(&actions_, error_fd, STDERR_FILENO);
        // A reloader runs long after the call that started it: it must not hold the caller's
        // sockets and files open, whether or not the caller marked them close-on-exec.
        if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        // A program that reads a terminal or a pipe would wait for its caller's input forever.
        if (rc == 0 && null_input)
            rc = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (rc == 0 && stdout_path != nullptr) rc = open_as(STDOUT_FILENO, stdout_path);
        if (rc == 0 && stderr_path != nullptr) rc = open_as(STDERR_FILENO, stderr_path);
        return rc;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    int open_as(int fd, const char* path) {
        return posix_spawn_file_actions_addopen(&actions_, fd, path, O_WRONLY | O_CREAT | O_APPEND,
                                                0644);
    }

    posix_spawn_file_actions_t actions_;
    int error_;
};

class SpawnAttributes {
public:
    SpawnAttributes() : error_(posix_spawnattr_init(&attributes_)) {}
    ~SpawnAttributes() {
        if (error_ == 0) posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // 0, or the error number.
    int prepare(bool own_group = false) {
        if (error_ != 0) return error_;
        // A service may block or ignore signals for its own event loop; the program must still
        // be stoppable with SIGTERM and see SIGPIPE as usual.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        int rc = posix_spawnattr_setsigmask(&attributes_, &none);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes_, &all);
        // A group of its own lets a stuck program be stopped with everything it started.
        if (rc == 0 && own_group) rc = posix_spawnattr_setpgroup(&attributes_, 0);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
        if (rc == 0) rc = posix_spawnattr_setflags(&attributes_, flags);
        return rc;
    }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    int error_;
};

// posix_spawn takes non-const strings for historical reasons; it does not change them.
std::vector<char*> argument_vector(const char* path, const char* const* args) {
    std::vector<char*> argv{const_cast<char*>(path)};
    for (const char* const* arg = args; arg != nullptr && *arg != nullptr; ++arg)
        argv.push_back(const_cast<char*>(*arg));
    argv.push_back(nullptr);
    return argv;
}

// 0 and the child's status, or the error number.
int wait_for(pid_t pid, int& status) {
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) return 0;
        if (errno != EINTR) return errno;
    }
}

int exit_code(int status) {
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// The exit code, or -1 with *error set.
int spawn_and_wait(const char* path, char* const* argv, const char* const* env,
                   FileActions& actions, SpawnAttributes& attributes, int* error) {
    char* const* envp = env != nullptr ? const_cast<char* const*>(env) : environ;
    pid_t pid = -1;
    *error = posix_spawn(&pid, path, actions.get(), attributes.get(), argv, envp);
    int status = 0;
    if (*error == 0) *error = wait_for(pid, status);
    return *error == 0 ? exit_code(status) : -1;
}

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when the process ends, or -1 where the kernel has none.
class ProcessHandle {
public:
    explicit ProcessHandle(pid_t pid) : pid_(pid), fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
    ~ProcessHandle() {
        if (fd_ >= 0) close(fd_);
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // True once the process has ended, without reaping it: its id, and so its group's, stays
    // taken until reap. limit_ms negative: no limit.
    bool wait_end(long limit_ms) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        for (;;) {
            long left = limit_ms < 0 ? -1
                                     : static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - Clock::now())
                                           .count());
            if (limit_ms >= 0 && left < 0) left = 0;
            if (ended(left)) return true;
            if (left == 0) return false;
        }
    }

    // The wait status, or -1 with errno (ECHILD when the caller ignores SIGCHLD).
    int reap() {
        int status = 0;
        for (;;) {
            if (waitpid(pid_, &status, 0) == pid_) return status;
            if (errno != EINTR) return -1;
        }
    }

private:
    // Whether it ended within about left_ms (-1: wait without limit).
    bool ended(long left_ms) {
        if (fd_ >= 0) {
            pollfd entry{fd_, POLLIN, 0};
            int ready = poll(&entry, 1, left_ms < 0 || left_ms > 1000 ? 1000 : static_cast<int>(left_ms));
            return ready > 0;
        }
        // Without pidfd: look without reaping, a little at a time.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno != EINTR;  // ECHILD: already reaped because SIGCHLD is ignored
        if (info.si_pid == pid_) return true;
        timespec pause{0, 10 * 1000 * 1000};
        if (left_ms != 0) nanosleep(&pause, nullptr);
        return false;
    }

    pid_t pid_;
    int fd_;
};

ProgramEnd program_end(int status, int error) {
    ProgramEnd end;
    if (status < 0) {
        end.kind = ProgramEnd::Kind::status_unknown;
        end.error = error;
    } else if (WIFSIGNALED(status)) {
        end.kind = ProgramEnd::Kind::signalled;
        end.signal = WTERMSIG(status);
    } else {
        end.kind = ProgramEnd::Kind::exited;
        end.exit_status = WEXITSTATUS(status);
    }
    return end;
}

// The parent's process id in a /proc/<pid>/stat line, or -1. The name in parentheses may hold
// anything, parentheses and blanks too: the fields after it begin after its last ')'.
pid_t parent_in_stat(const char* line) {
    const char* name_end = std::strrchr(line, ')');
    if (name_end == nullptr) return -1;
    char state = 0;
    int parent = -1;
    return std::sscanf(name_end + 1, " %c %d", &state, &parent) == 2 ? parent : -1;
}

pid_t parent_of(const char* pid_name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid_name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char line[1024];
    const ssize_t got = read(fd, line, sizeof line - 1);
    close(fd);
    if (got <= 0) return -1;
    line[got] = '\0';
    return parent_in_stat(line);
}

struct DirectoryClose {
    void operator()(DIR* directory) const { closedir(directory); }
};

// Every process whose parent is this process, zombies included, sorted. A child's id stays its
// own until this process reaps it, so signalling a listed child by id cannot reach another.
std::vector<pid_t> children_of_this_process() {
    std::vector<pid_t> children;
    std::unique_ptr<DIR, DirectoryClose> proc(opendir("/proc"));
    if (!proc) return children;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc.get())) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        if (parent_of(entry->d_name) == self)
            children.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
    }
    std::sort(children.begin(), children.end());
    return children;
}

// The processes a program left, taken over one by one as they become this process's children.
class Leftovers {
public:
    Leftovers(std::vector<pid_t> before, Clock::time_point kill_at)
        : before_(std::move(before)), kill_at_(kill_at) {}

    // Ends them all; how many were still running.
    int end_all() {
        // Each round takes over the children of the processes ended in the one before; a
        // process that keeps forking after SIGKILL is impossible, so this cap is never reached
        // by anything but a host that runs out of process ids.
        for (int round = 0; round < MAX_ROUNDS; ++round) {
            const bool found = take_over_new();
            if (live_.empty()) {
                if (found) continue;  // only ended ones, reaped: look once more
                break;
            }
            wait_some();
        }
        for (pid_t pid : live_) kill(pid, SIGKILL);
        for (pid_t pid : live_) reap(pid);
        return ended_;
    }

private:
    static constexpr int MAX_ROUNDS = 10000;

    // Signals every child not seen yet; whether there was one.
    bool take_over_new() {
        bool found = false;
        for (pid_t pid : children_of_this_process()) {
            if (std::binary_search(before_.begin(), before_.end(), pid) || taken(pid)) continue;
            found = true;
            // One that has already ended by itself is only reaped, and not counted.
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) != 0) continue;
            kill(pid, Clock::now() >= kill_at_ ? SIGKILL : SIGTERM);
            live_.push_back(pid);
            ++ended_;
        }
        return found;
    }

    bool taken(pid_t pid) const {
        return std::find(live_.begin(), live_.end(), pid) != live_.end();
    }

    // Until one of them ends (its children may now be this process's), or the grace is over.
    void wait_some() {
        for (;;) {
            if (Clock::now() >= kill_at_) {
                for (pid_t pid : live_) kill(pid, SIGKILL);
                for (pid_t pid : live_) reap(pid);
                live_.clear();
                return;
            }
            const auto ended = std::remove_if(live_.begin(), live_.end(), [](pid_t pid) {
                int status = 0;
                const pid_t got = waitpid(pid, &status, WNOHANG);
                return got == pid || (got < 0 && errno == ECHILD);
            });
            if (ended != live_.end()) {
                live_.erase(ended, live_.end());
                return;
            }
            timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }

    static void reap(pid_t pid) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }

    std::vector<pid_t> before_;
    Clock::time_point kill_at_;
    std::vector<pid_t> live_;
    int ended_ = 0;
};

ProgramEnd wait_bounded(pid_t pid, long timeout_ms, long kill_grace_ms,
                        Clock::time_point* kill_at = nullptr) {
    ProcessHandle process(pid);
    bool ended = process.wait_end(timeout_ms);
    int last_signal = 0;
    if (!ended) {
        kill(-pid, SIGTERM);
        last_signal = SIGTERM;
        const Clock::time_point term_sent = Clock::now();
        if (!process.wait_end(kill_grace_ms)) last_signal = SIGKILL;
        // Also what it started and left behind. The leader is not reaped yet, so its group id
        // cannot have gone to another process.
        kill(-pid, SIGKILL);
        if (kill_at != nullptr) *kill_at = term_sent + std::chrono::milliseconds(kill_grace_ms);
    } else if (kill_at != nullptr) {
        *kill_at = Clock::now() + std::chrono::milliseconds(kill_grace_ms);
    }
    int status = process.reap();
    ProgramEnd end = program_end(status, errno);
    if (!ended) {
        end.kind = ProgramEnd::Kind::timed_out;
        end.signal = last_signal;
    }
    return end;
}

}  // namespace

ProgramEnd RunProgramBounded(const char* path, long timeout_ms, long kill_grace_ms) {
    BoundedRun run;
    run.timeout_ms = timeout_ms;
    run.kill_grace_ms = kill_grace_ms;
    return RunProgramBounded(path, run);
}

ProgramEnd RunProgramBounded(const char* path, const BoundedRun& run) {
    const int saved_errno = errno;
    ProgramEnd end;
    try {
        std::vector<char*> argv = argument_vector(path, run.args);
        FileActions actions;
        SpawnAttributes attributes;
        int error = actions.prepare(nullptr, nullptr, true, run.output_fd, run.error_fd);
        if (error == 0) error = attributes.prepare(true);
        const std::vector<pid_t> before =
            run.end_leftovers ? children_of_this_process() : std::vector<pid_t>();
        pid_t pid = -1;
        if (error == 0)
            error = posix_spawn(&pid, path, actions.get(), attributes.get(), argv.data(), environ);
        if (error == 0) {
            Clock::time_point kill_at;
            end = wait_bounded(pid, run.timeout_ms, run.kill_grace_ms, &kill_at);
            if (run.end_leftovers) end.leftovers_ended = Leftovers(before, kill_at).end_all();
        } else {
            end.error = error;
        }
    } catch (const std::bad_alloc&) {
        end.error = ENOMEM;
    }
    errno = saved_errno;
    return end;
}

int VORNExec(const char* path, const char* const* args, const char* const* env,
             const char* stdout_path, const char* stderr_path) {
    // The child shares this thread's errno until it execs, and callers read a non-zero errno
    // after the call as "could not run": keep it unless this call fails.
    const int saved_errno = errno;
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int error = 0;
    int result = -1;
    try {
        std::vector<char*> argv = argument_vector(path, args);
        FileActions actions;
        SpawnAttributes attributes;
        error = actions.prepare(stdout_path, stderr_path);
        if (error == 0) error = attributes.prepare();
        if (error == 0)
            result = spawn_and_wait(path, argv.data(), env, actions, attributes, &error);
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    }
    errno = error != 0 ? error : saved_errno;
    return error != 0 ? -1 : result;
}
