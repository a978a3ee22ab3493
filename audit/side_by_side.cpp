/*
 * Shares task indexes among threads through one atomic counter: each thread takes the next index
 * until the counter reaches count, so a slow task holds up only its own thread.
 */
#include "side_by_side.hpp"

#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace tls_profile {

void run_side_by_side(std::size_t count, int threads, const std::function<void(std::size_t)>& task) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t index = next++; index < count; index = next++) task(index);
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = threads > 1 ? static_cast<std::size_t>(threads) : 1;
    for (std::size_t started = 1; started < wanted && started < count; ++started) {
        try {
            helpers.emplace_back(work);
        } catch (const std::exception&) {
            break;
        }
    }
    work();
    // The helpers use next, count and task by reference, so they must end before this returns.
    for (std::thread& helper : helpers) helper.join();
}

}  // namespace tls_profile
