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
    // With BoundedRun::end_leftovers: how many processes it left behind were ended.
    int leftovers_ended = 0;
};

// Runs the program at path with no arguments (or BoundedRun's), as VORNExec does, but in a
// process group of its own, with standard input from /dev/null (standard output and error are the caller's). After
// timeout_ms (negative: no limit) the group gets SIGTERM, and SIGKILL kill_grace_ms later. A program that ends
// by itself keeps what it started (a service it launched). Leaves errno alone.
ProgramEnd RunProgramBounded(const char* path, long timeout_ms, long kill_grace_ms);

// How RunProgramBounded runs a program, beyond its time limits.
struct BoundedRun {
    long timeout_ms = -1;  // negative: no limit
    long kill_grace_ms = 0;
    // The program's standard output is a copy of this descriptor; -1: the caller's own.
    int output_fd = -1;
    // Also end what the program leaves behind: once it has ended (or was stopped), every new
    // child of the calling process (not one it had before the run) gets SIGTERM, then SIGKILL
    // when the grace is over, and is reaped, round after round, as their own children become
    // the caller's. The grace ends kill_grace_ms after the program ended or, when it timed out,
    // when its group got SIGKILL; so the run ends within timeout_ms + kill_grace_ms and a little.
    // Only a caller that is a child subreaper (prctl PR_SET_CHILD_SUBREAPER) inherits the
    // processes a program leaves, also those that left its process group (setsid): this never
    // makes it one, a process-wide setting is the caller's. Such a caller must not start other
    // children of its own while the run lasts, or they are ended too.
    bool end_leftovers = false;
    // The program's standard error is a copy of this descriptor; -1: the caller's own.
    int error_fd = -1;
    // Arguments after the program's name, nullptr-terminated; nullptr for none.
    const char* const* args = nullptr;
};

ProgramEnd RunProgramBounded(const char* path, const BoundedRun& run);

#endif
