// text_map against std::unordered_map<std::string, void *> on the same keys (object paths as the
// file database holds them): filling a map, looking every key up, and missing. The time per
// operation of both, and their ratio, are printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_run.h"
#include "text_map.h"

namespace {

// kOps is the count of operations; it sizes kOpNames and the first index of g_ns, and Args passes
// each Op as range(0).
enum Op { kFill, kHit, kMiss, kOps };
const char *const kOpNames[kOps] = {"fill", "hit", "miss"};
// Nanoseconds per operation by [op][map: 0 text_map, 1 unordered_map][size].
std::map<int64_t, double> g_ns[kOps][2];

// Key i sits in plant folder i % 97; i = 100 gives "/projects/plant3/nodes/pump100" plus the tail,
// so ".node" and ".screen" keep hits and misses disjoint.
std::vector<std::string> paths(int64_t n, const char *tail) {
    std::vector<std::string> out;
    out.reserve(size_t(n));
    for (int64_t i = 0; i < n; i++) {
        out.push_back("/projects/plant" + std::to_string(i % 97) + "/nodes/pump" +
                      std::to_string(i) + tail);
    }
    return out;
}

// Both wrappers expose the same add and get, so BM_Map is written once for either map.
struct TextMap {
    text_map m;
    TextMap() { text_map_init(&m, 0); }
    ~TextMap() { text_map_free(&m); }
    void add(const std::string &k, void *v) { text_map_set(&m, k.c_str(), v); }
    void *get(const std::string &k) const { return text_map_get(&m, k.c_str()); }
};

struct StdMap {
    std::unordered_map<std::string, void *> m;
    void add(const std::string &k, void *v) { m[k] = v; }
    void *get(const std::string &k) const {
        auto it = m.find(k);
        return it == m.end() ? nullptr : it->second;
    }
};

template <class Map>
void BM_Map(benchmark::State &state) {
    // Selects the column of g_ns: 0 for TextMap, 1 for StdMap.
    const int which = std::is_same_v<Map, TextMap> ? 0 : 1;
    const Op op = Op(state.range(0));
    const int64_t n = state.range(1);
    const auto keys = paths(n, ".node");
    const auto misses = paths(n, ".screen");
    // Built before timing and used only by the hit and miss runs; its values are the keys'
    // addresses, which are never null.
    Map filled;
    for (const auto &k : keys) filled.add(k, (void *)&k);
    double seconds = 0;
    for (auto _ : state) {
        // The loop keeps its own steady_clock total so main can compare the two maps after every
        // run has finished.
        const auto start = std::chrono::steady_clock::now();
        if (op == kFill) {
            // For fill, a fresh map is built and destroyed inside the timed span, so its
            // destruction is timed too.
            Map m;
            for (const auto &k : keys) m.add(k, (void *)&k);
            benchmark::DoNotOptimize(m);
        } else {
            for (const auto &k : op == kHit ? keys : misses)
                benchmark::DoNotOptimize(filled.get(k));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    state.SetLabel(kOpNames[op]);
    // For example, 1000 keys over 50 iterations taking 0.005 s give 0.005e9 / 50000 = 100 ns per
    // operation.
    g_ns[op][which][n] = seconds * 1e9 / double(state.iterations() * n);
}

void Args(benchmark::internal::Benchmark *b) {
    for (int op = 0; op < kOps; op++) {
        // Registers six runs per map: each operation with 1,000 and with 100,000 keys.
        for (int64_t n : {1000, 100000}) b->Args({op, n});
    }
}
BENCHMARK(BM_Map<TextMap>)->Apply(Args);
BENCHMARK(BM_Map<StdMap>)->Apply(Args);

}  // namespace

int main(int argc, char **argv) {
    // After bench_run returns, the times BM_Map stored are paired by operation and key count.
    const int status = bench_run(argc, argv);
    for (int op = 0; op < kOps; op++) {
        for (const auto &[n, ours] : g_ns[op][0]) {
            auto theirs = g_ns[op][1].find(n);
            // Skips sizes with no unordered_map time and text_map times of zero, which would
            // divide by zero below.
            if (theirs == g_ns[op][1].end() || ours <= 0) continue;
            // The speed-up is unordered_map's time over text_map's, so 150 ns against 100 ns
            // prints 1.50 and values above 1 favour text_map.
            printf("%-4s %7lld keys: text_map %.1f ns, unordered_map %.1f ns, speed-up %.2f\n",
                   kOpNames[op], (long long)n, ours, theirs->second, theirs->second / ours);
        }
    }
    // Returns the status of the benchmark run, whatever the printed table shows.
    return status;
}
