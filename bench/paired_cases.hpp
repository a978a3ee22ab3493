// Every library operation is timed together with its floor, the same work done without the
// library, in one benchmark: each timed call of the library is followed (or preceded, in turn) by
// one of the floor from the same starting files, so that a slow spell of the disk or of the shared
// CPUs falls on both sides alike and the ratio compares calls made side by side.
#ifndef QELMTLS_BENCH_PAIRED_CASES_HPP
#define QELMTLS_BENCH_PAIRED_CASES_HPP

#include <functional>
#include <string>

namespace bench {

struct Pair {
    // Untimed, at the start of every repetition: lays out the files the case works on.
    std::function<void()> setup;
    // Untimed, before every timed call of either side: puts back what the last call changed.
    std::function<void()> prepare;
    // The timed work of each side. False when it failed, which stops the benchmark with an error.
    std::function<bool()> library;
    std::function<bool()> floor;
};

struct PairPlan {
    std::string operation;
    int size;            // services in the store, in the call, or reloaders in the directories
    std::string unit;    // what size counts: "services", "reloaders", or "level" for a level
    double target;       // highest library / floor time ratio accepted
    // Many short repetitions rather than a few long ones: shuffled over the whole run, they meet
    // the disk's and the CPUs' slow and fast spells in many combinations.
    int iterations;      // timed calls of each side per repetition
    int repetitions;     // the report takes the median over these
    // Above 0: size counts KiB of template, and one call's peak heap per byte of template must
    // stay at or under this.
    double heap_per_byte_target = 0;
};

// The sizes of the operations over many services (or reloaders): fewer timed calls and repetitions
// where one call takes longer.
struct CallSize {
    int services;
    int iterations;
    int repetitions;
};
inline constexpr CallSize CALL_SIZES[] = {{10, 3, 25}, {100, 1, 15}, {1000, 1, 7}};

// Registers the benchmark "<operation>/<size>". Its time is the library's; the counters floor_us
// (the floor's time per call) and ratio (library time / floor time within the repetition) give
// the rest.
void register_pair(const PairPlan& plan, const Pair& pair);

struct PairInfo {
    PairPlan plan;
    int order;                 // operations in the order they were registered
    double library_peak_heap;  // bytes, of one call; negative until measured
    double floor_peak_heap;
    int turn;                  // which side goes first next
};

// What a registered benchmark is, by the name it was registered with; null for any other name.
const PairInfo* pair_info(const std::string& registered_name);

}  // namespace bench

#endif
