/*
 * Times sha256 over a 64 KiB buffer and sha256_hmac over 64-byte and 64 KiB buffers. Each
 * benchmark reports throughput as the iteration count times the buffer length.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "sha256.h"

namespace {

// Fills byte i with i * 131 + 7 cut to eight bits, so every run hashes the same input; index 2
// gives 269, stored as 13.
std::vector<uint8_t> buffer(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + 7);
    return v;
}

void BM_Sha256(benchmark::State &state) {
    const auto buf = buffer(size_t(state.range(0)));
    uint8_t digest[32];
    for (auto _ : state) {
        sha256(digest, buf.data(), buf.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64 << 10);

void BM_Sha256Hmac(benchmark::State &state) {
    const auto buf = buffer(size_t(state.range(0)));
    // sizeof key - 1 leaves out the terminating NUL, so the key is exactly the 32 visible
    // characters.
    const char key[] = "a salt of some thirty-two bytes!";
    uint8_t digest[32];
    for (auto _ : state) {
        sha256_hmac(digest, key, sizeof key - 1, buf.data(), buf.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Hmac)->Arg(64)->Arg(64 << 10);

}  // namespace
