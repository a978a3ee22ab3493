// The console output of Google Benchmark, followed by the comparison tables: each operation's
// median time beside its floor's with the ratio and the target, the growth of the time with the
// size, and the peak heap of each.
#ifndef QELMTLS_BENCH_TABLE_REPORTER_HPP
#define QELMTLS_BENCH_TABLE_REPORTER_HPP

#include <map>
#include <string>
#include <tuple>

#include <benchmark/benchmark.h>

namespace bench {

class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

    int misses() const { return misses_; }
    int failures() const { return failures_; }

private:
    struct Side {
        bool measured = false;
        bool failed = false;
        double seconds = 0;     // median of the repetitions' mean times
        double peak_heap = 0;   // bytes
    };
    struct Row {
        std::string unit;
        double target = 0;
        Side library, floor;
    };
    using Key = std::tuple<std::string, int>;  // operation, size

    void print_times();
    void print_growth();
    void print_memory();

    std::map<std::string, int> first_seen_;  // operation -> order of appearance
    std::map<Key, Row> rows_;
    int misses_ = 0;
    int failures_ = 0;
};

}  // namespace bench

#endif
