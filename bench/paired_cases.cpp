#include "paired_cases.hpp"

#include <chrono>
#include <map>

#include <benchmark/benchmark.h>

#include "heap_hooks.h"

namespace bench {
namespace {

std::map<std::string, PairInfo>& registry() {
    static std::map<std::string, PairInfo> pairs;
    return pairs;
}

int order_of(const std::string& operation) {
    static std::map<std::string, int> orders;
    return orders.emplace(operation, static_cast<int>(orders.size())).first->second;
}

// Seconds taken by one call after its untimed preparation, or a negative number when it failed.
double timed_call(const Pair& pair, const std::function<bool()>& side) {
    if (pair.prepare) pair.prepare();
    const auto start = std::chrono::steady_clock::now();
    const bool done = side();
    const auto stop = std::chrono::steady_clock::now();
    return done ? std::chrono::duration<double>(stop - start).count() : -1;
}

// The peak heap of one call of a side, -1 when it failed.
double peak_heap_of(const Pair& pair, const std::function<bool()>& side) {
    if (pair.prepare) pair.prepare();
    bench_heap_start();
    const bool done = side();
    const long peak = bench_heap_stop();
    return done ? static_cast<double>(peak) : -1;
}

// Measured in the first repetition only: it does not vary, and another call of a large case would
// add much to the run time.
bool measure_peak_heap(const Pair& pair, PairInfo& info) {
    if (info.library_peak_heap >= 0) return true;
    info.library_peak_heap = peak_heap_of(pair, pair.library);
    info.floor_peak_heap = peak_heap_of(pair, pair.floor);
    return info.library_peak_heap >= 0 && info.floor_peak_heap >= 0;
}

void run_pair(benchmark::State& state, const Pair& pair, PairInfo& info) {
    if (pair.setup) pair.setup();
    double library_total = 0, floor_total = 0;
    for (auto _ : state) {
        // Whichever side runs second may find the caches warmer or the journal busier.
        const bool library_first = info.turn++ % 2 == 0;
        const double first = timed_call(pair, library_first ? pair.library : pair.floor);
        const double second = timed_call(pair, library_first ? pair.floor : pair.library);
        if (first < 0 || second < 0) {
            state.SkipWithError("the operation failed");
            return;
        }
        const double library_seconds = library_first ? first : second;
        library_total += library_seconds;
        floor_total += library_first ? second : first;
        state.SetIterationTime(library_seconds);
    }
    state.counters["floor_us"] = floor_total / static_cast<double>(state.iterations()) * 1e6;
    state.counters["ratio"] = library_total / floor_total;
    if (!measure_peak_heap(pair, info)) state.SkipWithError("the operation failed");
}

}  // namespace

void register_pair(const PairPlan& plan, const Pair& pair) {
    const std::string name = plan.operation + "/" + std::to_string(plan.size);
    PairInfo& info = registry()[name] = PairInfo{plan, order_of(plan.operation), -1, -1, 0};
    benchmark::RegisterBenchmark(name.c_str(),
                                 [pair, &info](benchmark::State& state) { run_pair(state, pair, info); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(plan.iterations)
        ->Repetitions(plan.repetitions);
}

const PairInfo* pair_info(const std::string& registered_name) {
    auto found = registry().find(registered_name);
    return found == registry().end() ? nullptr : &found->second;
}

}  // namespace bench
