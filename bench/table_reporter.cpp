/*
 * Gathers the results of the paired benchmarks while they run and prints them at the end as tables
 * of time, growth and heap. ReportRuns passes the runs on to the console output, then merges what
 * concerns a pair into one row per operation and size. Finalize prints the tables from those rows,
 * and the printing methods also do the judging: they raise the counts of misses and failures as
 * they go, so the summary has to come after them.
 */
#include "table_reporter.hpp"

#include <cmath>
#include <cstdio>

#include "paired_cases.hpp"

namespace bench {
namespace {

// Noise in the medians still moves a linear cost's exponent a little above 1.
constexpr double LINEAR_EXPONENT_LIMIT = 1.15;
// The bare work itself may grow faster than linearly (JsonCpp keeps an object's members in a
// std::map, so a parse costs n log n); the library must then grow no faster than its floor.
constexpr double FLOOR_EXPONENT_MARGIN = 0.1;

// The unit is chosen before rounding: 0.0025 gives "2.500 ms", but 0.9999996 stays below the first
// limit and gives "1000.000 ms".
std::string time_text(double seconds) {
    char text[32];
    if (seconds >= 1) std::snprintf(text, sizeof text, "%.3f s", seconds);
    else if (seconds >= 1e-3) std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    else std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    return text;
}

// A negative count means that no peak was measured and prints as a dash. The units are binary:
// 1536 gives "1.5 KiB".
std::string bytes_text(double bytes) {
    char text[32];
    if (bytes < 0) std::snprintf(text, sizeof text, "-");
    else if (bytes >= 1 << 20) std::snprintf(text, sizeof text, "%.2f MiB", bytes / (1 << 20));
    else if (bytes >= 1 << 10) std::snprintf(text, sizeof text, "%.1f KiB", bytes / (1 << 10));
    else std::snprintf(text, sizeof text, "%.0f B", bytes);
    return text;
}

// A level is a name rather than a quantity, so it reads "level 2" where other sizes read "10
// services".
std::string size_text(int size, const std::string& unit) {
    return unit == "level" ? "level " + std::to_string(size) : std::to_string(size) + " " + unit;
}

// The adjusted time is per iteration in the run's own unit and the multiplier is units per second:
// 2500 us / 1e6 = 0.0025 s.
double seconds_of(const benchmark::BenchmarkReporter::Run& run) {
    return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
}

}  // namespace

// Called repeatedly during a run, with single repetitions as well as aggregates, so a row is
// filled in over several calls and later values replace earlier ones.
void TableReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        // The lookup needs the exact registered name. function_name is that name, without the
        // iteration and repetition suffixes that the full run name carries.
        const PairInfo* info = pair_info(run.run_name.function_name);
        if (info == nullptr) continue;
        Row& row = rows_[Key(info->order, info->plan.size)];
        row.operation = info->plan.operation;
        row.unit = info->plan.unit;
        row.target = info->plan.target;
        row.library_peak_heap = info->library_peak_heap;
        row.floor_peak_heap = info->floor_peak_heap;
        row.heap_per_byte_target = info->plan.heap_per_byte_target;
        // This comes before the filter on medians because an error arrives with a single
        // repetition. The flag is not cleared again here, so one bad repetition fails the row even
        // if a median follows.
        if (run.error_occurred) row.failed = true;
        if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
        auto floor = run.counters.find("floor_us"), ratio = run.counters.find("ratio");
        // Without both counters the row stays unmeasured, which print_times counts as a failure.
        if (floor == run.counters.end() || ratio == run.counters.end()) continue;
        row.measured = true;
        row.library_seconds = seconds_of(run);
        row.floor_seconds = floor->second.value * 1e-6;
        // The median of the ratios, not the ratio of the medians. Repetitions of 10/5, 12/12 and
        // 20/16 us have ratios 2, 1 and 1.25, so this is 1.25, while the median times 12 and 12
        // would give 1. The printed ratio therefore need not equal the quotient of the two printed
        // times.
        row.ratio = ratio->second.value;
    }
}

void TableReporter::Finalize() {
    ConsoleReporter::Finalize();
    print_times();
    print_growth();
    print_memory();
    print_heap_per_byte();
    std::printf("\nSummary: %d time targets missed, %d superlinear steps, %d heap targets missed, "
                "%d failed cases\n",
                misses_, growth_misses_, heap_misses_, failures_);
}

void TableReporter::print_times() {
    std::printf("\nTime per call: medians over the repetitions; ratio: median of the repetitions'\n"
                "library / floor time, each repetition timing both sides call by call\n");
    std::printf("%-24s %-15s %12s %12s %7s %7s  %s\n", "operation", "size", "library", "floor",
                "ratio", "target", "result");
    for (const auto& [key, row] : rows_) {
        const std::string size = size_text(key.second, row.unit);
        if (row.failed || !row.measured) {
            ++failures_;
            std::printf("%-24s %-15s %12s %12s %7s %7.2f  %s\n", row.operation.c_str(), size.c_str(),
                        "-", "-", "-", row.target, "FAILED (see the error above)");
            continue;
        }
        // The unrounded ratio is compared, and equality passes: 1.3004 against 1.3 is a miss
        // although it prints as 1.300.
        const bool pass = row.ratio <= row.target;
        if (!pass) ++misses_;
        std::printf("%-24s %-15s %12s %12s %7.3f %7.2f  %s\n", row.operation.c_str(), size.c_str(),
                    time_text(row.library_seconds).c_str(), time_text(row.floor_seconds).c_str(),
                    row.ratio, row.target, pass ? "pass" : "MISS");
    }
}

