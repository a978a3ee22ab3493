// Runs a call in a forked child whose regular files cannot grow past a size limit, so that a write
// fails with EFBIG even for root. The parent gets the call's result and the lines it logged.
#ifndef QELMTLS_TEST_LIMITED_CHILD_HPP
#define QELMTLS_TEST_LIMITED_CHILD_HPP

#include <functional>
#include <vector>

#include "support/test_log.hpp"

namespace limited {

struct Outcome {
    bool finished = false;  // the child ran the call and reported back
    int result = 0;
    std::vector<testlog::Line> lines;
};

// SIGXFSZ is ignored in the child, so an overlong write returns an error instead of killing it.
Outcome run_with_file_size_limit(long limit_bytes, const std::function<int()>& call);

// The call alone in a forked child, for what must not outlive it (a mount namespace of its own,
// say): the parent gets its result and the lines it logged.
Outcome run_in_child(const std::function<int()>& call);

}  // namespace limited

#endif
