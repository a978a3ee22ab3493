// Forked children for tests that need several processes: each runs a function and can report
// through a pipe to the parent.
#ifndef QELMTLS_TEST_CHILD_PROCESS_HPP
#define QELMTLS_TEST_CHILD_PROCESS_HPP

#include <sys/types.h>

#include <functional>
#include <string>

namespace child {

struct Child {
    pid_t pid = -1;
    int report_fd = -1;  // the read end of the child's report pipe
};

// Forks a child that runs body with the write end of its report pipe and ends with body's result
// as exit status, without running the parent's exit handlers. The child starts with an empty
// captured log. pid is -1 when the fork failed.
Child start(const std::function<int(int report_fd)>& body);

// Writes all of text to fd; false when the pipe is gone.
bool send(int fd, const std::string& text);
// Reads exactly size bytes; false at the end of the pipe before that.
bool receive(int fd, void* data, size_t size);
// Everything until the end of the pipe.
std::string receive_all(int fd);

// Waits for the child and closes its pipe: the exit status, or 128 + the signal that ended it.
int finish(Child& child);

}  // namespace child

#endif
