#include "utf.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

// Object names as the search lower-cases them: mostly ASCII, sometimes Cyrillic or Greek.
std::string sample(const char *word, int copies) {
    std::string s;
    for (int i = 0; i < copies; i++) s += word;
    return s;
}

void BM_Utf8ToLower(benchmark::State &state, const char *word) {
    const std::string text = sample(word, 64);
    for (auto _ : state) {
        char *lower = utf8_to_lower(text.c_str());
        benchmark::DoNotOptimize(lower);
        free(lower);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK_CAPTURE(BM_Utf8ToLower, ascii, "Pump Station 12 ");
BENCHMARK_CAPTURE(BM_Utf8ToLower, cyrillic, "\xD0\x9D\xD0\xB0\xD1\x81\xD0\xBE\xD1\x81 ");
BENCHMARK_CAPTURE(BM_Utf8ToLower, greek,
                  "\xCE\xA3\xCE\xA4\xCE\x91\xCE\x98\xCE\x9C\xCE\x9F\xCE\xA3 ");

void BM_Utf8StrCiStr(benchmark::State &state) {
    const std::string hay = sample("Boiler room / pump ", 32) + "Main VALVE";
    for (auto _ : state) benchmark::DoNotOptimize(utf8_strcistr(hay.c_str(), "main valve"));
    state.SetBytesProcessed(state.iterations() * hay.size());
}
BENCHMARK(BM_Utf8StrCiStr);

// A client's search text against a long name, both made to fail late at every start: the time
// must grow with the length, not with its square.
void BM_Utf8StrCiStrWorstCase(benchmark::State &state) {
    const auto n = static_cast<int>(state.range(0));
    const std::string hay = sample("\xC3\xA9", n);
    const std::string needle = sample("\xC3\x89", n / 2) + "b";
    for (auto _ : state) benchmark::DoNotOptimize(utf8_strcistr(hay.c_str(), needle.c_str()));
    state.SetBytesProcessed(state.iterations() * hay.size());
}
BENCHMARK(BM_Utf8StrCiStrWorstCase)->Arg(1 << 10)->Arg(64 << 10);

}  // namespace
