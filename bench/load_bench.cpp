// The executable under the full load, on a copy of the demo installation made in the build tree
// (on the disk: /tmp may be tmpfs): 1,000 WebSocket browsers, each logged in and subscribed to
// 100 variables (of 10,000; each variable watched by ten) and to "alarms", while the core
// stand-in (tests/support/sibling.py) pushes 10,000 changes a second, in ten batches, for 60 s.
// Every change must reach every subscriber in order.
//   BM_Load  counters: cpu, the server's CPU seconds per second of the push (from /proc);
//            rss_start_MB, rss_15s_MB, rss_60s_MB, its resident set when the push starts, after
//            15 s and at its end; delivered and lost, the changes checked at the browsers.
// It prints the server's CPU and resident set each 15 s of the run as it goes.
// Then, on an installation of its own, with the shipped settings:
//   BM_PipelinedGetsWithoutReading  one client writes 100 GETs of a 5 MB file (memory-cached)
//            in one write and reads nothing for 15 s, while another asks for the demo's page
//            every 50 ms on a kept-alive connection; beside their aims: the server's memory
//            growth, its CPU in those 15 s and the other client's longest wait. The server's
//            output is read on the test child's own thread meanwhile.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_aim.h"
#include "bench_proc.h"
#include "installation.h"
#include "load_run.h"
#include "loopback.h"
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

// One GET of path on the kept-alive connection *fd to port (made, or made again after the
// server closed it), read to the end of its answer's body: the seconds it took, or -1 when it
// failed. A new connection for every probe would soon be refused by the flood guard.
double timed_get(uint16_t port, int *fd, const std::string &path) {
    const double t0 = bench_now_s();
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int attempt = 0; attempt < 2; attempt++) {
        if (*fd < 0) *fd = test::tcp_client(port);
        if (*fd < 0) return -1;
        std::string got;
        bool whole = false;
        if (write(*fd, req.data(), req.size()) == ssize_t(req.size())) {
            char buf[65536];
            for (ssize_t n; !whole && (n = read(*fd, buf, sizeof buf)) > 0;) {
                got.append(buf, size_t(n));
                const size_t head = got.find("\r\n\r\n");
                const size_t len = got.find("Content-Length: ");
                whole = head != std::string::npos && len != std::string::npos &&
                        got.size() >= head + 4 + strtoull(got.c_str() + len + 16, nullptr, 10);
            }
        }
        if (whole) return got.starts_with("HTTP/1.1 200") ? bench_now_s() - t0 : -1;
        close(*fd);
        *fd = -1;
    }
    return -1;
}

void BM_PipelinedGetsWithoutReading(benchmark::State &state) {
    constexpr int kGets = 100;
    constexpr double kSeconds = 15;
    double grown_mb = 0, cpu_s = 0, longest_ms = 0;
    int failed = 0;
    for (auto _ : state) {
        test::Installation inst(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
        inst.services({});
        std::string big(5u << 20, 'x');
        for (size_t i = 0; i < big.size(); i += 80) big[i] = '\n';
        inst.write("html/big5.js", big);
        if (!inst.start()) {
            state.SkipWithError("the installation did not start");
            return;
        }
        const pid_t pid = inst.server()->pid();
        int probe = -1;
        if (timed_get(inst.port(), &probe, "/index/index.html") < 0) failed++;
        const int64_t rss0 = bench_rss_bytes(pid), cpu0 = bench_process_cpu_ns(pid);
        int64_t rss_most = rss0;
        const int hog = test::tcp_client(inst.port());
        std::string gets;
        for (int i = 0; i < kGets; i++) gets += "GET /big5.js HTTP/1.1\r\nHost: x\r\n\r\n";
        if (hog < 0 || write(hog, gets.data(), gets.size()) != ssize_t(gets.size())) failed++;
        for (const double t0 = bench_now_s(); bench_now_s() - t0 < kSeconds;) {
            const double wait = timed_get(inst.port(), &probe, "/index/index.html");
            if (wait < 0) failed++;
            longest_ms = std::max(longest_ms, wait * 1000);
            rss_most = std::max(rss_most, bench_rss_bytes(pid));
            usleep(50000);
        }
        cpu_s = double(bench_process_cpu_ns(pid) - cpu0) / 1e9;
        grown_mb = double(rss_most - rss0) / 1e6;
        if (hog >= 0) close(hog);
        if (probe >= 0) close(probe);
        if (inst.stop() != 0) failed++;
    }
    if (failed != 0) {
        state.SkipWithError("a request failed, or the server did not stop cleanly");
        return;
    }
    std::printf("pipelined: one link, %d GETs of a 5 MB file, not read for %.0f s (load %.1f)\n",
                kGets, kSeconds, bench_load1());
    bench_aim("pipelined GETs, the server's memory growth", grown_mb, "MB", 16);
    bench_aim("pipelined GETs, the server's CPU", cpu_s, "s", 1);
    bench_aim("pipelined GETs, another client's longest wait", longest_ms, "ms", 100);
    state.counters["grown_MB"] = grown_mb;
    state.counters["cpu_s"] = cpu_s;
    state.counters["longest_ms"] = longest_ms;
}
BENCHMARK(BM_PipelinedGetsWithoutReading)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
