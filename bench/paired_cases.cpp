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

// Only the operation itself is timed: set-up and preparation stay outside the clock. The last,
// untimed run measures the peak heap of one operation.
void run_case(benchmark::State& state, const Case& work) {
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
    if (work.prepare) work.prepare();
    bench_heap_start();
    const bool done = work.run();
    const long peak = bench_heap_stop();
    if (!done) state.SkipWithError("the operation failed");
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}

void register_one(const PairSpec& spec, const Case& work, bool library) {
    const std::string name =
        spec.operation + "/" + std::to_string(spec.size) + (library ? "/library" : "/floor");
    registry()[name] = PairInfo{spec.operation, spec.size, spec.unit, spec.target, library};
    benchmark::RegisterBenchmark(name.c_str(), [work](benchmark::State& state) { run_case(state, work); })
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
