#include "process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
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
    int prepare(const char* stdout_path, const char* stderr_path) {
        if (error_ != 0) return error_;
        // A reloader runs long after the call that started it: it must not hold the caller's
        // sockets and files open, whether or not the caller marked them close-on-exec.
        int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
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
    int prepare() {
        if (error_ != 0) return error_;
        // A service may block or ignore signals for its own event loop; the program must still
        // be stoppable with SIGTERM and see SIGPIPE as usual.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        int rc = posix_spawnattr_setsigmask(&attributes_, &none);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes_, &all);
        if (rc == 0)
            rc = posix_spawnattr_setflags(&attributes_,
                                          POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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

}  // namespace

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
