// Shared by the benchmark programs built on Google Benchmark: their run, as Google Benchmark's own
// main makes it, except for the exit status. Google Benchmark exits 0 after a benchmark reported
// an error (SkipWithError); make bench lists the programs that exit otherwise, so such a run
// must end with status 1.
#pragma once

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <vector>

// The console report, noting whether any run reported an error.
class BenchErrorWatch : public benchmark::ConsoleReporter {
   public:
    // Google Benchmark's default layout: colours on a terminal, counters behind each row.
    BenchErrorWatch() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.error_occurred) failed = true;
        ConsoleReporter::ReportRuns(runs);
    }
    bool failed = false;
};

// Runs the benchmarks the command line selects and reports them on the console in its default
// layout (--benchmark_format and --benchmark_counters_tabular are not followed; --benchmark_out
// is). 0, or 1 when an argument is not understood or a benchmark reported an error.
inline int bench_run(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BenchErrorWatch watch;
    benchmark::RunSpecifiedBenchmarks(&watch);
    benchmark::Shutdown();
    return watch.failed ? 1 : 0;
}
