// Independent tasks on a few threads: each task index runs once, on whichever thread is free.
#ifndef TLS_PROFILE_SIDE_BY_SIDE_HPP
#define TLS_PROFILE_SIDE_BY_SIDE_HPP

#include <cstddef>
#include <functional>

namespace tls_profile {

// Runs task(0) to task(count - 1) on at most threads threads, this one among them, and returns when
// all have run. A thread that cannot be started leaves its share to the others: the tasks still
// all run, on fewer threads. task must not throw.
void run_side_by_side(std::size_t count, int threads, const std::function<void(std::size_t)>& task);

}  // namespace tls_profile

#endif
