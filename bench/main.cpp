// Times every operation of the library beside its floor in one run and prints the comparison.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include "bench_root.hpp"
#include "cases.hpp"
#include "table_reporter.hpp"

int main(int argc, char** argv) {
    // The library leaves OpenSSL's initialisation to its callers.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Initialize removes the benchmark library's own flags from argv, so whatever remains is
    // unknown to it and ends the run with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!bench::prepare_root()) return 1;

    std::string problem;
    // The chain stops at the first check that fails, so problem holds that check's text. It runs
    // before any registration: a floor that does other work than the library would make its ratio
    // meaningless.
    if (!bench::check_context_floors(problem) || !bench::check_store_floors(problem) ||
        !bench::check_framework_floors(problem) || !bench::check_render_reload_floors(problem) ||
        !bench::check_check_floors(problem)) {
        std::fprintf(stderr, "floor check: %s\n", problem.c_str());
        return 1;
    }

    // This order is the order of the tables' rows, since register_pair numbers each operation when
    // it first sees it.
    bench::register_context_cases();
    bench::register_store_cases();
    bench::register_framework_cases();
    bench::register_render_reload_cases();
    bench::register_check_cases();
    bench::register_template_parse_cases();
    bench::register_probe_queue_cases();

    bench::TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    bench::clear_library_files();
    return reporter.failures() == 0 ? 0 : 1;
}
