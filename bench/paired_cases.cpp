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

// The peak heap of one call, in the first repetition only: it does not vary, and a second call of
// a large case would double its share of the run time.
void measure_peak_heap(benchmark::State& state, const Case& work, PairInfo& info) {
    if (info.peak_heap >= 0) return;
    if (work.prepare) work.prepare();
    bench_heap_start();
    const bool done = work.run();
    const long peak = bench_heap_stop();
    if (!done) state.SkipWithError("the operation failed");
    info.peak_heap = static_cast<double>(peak);
}

// Only the operation itself is timed: set-up and preparation stay outside the clock.
void run_case(benchmark::State& state, const Case& work, PairInfo& info) {
    if (work.setup) work.setup();
    for (auto _ : state) {
        if (work.prepare) work.prepare();
        const auto start = std::chrono::steady_clock::now();
        const bool done = work.run();
        const auto stop = std::chrono::steady_clock::now();
        if (!done) {
            state.SkipWithError("the operation failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    measure_peak_heap(state, work, info);
}

void register_one(const PairSpec& spec, const Case& work, bool library) {
    const std::string name =
        spec.operation + "/" + std::to_string(spec.size) + (library ? "/library" : "/floor");
    PairInfo& info = registry()[name] = PairInfo{spec.operation, spec.size, spec.unit, spec.target,
                                                 library, order_of(spec.operation), -1};
    benchmark::RegisterBenchmark(name.c_str(),
                                 [work, &info](benchmark::State& state) { run_case(state, work, info); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(spec.iterations)
        ->Repetitions(spec.repetitions);
}

}  // namespace

void register_pair(const PairSpec& spec, const Case& library, const Case& floor) {
    register_one(spec, library, true);
    register_one(spec, floor, false);
}

const PairInfo* pair_info(const std::string& registered_name) {
    auto found = registry().find(registered_name);
    return found == registry().end() ? nullptr : &found->second;
}

}  // namespace bench
