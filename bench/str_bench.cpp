// The builder's appends and number formatting: the paths every JSON answer and log line takes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "str.h"

namespace {

// The generator is seeded with 1, so every run and every benchmark draws the same n values from
// make.
template <typename T>
std::vector<T> random_values(size_t n, T (*make)(std::mt19937_64 &)) {
    std::mt19937_64 rng(1);
    std::vector<T> v(n);
    for (auto &x : v) x = make(rng);
    return v;
}

// Integers of every width, from one digit to nineteen.
int64_t any_int(std::mt19937_64 &rng) {
    // Shifts the signed value right by 0 to 63 bits; a shift of 63 leaves only 0 or -1, so short
    // and long values both occur.
    return static_cast<int64_t>(rng()) >> (rng() % 64);
}
double any_fraction(std::mt19937_64 &rng) {
    return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
}
double any_whole(std::mt19937_64 &rng) {
    // Dropping 12 more bits leaves at most 51 significant bits, so the conversion to double is
    // exact and the value has no fraction.
    return static_cast<double>(any_int(rng) >> 12);
}

void BM_AppendText(benchmark::State &state) {
    const auto words = state.range(0);
    for (auto _ : state) {
        // Each iteration creates and frees its own builder, so the timing includes the builder's
        // allocation along with the appends.
        str_builder *b = str_init(0);
        for (int64_t i = 0; i < words; i++) str_append_ex(b, "sixteen bytes ok", 16);
        benchmark::DoNotOptimize(b->buf);
        str_free(b);
    }
    // With 4096 words this counts 4096 * 16 = 65,536 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * words * 16);
}
BENCHMARK(BM_AppendText)->Arg(16)->Arg(4096);

// Appends every value to one builder whose memory is kept between iterations.
template <typename T>
void append_all(benchmark::State &state, const std::vector<T> &values,
                int32_t (*append)(str_builder *, T)) {
    str_builder *b = str_init(32 * 1024);
    for (auto _ : state) {
        // Resetting first keeps the output from growing across iterations, so each pass appends
        // the same 1024 values.
        str_reset(b);
        for (T v : values) append(b, v);
        benchmark::DoNotOptimize(b->buf);
    }
    str_free(b);
    state.SetItemsProcessed(state.iterations() * values.size());
}

void BM_AppendInt(benchmark::State &state) {
    append_all(state, random_values<int64_t>(1024, any_int), str_append_int);
}
BENCHMARK(BM_AppendInt);

void BM_AppendDouble(benchmark::State &state) {
    // range(0) selects the generator: 0 gives whole numbers, 1 gives values with fractions between
    // -1e6 and 1e6.
    append_all(state, random_values<double>(1024, state.range(0) ? any_fraction : any_whole),
               str_append_dbl);
}
BENCHMARK(BM_AppendDouble)->ArgName("fraction")->Arg(0)->Arg(1);

void BM_OfDouble(benchmark::State &state) {
    const auto values = random_values<double>(1024, any_fraction);
    // The return of str_of_dbl_ex is passed to DoNotOptimize, so each conversion stays in the
    // timed loop.
    char buf[32];
    for (auto _ : state) {
        for (double v : values) benchmark::DoNotOptimize(str_of_dbl_ex(buf, v));
    }
    state.SetItemsProcessed(state.iterations() * values.size());
}
BENCHMARK(BM_OfDouble);

void BM_JsonObject(benchmark::State &state) {
    for (auto _ : state) {
        str_builder *b = str_json_object();
        // The text holds a quote and a tab, characters a JSON string must escape.
        str_json_add_str(b, "name", "pump \"A\"\tstation 4");
        str_json_add_int(b, "id", 1234567);
        str_json_add_dbl(b, "value", 21.375);
        str_json_add_bool(b, "ok", 1);
        benchmark::DoNotOptimize(b->buf);
        str_free(b);
    }
}
BENCHMARK(BM_JsonObject);

}  // namespace