// Between each two sizes: how much the time grew against how much the size grew. An exponent of 1
// is linear growth; fixed costs (an fsync, the lock) make small sizes cost less than linear.
void TableReporter::print_growth() {
    std::printf("\nGrowth with the size: exponent = log(time ratio) / log(size ratio), linear = 1\n");
    std::printf("%-24s %-22s %7s %10s %10s %9s %9s  %s\n", "operation", "sizes", "size x",
                "library x", "floor x", "lib. exp", "floor exp", "result");
    // The comparison with the previous row relies on rows_ giving the rows of one operation
    // together and in ascending size.
    const Row* previous = nullptr;
    int previous_size = 0;
    for (const auto& [key, row] : rows_) {
        // A skipped row does not become the previous one, so if size 100 has no median, 1000 is
        // compared with 10.
        if (row.unit == "level" || !row.measured) continue;
        if (previous != nullptr && previous->operation == row.operation) {
            const double size_growth = double(key.second) / previous_size;
            const double library_growth = row.library_seconds / previous->library_seconds;
            const double floor_growth = row.floor_seconds / previous->floor_seconds;
            // From 10 to 1000 services, a time that grows 50 times gives log 50 / log 100 = 0.85,
            // less than linear.
            const double library_exponent = std::log(library_growth) / std::log(size_growth);
            const double floor_exponent = std::log(floor_growth) / std::log(size_growth);
            const bool linear = library_exponent <= LINEAR_EXPONENT_LIMIT;
            const bool as_floor = library_exponent <= floor_exponent + FLOOR_EXPONENT_MARGIN;
            // A miss needs both tests to fail. With a floor exponent of 1.12, a library exponent
            // of 1.20 is over 1.15 but within 1.22 and passes; 1.25 is over both.
            if (!linear && !as_floor) ++growth_misses_;
            const std::string sizes = std::to_string(previous_size) + " -> " + size_text(key.second, row.unit);
            std::printf("%-24s %-22s %7.0f %10.2f %10.2f %9.3f %9.3f  %s\n", row.operation.c_str(),
                        sizes.c_str(), size_growth, library_growth, floor_growth, library_exponent,
                        floor_exponent,
                        linear     ? "linear or better"
                        : as_floor ? "as the floor grows"
                                   : "MISS: faster than linear and than the floor");
        }
        // Done for the first row of an operation too, which has nothing to be compared with but is
        // the base for the next size. The pointer stays valid because the loop does not change
        // rows_.
        previous = &row;
        previous_size = key.second;
    }
}

void TableReporter::print_memory() {
    std::printf("\nPeak heap of one call, above the heap in use before it\n");
    std::printf("%-24s %-15s %12s %12s %7s\n", "operation", "size", "library", "floor", "ratio");
    for (const auto& [key, row] : rows_) {
        if (row.library_peak_heap < 0 || row.floor_peak_heap < 0) continue;
        // A floor that allocated nothing would make the ratio a division by zero, so 0.00 is
        // printed instead. This table has no targets and counts no misses.
        std::printf("%-24s %-15s %12s %12s %7.2f\n", row.operation.c_str(),
                    size_text(key.second, row.unit).c_str(), bytes_text(row.library_peak_heap).c_str(),
                    bytes_text(row.floor_peak_heap).c_str(),
                    row.floor_peak_heap > 0 ? row.library_peak_heap / row.floor_peak_heap : 0.0);
    }
}

// A template's rendering against reading its text: what the parse costs beyond the text itself.
void TableReporter::print_heap_per_byte() {
    std::printf("\nPeak heap of one call per byte of template\n");
    std::printf("%-24s %-15s %12s %12s %7s  %s\n", "operation", "size", "library", "floor",
                "target", "result");
    for (const auto& [key, row] : rows_) {
        // A target of 0, the default in PairPlan, keeps a case out of this table; only with a
        // target above 0 does the size count KiB of template.
        if (row.heap_per_byte_target <= 0 || row.library_peak_heap < 0 || row.floor_peak_heap < 0)
            continue;
        // KiB to bytes: at size 64, a peak of 655360 bytes is 655360 / 65536 = 10.00 B per byte of
        // template.
        const double bytes = static_cast<double>(key.second) * 1024;
        const double library = row.library_peak_heap / bytes;
        const bool pass = library <= row.heap_per_byte_target;
        if (!pass) ++heap_misses_;
        std::printf("%-24s %-15s %10.2f B %10.2f B %7.2f  %s\n", row.operation.c_str(),
                    size_text(key.second, row.unit).c_str(), library, row.floor_peak_heap / bytes,
                    row.heap_per_byte_target, pass ? "pass" : "MISS");
    }
}

}  // namespace bench
