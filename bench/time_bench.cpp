#include "time_.h"

#include <benchmark/benchmark.h>

// Every stored time stamp reads the corrected clock, so its reload check must stay at the cost
// of one coarse-clock reading between the once-a-second looks at the file.
static void BM_TimeMs(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(time_ms());
}
BENCHMARK(BM_TimeMs);

static void BM_TimeMsReal(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(time_ms_real());
}
BENCHMARK(BM_TimeMsReal);

static void BM_TimeToStr(benchmark::State &state) {
    char buf[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(time_to_str(buf, sizeof buf, 1700000000123, nullptr));
}
BENCHMARK(BM_TimeToStr);
