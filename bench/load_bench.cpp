// The executable under the full load, on a copy of the demo installation made in the build tree
// (on the disk: /tmp may be tmpfs): 1,000 WebSocket browsers, each logged in and subscribed to
// 100 variables (of 10,000; each variable watched by ten) and to "alarms", while the core
// stand-in (tests/support/sibling.py) pushes 10,000 changes a second, in ten batches, for 60 s.
// Every change must reach every subscriber in order.
//   BM_Load  counters: cpu, the server's CPU seconds per second of the push (from /proc);
//            rss_start_MB, rss_15s_MB, rss_60s_MB, its resident set when the push starts, after
//            15 s and at its end; delivered and lost, the changes checked at the browsers.
// It prints the server's CPU and resident set each 15 s of the run as it goes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "installation.h"
#include "load_run.h"
#include "sibling.h"

namespace {

void BM_Load(benchmark::State &state) {
    const test::LoadPlan plan{
        .browsers = 1000, .table = 10000, .stride = 10, .rate = 10000, .seconds = 60};
    test::LoadResult r;
    for (auto _ : state) {
        test::Installation inst(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
        test::lay_out_load(inst, plan.table);
        test::Sibling core({"--listen", inst.socket("core")});
        if (!core.ready() || !inst.start()) {
            state.SkipWithError("the installation did not start");
            return;
        }
        double last_cpu = 0;
        const auto watch = [&](int second, const test::ProcSample &s) {
            if (second % 15 != 0) return;
            if (second == 0)
                std::printf("load: start: RSS %.1f MB\n", double(s.rss_kb) / 1024);
            else
                std::printf(
                    "load: %2d s: server CPU %.3f of a core over the last 15 s, RSS %.1f MB\n",
                    second, (s.cpu - last_cpu) / 15, double(s.rss_kb) / 1024);
            std::fflush(stdout);
            last_cpu = s.cpu;
        };
        r = test::load_run(inst, inst.socket("core"), plan, watch);
        const int status = inst.stop();
        if (!r.faults.empty() || status != 0)
            std::printf("load: the server ended with %d; its last output:\n%s\n", status,
                        inst.output_tail().c_str());
    }
    for (const auto &f : r.faults) std::printf("load: fault: %s\n", f.c_str());
    if (!r.faults.empty() || r.lost != 0 || r.seconds.size() < size_t(plan.seconds)) {
        state.SkipWithError("changes were lost or out of order");
        return;
    }
    std::printf("load: %lld changes pushed, %lld deliveries expected, %lld delivered, %lld lost\n",
                (long long)r.published, (long long)r.expected, (long long)r.delivered,
                (long long)r.lost);
    state.counters["cpu"] = (r.seconds.back().cpu - r.start.cpu) / plan.seconds;
    state.counters["rss_start_MB"] = double(r.start.rss_kb) / 1024;
    state.counters["rss_15s_MB"] = double(r.seconds[14].rss_kb) / 1024;
    state.counters["rss_60s_MB"] = double(r.seconds.back().rss_kb) / 1024;
    state.counters["delivered"] = double(r.delivered);
    state.counters["lost"] = double(r.lost);
}
BENCHMARK(BM_Load)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
