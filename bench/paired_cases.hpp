// Every library operation is registered together with its floor, the same work done without the
// library, so that one run times both side by side and the report can set them against each other.
#ifndef QELMTLS_BENCH_PAIRED_CASES_HPP
#define QELMTLS_BENCH_PAIRED_CASES_HPP

#include <functional>
#include <string>

namespace bench {

struct Case {
    // Untimed, at the start of every repetition: lays out the files the case works on.
    std::function<void()> setup;
    // Untimed, before every timed run: puts back what the previous run changed.
    std::function<void()> prepare;
    // The timed work. False when it failed, which stops the benchmark with an error.
    std::function<bool()> run;
};

struct PairSpec {
    std::string operation;
    int size;            // services in the store, in the call, or reloaders in the directories
    std::string unit;    // what size counts: "services", "reloaders", or "level" for a level
    double target;       // highest library / floor time ratio accepted
    int iterations;      // timed runs per repetition
    int repetitions;     // the report takes the median over these
};

// Registers "<operation>/<size>/library" and "<operation>/<size>/floor".
void register_pair(const PairSpec& spec, const Case& library, const Case& floor);

struct PairInfo {
    std::string operation;
    int size;
    std::string unit;
    double target;
    bool library;        // false: the floor
    int order;           // operations in the order they were registered
    double peak_heap;    // bytes, of one call; negative until measured
};

// What a registered benchmark is, by the name it was registered with; null for any other name.
const PairInfo* pair_info(const std::string& registered_name);

}  // namespace bench

#endif
