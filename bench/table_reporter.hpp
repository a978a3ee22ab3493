// The console output of Google Benchmark, followed by the comparison tables: each operation's
// median time beside its floor's with the ratio and the target, the growth of the time with the
// size, the peak heap of each, and for templates the peak heap per byte of template.
#ifndef QELMTLS_BENCH_TABLE_REPORTER_HPP
#define QELMTLS_BENCH_TABLE_REPORTER_HPP

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

    int failures() const { return failures_; }

private:
    struct Row {
        std::string operation;
        std::string unit;
        double target = 0;
        bool failed = false;
        bool measured = false;        // the medians exist
        double library_seconds = 0;   // median over the repetitions of the library's mean time
        double floor_seconds = 0;     // the same for the floor
        double ratio = 0;             // median over the repetitions of library / floor time
        double library_peak_heap = -1;
        double floor_peak_heap = -1;
        double heap_per_byte_target = 0;  // 0: none (see PairPlan)
    };
    using Key = std::pair<int, int>;  // order of the operation, size

    void print_times();
    void print_growth();
    void print_memory();
    void print_heap_per_byte();

    std::map<Key, Row> rows_;
    int misses_ = 0;
    int growth_misses_ = 0;
    int heap_misses_ = 0;
    int failures_ = 0;
};

}  // namespace bench

#endif
