// The log on a busy disk: the built executable on a copy of the demo installation in the build
// tree (never /tmp, which may be tmpfs), with the demo's log (10 MB files, 6 kept) and its API
// lines on, while a child of the bench keeps the same disk busy (a loop of 1 MiB writes over a
// 256 MiB file, with an fsync every 16 MiB). Four pages call "user_get" one after the other,
// so that the log grows by megabytes a second and rotates; a prober on a page of its own keeps
// one call in flight for the whole run and times each answer (the children's output is drained by
// their readers' threads, never in the prober's wait).
//   BM_LogOnBusyDisk  counters: calls_s, the load's answers per second; probe_p99_ms and
//                     probe_max_ms, the prober's waits; dropped, the log lines dropped and
//                     counted in the log ("LOGGER: <n> lines dropped").
// Aim: the prober's longest wait under 100 ms. It prints the file system it runs on and how far
// into the run the longest wait began.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_aim.h"
#include "bench_latency.h"
#include "browser.h"
#include "child.h"
#include "installation.h"

namespace {

using Clock = BenchClock;

constexpr int kLoadPages = 4;
constexpr auto kRun = std::chrono::seconds(10);
constexpr double kAimMaxMs = 100;
constexpr char kLogin[] = "logdisk";
constexpr char kPassword[] = "l0gd1sk-Pass";

// The neighbour that keeps the disk busy: one process, so that killing it ends every write.
constexpr char kBusyScript[] =
    "import os, sys\n"
    "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)\n"
    "buf = os.urandom(1 << 20)\n"
    "off = 0\n"
    "while True:\n"
    "    os.pwrite(fd, buf, off)\n"
    "    off = (off + len(buf)) % (256 << 20)\n"
    "    if off % (16 << 20) == 0:\n"
    "        os.fsync(fd)\n";

const std::string kGet = std::string("{\"login\":\"") + kLogin + "\"}";

// The sum of the counts of the "lines dropped" lines of the log folder.
long dropped_lines(const std::string &dir) {
    long n = 0;
    const std::regex note("LOGGER: (\\d+) lines dropped");
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(e.path());
        std::smatch m;
        for (std::string line; std::getline(in, line);)
            if (line.find("LOGGER: ") != std::string::npos && std::regex_search(line, m, note))
                n += std::stol(m[1]);
    }
    return n;
}

void BM_LogOnBusyDisk(benchmark::State &state) {
    double calls_s = 0;
    std::pair<double, double> probe{0, 0};
    long dropped = 0;
    // When the longest wait began, in seconds into the run: the account and session writes that
    // follow the log-ins come about a second in, the log's rotations all along.
    double longest_at = 0;
    for (auto _ : state) {
        test::Installation inst(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
        if (!inst.ready()) {
            state.SkipWithError("no installation");
            return;
        }
        std::printf("log on a busy disk: on %s\n", bench_fs_name(BENCH_WORK_DIR));
        inst.add_user(kLogin, kPassword, true);
        inst.services({});
        inst.settings("ddos_enabled=0\nlogger_maxsize=10000000\nlogger_maxfiles=6\n");
        if (!inst.start()) {
            state.SkipWithError("the installation did not start");
            return;
        }
        test::Child busy({"/usr/bin/python3", "-c", kBusyScript, inst.path("busy.bin")});
        std::atomic<bool> stop{false};
        std::atomic<long> answers{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> load;
        for (int i = 0; i < kLoadPages; i++) {
            load.emplace_back([&] {
                test::Browser page(inst.port());
                bool ok = page.ok() && !page.log_in(kLogin, kPassword).empty();
                for (; ok && !stop; answers++) ok = test::answered(page.call("user_get", kGet));
                if (!ok) failed = true;
            });
        }
        std::vector<double> waits;
        double longest = 0;
        {
            // The children's readers drain their output on threads of their own. The prober
            // takes in none of it while it waits: the server's console lines pile up by tens of
            // megabytes here, and taking them in copies that pile whenever it doubles, for as
            // long as 300 ms, which the prober would count as the server's.
            test::Browser prober(inst.port());
            if (!prober.ok() || prober.log_in(kLogin, kPassword).empty()) failed = true;
            const auto t0 = Clock::now();
            while (!failed && Clock::now() - t0 < kRun) {
                const auto at = Clock::now();
                if (!test::answered(prober.call("user_get", kGet))) failed = true;
                waits.push_back(bench_ms_since(at));
                if (waits.back() > longest) {
                    longest = waits.back();
                    longest_at = std::chrono::duration<double>(at - t0).count();
                }
            }
            calls_s = double(answers) / std::chrono::duration<double>(Clock::now() - t0).count();
        }
        stop = true;
        for (auto &t : load) t.join();
        probe = bench_p99_max(waits);
        const int status = inst.stop();
        dropped = dropped_lines(inst.path("services/server/logs"));
        if (failed || status != 0) {
            std::printf("log on a busy disk: a call failed or the server ended with %d:\n%s\n",
                        status, inst.output_tail().c_str());
            state.SkipWithError("a call failed");
        }
    }
    std::printf(
        "log on a busy disk: %.0f calls/s of load; prober p99 %.1f ms, max %.1f ms (%.1f s in); "
        "%ld log lines dropped\n",
        calls_s, probe.first, probe.second, longest_at, dropped);
    bench_aim("log on a busy disk: the prober's longest wait", probe.second, "ms", kAimMaxMs);
    state.counters["calls_s"] = calls_s;
    state.counters["probe_p99_ms"] = probe.first;
    state.counters["probe_max_ms"] = probe.second;
    state.counters["dropped"] = double(dropped);
}
BENCHMARK(BM_LogOnBusyDisk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
