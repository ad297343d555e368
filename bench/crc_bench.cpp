/*
 * Times crc32 and crc16 over one 64 KiB buffer of fixed bytes, each reporting its throughput as
 * bytes per second.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "crc.h"

namespace {

std::vector<uint8_t> buffer(size_t n) {
    std::vector<uint8_t> v(n);
    // Truncated to 8 bits, so i = 2 gives 269, stored as 13; the same bytes on every run.
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + 7);
    return v;
}

void BM_Crc32(benchmark::State &state) {
    const auto buf = buffer(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crc32(buf.data(), uint32_t(buf.size())));
    // Each iteration checks range(0) bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(64 << 10);

void BM_Crc16(benchmark::State &state) {
    const auto buf = buffer(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crc16(buf.data(), uint32_t(buf.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(64 << 10);

}  // namespace
