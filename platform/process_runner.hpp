// Running a program and waiting for it.
#ifndef QELM_PLATFORM_PROCESS_RUNNER_HPP
#define QELM_PLATFORM_PROCESS_RUNNER_HPP

// Runs the program at path directly (no shell) and waits for it to end. args: further arguments,
// nullptr-terminated, or nullptr for none. env: the environment, nullptr-terminated, or nullptr for
// the caller's. stdout_path, stderr_path: files the program's output is appended to, or nullptr to
// inherit the caller's. Descriptors above 2 are not passed on to the program, and it starts with
// no signal blocked and every signal at its default action.
// Returns the exit status; a program ended by a signal gives 128 + the signal number. When the
// program cannot be started (also when an output file cannot be opened), or cannot be waited for
// (SIGCHLD ignored by the caller: ECHILD), errno is set and the result is -1; otherwise errno is
// left as it was.
int VORNExec(const char* path, const char* const* args, const char* const* env,
             const char* stdout_path, const char* stderr_path);

// How a bounded run of a program ended.
struct ProgramEnd {
    enum class Kind {
        exited,          // exit_status
        signalled,       // signal
        timed_out,       // signal: the last one sent to its process group
        not_started,     // error
        status_unknown,  // it ended, but the caller ignores SIGCHLD (error ECHILD)
    };
    Kind kind = Kind::not_started;
    int exit_status = 0;
    int signal = 0;
    int error = 0;
};

// Runs the program at path with no arguments, as VORNExec does, but in a process group of its
// own, with standard input from /dev/null (standard output and error are the caller's). After
// timeout_ms (negative: no limit) the group gets SIGTERM, and SIGKILL kill_grace_ms later. A program that ends
// by itself keeps what it started (a service it launched). Leaves errno alone.
ProgramEnd RunProgramBounded(const char* path, long timeout_ms, long kill_grace_ms);

#endif
