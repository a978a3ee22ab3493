#include "table_reporter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "paired_cases.hpp"

namespace bench {
namespace {

// Noise in the median still moves a linear cost's exponent a little above 1.
constexpr double LINEAR_EXPONENT_LIMIT = 1.15;

std::string time_text(double seconds) {
    char text[32];
    if (seconds >= 1) std::snprintf(text, sizeof text, "%.3f s", seconds);
    else if (seconds >= 1e-3) std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    else std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    return text;
}

std::string bytes_text(double bytes) {
    char text[32];
    if (bytes >= 1 << 20) std::snprintf(text, sizeof text, "%.2f MiB", bytes / (1 << 20));
    else if (bytes >= 1 << 10) std::snprintf(text, sizeof text, "%.1f KiB", bytes / (1 << 10));
    else std::snprintf(text, sizeof text, "%.0f B", bytes);
    return text;
}

std::string size_text(int size, const std::string& unit) {
    return unit == "level" ? "level " + std::to_string(size) : std::to_string(size) + " " + unit;
}

double seconds_of(const benchmark::BenchmarkReporter::Run& run) {
    return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
}

}  // namespace

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        const PairInfo* info = pair_info(run.run_name.function_name);
        if (info == nullptr) continue;
        first_seen_.emplace(info->operation, static_cast<int>(first_seen_.size()));
        Row& row = rows_[Key(info->operation, info->size)];
        row.unit = info->unit;
        row.target = info->target;
        Side& side = info->library ? row.library : row.floor;
        if (run.error_occurred) side.failed = true;
        if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
        side.measured = true;
        side.seconds = seconds_of(run);
        auto peak = run.counters.find("peak_heap_bytes");
        if (peak != run.counters.end()) side.peak_heap = peak->second.value;
    }
}

void TableReporter::Finalize() {
    ConsoleReporter::Finalize();
    print_times();
    print_growth();
    print_memory();
}

void TableReporter::print_times() {
    std::printf("\nTime per call: median over the repetitions of each one's mean\n");
    std::printf("%-26s %-15s %12s %12s %7s %7s  %s\n", "operation", "size", "library", "floor",
                "ratio", "target", "result");
    std::vector<std::pair<int, Key>> order;
    for (const auto& [key, row] : rows_) order.push_back({first_seen_[std::get<0>(key)], key});
    std::sort(order.begin(), order.end());
    for (const auto& [rank, key] : order) {
        const Row& row = rows_[key];
        const std::string& operation = std::get<0>(key);
        const std::string size = size_text(std::get<1>(key), row.unit);
        if (row.library.failed || row.floor.failed || !row.library.measured || !row.floor.measured) {
            ++failures_;
            std::printf("%-26s %-15s %12s %12s %7s %7.2f  %s\n", operation.c_str(), size.c_str(),
                        "-", "-", "-", row.target, "FAILED (see the errors above)");
            continue;
        }
        const double ratio = row.library.seconds / row.floor.seconds;
        const bool pass = ratio <= row.target;
        if (!pass) ++misses_;
        std::printf("%-26s %-15s %12s %12s %7.3f %7.2f  %s\n", operation.c_str(), size.c_str(),
                    time_text(row.library.seconds).c_str(), time_text(row.floor.seconds).c_str(),
                    ratio, row.target, pass ? "pass" : "MISS");
    }
    std::printf("%d pass, %d miss, %d failed\n", static_cast<int>(order.size()) - misses_ - failures_,
                misses_, failures_);
}

// Between each two sizes: how much the time grew against how much the size grew. An exponent of 1
// is linear growth; fixed costs (an fsync, a process start) make small sizes cheaper than linear.
void TableReporter::print_growth() {
    std::printf("\nGrowth of the time with the size (exponent: log(time ratio) / log(size ratio))\n");
    std::printf("%-26s %-22s %9s %9s %9s %10s %10s  %s\n", "operation", "sizes", "size x",
                "library x", "floor x", "lib. exp.", "floor exp.", "result");
    std::vector<std::pair<int, std::string>> operations;
    for (const auto& [operation, rank] : first_seen_) operations.push_back({rank, operation});
    std::sort(operations.begin(), operations.end());
    for (const auto& [rank, operation] : operations) {
        const Row* previous = nullptr;
        int previous_size = 0;
        for (const auto& [key, row] : rows_) {
            if (std::get<0>(key) != operation || row.unit == "level") continue;
            if (!row.library.measured || !row.floor.measured) continue;
            const int size = std::get<1>(key);
            if (previous != nullptr) {
                const double size_growth = double(size) / previous_size;
                const double library_growth = row.library.seconds / previous->library.seconds;
                const double floor_growth = row.floor.seconds / previous->floor.seconds;
                const double library_exponent = std::log(library_growth) / std::log(size_growth);
                const double floor_exponent = std::log(floor_growth) / std::log(size_growth);
                const std::string sizes = std::to_string(previous_size) + " -> " +
                                          size_text(size, row.unit);
                const bool linear = library_exponent <= LINEAR_EXPONENT_LIMIT;
                if (!linear) ++misses_;
                std::printf("%-26s %-22s %9.0f %9.2f %9.2f %10.3f %10.3f  %s\n", operation.c_str(),
                            sizes.c_str(), size_growth, library_growth, floor_growth,
                            library_exponent, floor_exponent, linear ? "linear or better" : "MISS: superlinear");
            }
            previous = &row;
            previous_size = size;
        }
    }
}

void TableReporter::print_memory() {
    std::printf("\nPeak heap of one call (above the heap in use before it)\n");
    std::printf("%-26s %-15s %12s %12s %7s\n", "operation", "size", "library", "floor", "ratio");
    std::vector<std::pair<int, Key>> order;
    for (const auto& [key, row] : rows_) order.push_back({first_seen_[std::get<0>(key)], key});
    std::sort(order.begin(), order.end());
    for (const auto& [rank, key] : order) {
        const Row& row = rows_[key];
        if (!row.library.measured || !row.floor.measured) continue;
        std::printf("%-26s %-15s %12s %12s %7.2f\n", std::get<0>(key).c_str(),
                    size_text(std::get<1>(key), row.unit).c_str(),
                    bytes_text(row.library.peak_heap).c_str(), bytes_text(row.floor.peak_heap).c_str(),
                    row.floor.peak_heap > 0 ? row.library.peak_heap / row.floor.peak_heap : 0.0);
    }
}

}  // namespace bench
