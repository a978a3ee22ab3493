/*
 * Runs a function in a forked process and carries its bytes back over a pipe. The parent starts a
 * child, reads its report and then finishes it, in that order, since finishing closes the read
 * end. Reads and writes go on after a signal or a partial transfer.
 */
#include "support/child_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/test_log.hpp"

namespace child {

Child start(const std::function<int(int report_fd)>& body) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        testlog::clear();
        _exit(body(fds[1]));
    }
    // While the parent held this copy open, receive_all would never see the end of the pipe.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

bool send(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool receive(int fd, void* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, static_cast<char*>(data) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string receive_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

int finish(Child& child) {
    // Closed before the wait, so a child still writing to a full pipe gets an error or signal
    // instead of blocking both sides.
    if (child.report_fd >= 0) close(child.report_fd);
    child.report_fd = -1;
    int status = 0;
    if (child.pid <= 0) return -1;
    while (waitpid(child.pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    child.pid = -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace child
