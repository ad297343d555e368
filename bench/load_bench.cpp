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
//   BM_SlowReaderOfPipelinedGets  one client without a log-in writes 100 GETs of a 5 MB
//            memory-cached file in one write and reads the answers at 20 MB/s through a 4 KiB
//            receive buffer for 10 s: the server's memory growth beside its aim.
//   BM_ManyLinksPipeliningWithoutReading  250 clients without a log-in (from five loopback
//            addresses, under the flood guard's bound on each) each write 2 GETs of a 6.75 MB
//            memory-cached file and read nothing for 20 s: the server's growth at its largest,
//            and 15 s after they closed, beside their aims.
//   BM_ManyLinksDownloadingAnotherClientWaits  250 clients without a log-in, the flood guard
//            off, each write 2 GETs of a 6.75 MB memory-cached file and read the answers as fast
//            as they come, while another asks for the demo's page every 10 ms on a kept-alive
//            connection: its longest wait beside its aim, and how long the downloads took.
//   BM_PostBodiesToAStaticRoute  10 clients without a log-in each announce a 60 MiB body for
//            "POST /index.html" and send 30 MB of it: the server's memory growth.
//   BM_SilentPipelinersAreClosed  20 clients without a log-in each write 222 KB of "GET
//            /index.html" in one write and then neither read nor write: the time until the
//            server has closed the last of them, beside twice the shipped inactivity time.
//   BM_BatchesWaitingBehindFullLinks  20 WebSocket links of one user (a 4 KiB receive buffer,
//            never read, "PING" every 3 s) each send one 15 MB batch of 900 "fdb_list" of a node
//            of 3,000 children: the first answers fill the link and the rest of the batch waits.
//            The server's growth at its largest while they send and for 20 s after, beside the
//            bound of all links' memory (256 MiB) and the margin of 32 MB.
//   BM_MessagesPastTheBounds  an administrator's WebSocket link sends one message past the
//            token bound, "fdb_load" of 4,000,000 one-letter names (answered 5045), and then,
//            on a link of its own, 16 MiB of "[" (not JSON: the link ends), while another client
//            asks for the demo's page every 10 ms on a kept-alive connection: for each, that
//            client's longest wait and the server's CPU, from the message's first byte until its
//            answer or the link's end.
//   BM_ManyLinksSendingLargeMessages  60 of the administrator's WebSocket links each send 15 MB
//            of a text announced at 16 MiB and then hold it: the server's resident set at its
//            largest, beside the bound of all links and a margin of 32 MB, and 15 s after they
//            closed, beside where it started.
//   BM_VersionsOfADocumentReadSlowly  a logged-in administrator saves 90 versions of a 4 MiB
//            document ("fdb_save_doc"), and after each save a new link of his asks for the file
//            and takes 4 KiB of it every 3 s through a 4 KiB receive buffer: the server's resident
//            set at its largest beside its aim, and 15 s after the links closed.
//   BM_GzipCopiesBesideTheLoop  requests without a session (from an address an administrator
//            logged in from, which the flood guard lets take 40 MB answers): the first gzip
//            request of a 40 MB script, then 6 of another dated a day ahead, each followed by HEAD
//            requests until the file goes out as its copy, while another client asks for the demo's
//            page every 50 ms: that client's longest wait, and the server's CPU (the gzip children
//            it reaped included) for the six beside that for the first, in whole copies.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_aim.h"
#include "bench_proc.h"
#include "browser.h"
#include "installation.h"
#include "load_run.h"
#include "loopback.h"
#include "sibling.h"
#include "str.h"
#include "ws_raw.h"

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

// One request on the kept-alive connection *fd to port from the loopback address source (made,
// or made again after the server closed it), read to the end of its answer (its head alone when
// head_only, as for HEAD): the answer's head, or "" when it failed; with bytes, the answer's
// length, head included. The body is counted, not kept.
std::string fetch(uint16_t port, const char *source, int *fd, const std::string &request,
                  bool head_only = false, size_t *bytes = nullptr) {
    for (int attempt = 0; attempt < 2; attempt++) {
        if (*fd < 0) *fd = test::tcp_client_from(source, port);
        if (*fd < 0) return "";
        std::string head;
        uint64_t body = 0, want = UINT64_MAX;
        if (write(*fd, request.data(), request.size()) == ssize_t(request.size())) {
            char buf[65536];
            for (ssize_t n; body < want && (n = read(*fd, buf, sizeof buf)) > 0;) {
                if (want != UINT64_MAX) {
                    body += uint64_t(n);
                    continue;
                }
                head.append(buf, size_t(n));
                const size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                body = head.size() - end - 4;
                head.resize(end + 4);
                const size_t len = head.find("Content-Length: ");
                want = head_only || len == std::string::npos
                           ? 0
                           : strtoull(head.c_str() + len + 16, nullptr, 10);
            }
        }
        if (bytes != nullptr) *bytes = head.size() + size_t(body);
        if (body >= want) return head;
        close(*fd);
        *fd = -1;
    }
    return "";
}

// One GET of path on the kept-alive connection *fd to port, read to the end of its answer's
// body: the seconds it took, or -1 when it failed; with bytes, the answer's length, head
// included. A new connection for every probe would soon be refused by the flood guard.
double timed_get(uint16_t port, int *fd, const std::string &path, size_t *bytes = nullptr) {
    const double t0 = bench_now_s();
    const std::string head =
        fetch(port, "127.0.0.1", fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n", false, bytes);
    return head.starts_with("HTTP/1.1 200") ? bench_now_s() - t0 : -1;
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

// An installation with the shipped settings (and the lines of settings) and a memory-cached
// file of size bytes at html/<name>, started; null (and the benchmark skipped) when it did not
// start.
std::unique_ptr<test::Installation> start_with_file(benchmark::State &state, const char *name,
                                                    size_t size, const std::string &settings = "") {
    auto inst = std::make_unique<test::Installation>(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
    inst->services({});
    if (!settings.empty()) inst->settings(settings);
    std::string big(size, 'x');
    for (size_t i = 0; i < big.size(); i += 80) big[i] = '\n';
    inst->write(std::string("html/") + name, big);
    if (!inst->start()) {
        state.SkipWithError("the installation did not start");
        return nullptr;
    }
    return inst;
}

void BM_SlowReaderOfPipelinedGets(benchmark::State &state) {
    constexpr int kGets = 100;
    constexpr double kSeconds = 10, kRate = 20e6;
    double grown_mb = 0, read_mb = 0;
    int failed = 0;
    for (auto _ : state) {
        auto inst = start_with_file(state, "big5.js", 5u << 20);
        if (inst == nullptr) return;
        const pid_t pid = inst->server()->pid();
        int probe = -1;
        // The file enters the cache before the baseline is taken.
        if (timed_get(inst->port(), &probe, "/big5.js") < 0) failed++;
        const int64_t rss0 = bench_rss_bytes(pid);
        int64_t rss_most = rss0;
        const int slow = test::tcp_client(inst->port(), 4096);
        std::string gets;
        for (int i = 0; i < kGets; i++) gets += "GET /big5.js HTTP/1.1\r\nHost: x\r\n\r\n";
        if (slow < 0 || write(slow, gets.data(), gets.size()) != ssize_t(gets.size())) failed++;
        double taken = 0, sampled = 0;
        char buf[4096];
        for (const double t0 = bench_now_s(); slow >= 0 && bench_now_s() - t0 < kSeconds;) {
            // Reads only what the pace allows so far, then waits a little.
            while (taken < (bench_now_s() - t0) * kRate) {
                const ssize_t n = recv(slow, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) break;
                taken += double(n);
            }
            // The resident set is read every 10 ms: reading it is costlier than a read.
            if (bench_now_s() - sampled >= 0.01) {
                rss_most = std::max(rss_most, bench_rss_bytes(pid));
                sampled = bench_now_s();
            }
            // A 4 KiB window holds 0.2 ms of the pace: the reader looks again as often.
            usleep(100);
        }
        grown_mb = double(rss_most - rss0) / 1e6;
        read_mb = taken / 1e6;
        if (slow >= 0) close(slow);
        if (probe >= 0) close(probe);
        if (inst->stop() != 0) failed++;
    }
    if (failed != 0) {
        state.SkipWithError("a request failed, or the server did not stop cleanly");
        return;
    }
    std::printf("slow reader: %d pipelined GETs of a 5 MB file, %.0f MB read in %.0f s\n", kGets,
                read_mb, kSeconds);
    bench_aim("slow reader of pipelined GETs, the server's memory growth", grown_mb, "MB", 32);
    state.counters["grown_MB"] = grown_mb;
    state.counters["read_MB"] = read_mb;
}
BENCHMARK(BM_SlowReaderOfPipelinedGets)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ManyLinksPipeliningWithoutReading(benchmark::State &state) {
    constexpr int kLinks = 250, kSources = 5;
    constexpr size_t kSize = 6750000;
    constexpr double kHoldSeconds = 20, kAfterSeconds = 15;
    double grown_mb = 0, after_mb = 0;
    int failed = 0, connected = 0;
    for (auto _ : state) {
        auto inst = start_with_file(state, "big675.js", kSize);
        if (inst == nullptr) return;
        const pid_t pid = inst->server()->pid();
        int probe = -1;
        if (timed_get(inst->port(), &probe, "/big675.js") < 0) failed++;
        if (probe >= 0) close(probe);
        const int64_t rss0 = bench_rss_bytes(pid);
        int64_t rss_most = rss0;
        const std::string gets =
            "GET /big675.js HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /big675.js HTTP/1.1\r\nHost: x\r\n\r\n";
        std::vector<int> links;
        for (int i = 0; i < kLinks; i++) {
            const std::string source = "127.0.1." + std::to_string(1 + i % kSources);
            const int fd = test::tcp_client_from(source.c_str(), inst->port());
            if (fd < 0) continue;
            connected++;
            links.push_back(fd);
            (void)!write(fd, gets.data(), gets.size());
        }
        for (const double t0 = bench_now_s(); bench_now_s() - t0 < kHoldSeconds;) {
            rss_most = std::max(rss_most, bench_rss_bytes(pid));
            usleep(100000);
        }
        for (int fd : links) close(fd);
        usleep(useconds_t(kAfterSeconds * 1e6));
        grown_mb = double(rss_most - rss0) / 1e6;
        after_mb = double(bench_rss_bytes(pid) - rss0) / 1e6;
        if (inst->stop() != 0) failed++;
    }
    if (failed != 0) {
        state.SkipWithError("a request failed, or the server did not stop cleanly");
        return;
    }
    std::printf("many links: %d of %d connected, 2 pipelined GETs of a 6.75 MB file each\n",
                connected, kLinks);
    bench_aim("250 links pipelining, the server's growth at its largest", grown_mb, "MB",
              (256u << 20) / 1e6 + 32);
    bench_aim("250 links pipelining, the server's growth 15 s after they closed", after_mb, "MB",
              32);
    state.counters["grown_MB"] = grown_mb;
    state.counters["after_MB"] = after_mb;
}
BENCHMARK(BM_ManyLinksPipeliningWithoutReading)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Reads every link of links on a thread of its own, as fast as the server sends: each is done,
// and closed, once it holds want bytes (or the server closed it).
class Downloads {
   public:
    Downloads(std::vector<int> links, size_t want) : links_(std::move(links)), want_(want) {
        thread_ = std::thread([this] { run(); });
    }
    ~Downloads() {
        stop_ = true;
        thread_.join();
        for (int fd : links_)
            if (fd >= 0) close(fd);
    }
    Downloads(const Downloads &) = delete;
    Downloads &operator=(const Downloads &) = delete;
    int done() const { return done_; }
    double last_s() const { return last_s_; }

   private:
    void run() {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        std::vector<size_t> got(links_.size(), 0);
        for (size_t i = 0; i < links_.size(); i++) {
            fcntl(links_[i], F_SETFL, fcntl(links_[i], F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            epoll_ctl(ep, EPOLL_CTL_ADD, links_[i], &ev);
        }
        std::vector<char> buf(1u << 20);
        epoll_event events[64];
        while (!stop_ && done_ < int(links_.size())) {
            const int n = epoll_wait(ep, events, 64, 10);
            for (int e = 0; e < n; e++) {
                const size_t i = events[e].data.u64;
                const ssize_t r = read(links_[i], buf.data(), buf.size());
                if (r > 0) got[i] += size_t(r);
                if (r == 0 || got[i] >= want_) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, links_[i], nullptr);
                    close(links_[i]);
                    links_[i] = -1;
                    done_++;
                    last_s_ = bench_now_s();
                }
            }
        }
        close(ep);
    }

    std::vector<int> links_;
    const size_t want_;
    std::atomic<bool> stop_{false};
    std::atomic<int> done_{0};
    std::atomic<double> last_s_{0};
    std::thread thread_;
};

void BM_ManyLinksDownloadingAnotherClientWaits(benchmark::State &state) {
    constexpr int kLinks = 250;
    constexpr size_t kSize = 6750000;
    constexpr double kGiveUp = 120;
    double longest_ms = 0, seconds = 0, cpu_s = 0;
    int failed = 0, done = 0, probes = 0;
    for (auto _ : state) {
        // The flood guard would hold each address's pace: the loop's own sharing is measured.
        auto inst = start_with_file(state, "big675.js", kSize, "ddos_enabled=0\n");
        if (inst == nullptr) return;
        const pid_t pid = inst->server()->pid();
        // The file enters the cache first; its answer's length tells when a link is done.
        int probe = -1;
        size_t answer = 0;
        if (timed_get(inst->port(), &probe, "/big675.js", &answer) < 0) failed++;
        if (timed_get(inst->port(), &probe, "/index/index.html") < 0) failed++;
        const std::string gets =
            "GET /big675.js HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /big675.js HTTP/1.1\r\nHost: x\r\n\r\n";
        std::vector<int> links;
        for (int i = 0; i < kLinks; i++) {
            const int fd = test::tcp_client(inst->port());
            if (fd < 0) {
                failed++;
                continue;
            }
            links.push_back(fd);
        }
        const int64_t cpu0 = bench_process_cpu_ns(pid);
        const double t0 = bench_now_s();
        for (int fd : links)
            if (write(fd, gets.data(), gets.size()) != ssize_t(gets.size())) failed++;
        {
            // The answers' heads differ in no more than their dates' digits: a link is done a
            // few bytes before its end.
            Downloads downloads(links, 2 * answer - 16);
            while (downloads.done() < int(links.size()) && bench_now_s() - t0 < kGiveUp) {
                const double wait = timed_get(inst->port(), &probe, "/index/index.html");
                if (wait < 0) failed++;
                longest_ms = std::max(longest_ms, wait * 1000);
                probes++;
                usleep(10000);
            }
            done = downloads.done();
            seconds = (done == int(links.size()) ? downloads.last_s() : bench_now_s()) - t0;
        }
        cpu_s = double(bench_process_cpu_ns(pid) - cpu0) / 1e9;
        if (probe >= 0) close(probe);
        if (inst->stop() != 0) failed++;
    }
    if (failed != 0 || done < kLinks) {
        state.SkipWithError("a request failed, or the server did not stop cleanly");
        return;
    }
    std::printf(
        "many downloads: %d links, 2 pipelined GETs of a 6.75 MB file each, read in %.1f s "
        "(%.0f MB/s, %.1f s of the server's CPU), %d probes (load %.1f)\n",
        kLinks, seconds, 2.0 * kLinks * double(kSize) / 1e6 / seconds, cpu_s, probes,
        bench_load1());
    bench_aim("250 links downloading, another client's longest wait", longest_ms, "ms", 100);
    state.counters["longest_ms"] = longest_ms;
    state.counters["seconds"] = seconds;
    state.counters["cpu_s"] = cpu_s;
}
BENCHMARK(BM_ManyLinksDownloadingAnotherClientWaits)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_PostBodiesToAStaticRoute(benchmark::State &state) {
    constexpr int kLinks = 10;
    constexpr size_t kAnnounced = 60u << 20, kSent = 30000000;
    double grown_mb = 0, sent_mb = 0;
    int failed = 0;
    for (auto _ : state) {
        test::Installation inst(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
        inst.services({});
        if (!inst.start()) {
            state.SkipWithError("the installation did not start");
            return;
        }
        const pid_t pid = inst.server()->pid();
        const int64_t rss0 = bench_rss_bytes(pid);
        int64_t rss_most = rss0;
        const std::string head = "POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(kAnnounced) + "\r\n\r\n";
        const std::string piece(1u << 20, 'b');
        std::vector<int> links;
        for (int i = 0; i < kLinks; i++) {
            const int fd = test::tcp_client(inst.port());
            if (fd < 0) {
                failed++;
                continue;
            }
            // A server that stopped reading must not hold the bench for ever.
            const timeval limit{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) failed++;
            links.push_back(fd);
        }
        // Round by round, a mebibyte on each link, so that all bodies grow together.
        double sent = 0;
        for (size_t done = 0; done < kSent; done += piece.size()) {
            const size_t n = std::min(piece.size(), kSent - done);
            for (int fd : links)
                if (send(fd, piece.data(), n, MSG_NOSIGNAL) == ssize_t(n)) sent += double(n);
            rss_most = std::max(rss_most, bench_rss_bytes(pid));
        }
        usleep(500000);
        rss_most = std::max(rss_most, bench_rss_bytes(pid));
        grown_mb = double(rss_most - rss0) / 1e6;
        sent_mb = sent / 1e6;
        for (int fd : links) close(fd);
        if (inst.stop() != 0) failed++;
    }
    if (failed != 0) {
        state.SkipWithError("a client could not connect, or the server did not stop cleanly");
        return;
    }
    std::printf("bodies: %d links, %.0f MB sent of bodies announced at 60 MiB each\n", kLinks,
                sent_mb);
    bench_aim("bodies to a static route, the server's memory growth", grown_mb, "MB", 16);
    state.counters["grown_MB"] = grown_mb;
}
BENCHMARK(BM_PostBodiesToAStaticRoute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Whether the server has ended the connection fd: its end has sent a FIN or a reset, which the
// socket's state shows even while the answers before it wait unread.
bool ended_by_peer(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
           info.tcpi_state != TCP_ESTABLISHED;
}

void BM_SilentPipelinersAreClosed(benchmark::State &state) {
    constexpr int kLinks = 20;
    constexpr size_t kPipelined = 222000;
    // The shipped "inactivity_timeout"; the bench waits for three of them at the most.
    constexpr double kInactivity = 10, kGiveUp = 3 * kInactivity;
    double last_s = 0;
    int failed = 0, closed = 0;
    for (auto _ : state) {
        test::Installation inst(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
        inst.services({});
        // The flood guard would close them sooner for the bytes they sent: the inactivity watch
        // alone is measured.
        inst.settings("ddos_enabled=0\n");
        if (!inst.start()) {
            state.SkipWithError("the installation did not start");
            return;
        }
        std::string gets;
        while (gets.size() < kPipelined) gets += "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
        std::vector<int> links;
        const double t0 = bench_now_s();
        for (int i = 0; i < kLinks; i++) {
            const int fd = test::tcp_client(inst.port());
            if (fd < 0 || send(fd, gets.data(), gets.size(), MSG_NOSIGNAL) != ssize_t(gets.size()))
                failed++;
            if (fd >= 0) links.push_back(fd);
        }
        std::vector<bool> ended(links.size(), false);
        while (closed < int(links.size()) && bench_now_s() - t0 < kGiveUp) {
            for (size_t i = 0; i < links.size(); i++) {
                if (ended[i] || !ended_by_peer(links[i])) continue;
                ended[i] = true;
                closed++;
                last_s = bench_now_s() - t0;
            }
            usleep(50000);
        }
        if (closed < int(links.size())) last_s = bench_now_s() - t0;
        for (int fd : links) close(fd);
        if (inst.stop() != 0) failed++;
    }
    if (failed != 0) {
        state.SkipWithError("a client could not connect, or the server did not stop cleanly");
        return;
    }
    std::printf("silent pipeliners: %d of %d closed by the server after %.1f s\n", closed, kLinks,
                last_s);
    bench_aim("silent pipelining links, all closed after", closed == kLinks ? last_s : kGiveUp, "s",
              2 * kInactivity);
    state.counters["closed"] = closed;
    state.counters["last_s"] = last_s;
}
BENCHMARK(BM_SilentPipelinersAreClosed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A WebSocket client of port with a receive buffer of rcvbuf bytes, logged in as login: the
// blocking socket, or -1.
int logged_in_ws(uint16_t port, int rcvbuf, const std::string &login, const std::string &password) {
    const int fd = test::tcp_client(port, rcvbuf);
    if (fd < 0 || !test::ws_upgrade(fd)) return -1;
    const timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string in;
    // The answer to the call with id, read from the frames as they come; "" when none came.
    const auto answer = [&](const std::string &id) {
        char buf[4096];
        for (;;) {
            size_t head = 0, len = 0;
            while (test::ws_frame_at(in, 0, head, len)) {
                const std::string text = in.substr(head, len);
                in.erase(0, head + len);
                if (text.find("\"id\":\"" + id + "\"") != std::string::npos) return text;
            }
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return std::string();
            in.append(buf, size_t(n));
        }
    };
    const auto call = [&](const std::string &id, const std::string &method,
                          const std::string &params) {
        const std::string frame =
            test::ws_masked_frame(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method +
                                  R"(","params":)" + params + "}");
        return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size())
                   ? answer(id)
                   : std::string();
    };
    const std::string got =
        call("1", "user_login", R"({"login":")" + login + R"(","password":")" + password + "\"}");
    const size_t at = got.find("\"result\":\"");
    if (at == std::string::npos) {
        close(fd);
        return -1;
    }
    const std::string token = got.substr(at + 10, got.find('"', at + 10) - at - 10);
    if (!test::answered(
            call("2", "user_tokin", R"({"login":")" + login + R"(","token":")" + token + "\"}"))) {
        close(fd);
        return -1;
    }
    return fd;
}

void BM_BatchesWaitingBehindFullLinks(benchmark::State &state) {
    constexpr int kLinks = 20, kCalls = 900, kChildren = 3000;
    constexpr size_t kBatch = 15000000;
    constexpr double kSendSeconds = 60, kHoldSeconds = 20, kPing = 3;
    const char *const login = "batcher";
    const char *const password = "batcher-pass1";
    double grown_mb = 0, start_mb = 0;
    int failed = 0, sent = 0;
    for (auto _ : state) {
        test::Installation inst(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
        inst.services({});
        inst.add_user(login, password, true);
        for (int i = 0; i < kChildren; i++)
            inst.write(
                "data/projects/demo.project/nodes/wide/c" + std::to_string(i) + "/@prop.json",
                "{}");
        if (!inst.start()) {
            state.SkipWithError("the installation did not start");
            return;
        }
        const pid_t pid = inst.server()->pid();
        // Each call is padded so that the batch has the size of the attack.
        const size_t call_size = kBatch / kCalls;
        std::string batch = "[";
        for (int i = 0; i < kCalls; i++) {
            std::string call = R"({"jsonrpc":"2.0","id":"l)" + std::to_string(i) +
                               R"(","method":"fdb_list","params":{"path":)"
                               R"("/projects/demo.project/nodes/wide","pad":")";
            call +=
                std::string(call_size > call.size() + 4 ? call_size - call.size() - 4 : 0, 'p') +
                "\"}}";
            batch += (i != 0 ? "," : "") + call;
        }
        batch += "]";
        const std::string frame = test::ws_masked_frame(batch);
        batch.clear();
        std::vector<int> links;
        for (int i = 0; i < kLinks; i++) {
            const int fd = logged_in_ws(inst.port(), 4096, login, password);
            if (fd < 0) {
                failed++;
                continue;
            }
            links.push_back(fd);
        }
        const int64_t rss0 = bench_rss_bytes(pid);
        int64_t rss_most = rss0;
        // All the batches at once, a piece on each link in turn, as far as the server reads
        // them; a link it closes, or stops reading for good, is left.
        std::vector<size_t> at(links.size(), 0);
        for (const double t0 = bench_now_s(); bench_now_s() - t0 < kSendSeconds;) {
            bool more = false;
            for (size_t i = 0; i < links.size(); i++) {
                if (at[i] >= frame.size()) continue;
                const ssize_t n = send(links[i], frame.data() + at[i],
                                       std::min<size_t>(frame.size() - at[i], 1u << 20),
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) at[i] += size_t(n);
                if (n < 0 && errno != EAGAIN) at[i] = frame.size() + 1;
                more |= at[i] < frame.size();
            }
            rss_most = std::max(rss_most, bench_rss_bytes(pid));
            if (!more) break;
            usleep(1000);
        }
        sent = int(std::count(at.begin(), at.end(), frame.size()));
        const std::string ping = test::ws_masked_frame("PING");
        double pinged = bench_now_s();
        for (const double t0 = bench_now_s(); bench_now_s() - t0 < kHoldSeconds;) {
            if (bench_now_s() - pinged >= kPing) {
                pinged = bench_now_s();
                for (int fd : links)
                    (void)!send(fd, ping.data(), ping.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            rss_most = std::max(rss_most, bench_rss_bytes(pid));
            usleep(100000);
        }
        grown_mb = double(rss_most - rss0) / 1e6;
        start_mb = double(rss0) / 1e6;
        for (int fd : links) close(fd);
        if (inst.stop() != 0) failed++;
    }
    if (failed != 0) {
        state.SkipWithError("a client could not log in, or the server did not stop cleanly");
        return;
    }
    std::printf(
        "waiting batches: %d links of one user, %d sent a 15 MB batch of %d fdb_list whole; RSS "
        "%.1f MB at the start, %.1f MB at its largest (load %.1f)\n",
        kLinks, sent, kCalls, start_mb, start_mb + grown_mb, bench_load1());
    bench_aim("waiting batches behind full links, the server's growth at its largest", grown_mb,
              "MB", (256u << 20) / 1e6 + 32);
    state.counters["grown_MB"] = grown_mb;
    state.counters["sent"] = sent;
}
BENCHMARK(BM_BatchesWaitingBehindFullLinks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- Messages past the bounds ----

constexpr char kAdmin[] = "root";
constexpr char kAdminPassword[] = "r00t-Pass";
// The shipped bound of the memory of all links, and the margin by which the server's resident set
// may pass it: what the process holds beside its links' memory (its own tables, the allocator's
// slack, the pages of a block half given back).
constexpr double kBoundOfAllLinksMb = (256u << 20) / 1e6, kMarginMb = 32;

// An installation with the shipped settings and an administrator, started, with that
// administrator logged in on page (which authorizes the loopback address with the flood guard).
struct AdminRun {
    test::Installation inst{SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR};
    std::unique_ptr<test::Browser> page;
    std::string token;  // "" when something failed, and the benchmark is skipped
    pid_t pid = 0;

    explicit AdminRun(benchmark::State &state) {
        inst.services({});
        inst.add_user(kAdmin, kAdminPassword, true);
        if (!inst.start()) {
            state.SkipWithError("the installation did not start");
            return;
        }
        pid = inst.server()->pid();
        page = std::make_unique<test::Browser>(inst.port());
        token = page->log_in(kAdmin, kAdminPassword);
        if (token.empty()) state.SkipWithError("the administrator could not log in");
    }
    // Whether the server stopped cleanly.
    bool stop() {
        page.reset();
        return inst.stop() == 0;
    }
};

// A WebSocket link to port bound to the session of token, as a page's second tab is (blocking,
// reads time out after 10 s); -1 when the connect or the log-in failed.
int logged_in_link(uint16_t port, const std::string &token) {
    const int fd = test::ws_connect(port);
    if (fd < 0) return -1;
    const timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string tokin = test::ws_masked_frame(
        std::string(R"({"jsonrpc":"2.0","id":"t","method":"user_tokin","params":{"login":")") +
        kAdmin + R"(","token":")" + token + "\"}}");
    std::string in;
    size_t head = 0, len = 0;
    bool ok = write(fd, tokin.data(), tokin.size()) == ssize_t(tokin.size());
    while (ok && !test::ws_frame_at(in, 0, head, len)) {
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        ok = n > 0;
        if (ok) in.append(buf, size_t(n));
    }
    if (ok && in.substr(head, len).find("\"result\":true") != std::string::npos) return fd;
    close(fd);
    return -1;
}

// The frame of a client's text of n bytes, the payload all of c, masked.
std::string text_frame(size_t n, char c) {
    return test::ws_frame(1, std::string(n, c), true, true, 0, 0x11223344);
}

void BM_MessagesPastTheBounds(benchmark::State &state) {
    struct Message {
        const char *name;
        std::string frame;
        bool answered;  // answered 5045, or else the link ends
        double longest_ms = 0, cpu_s = 0;
    };
    std::string docs = R"({"jsonrpc":"2.0","id":"x0","method":"fdb_load","params":)"
                       R"({"path":"/projects/demo.project","docs":["a")";
    for (int i = 1; i < 4000000; i++) docs += R"(,"a")";
    docs += "]}}";
    Message messages[] = {
        {"\"fdb_load\" of 4,000,000 one-letter names", test::ws_masked_frame(docs), true},
        {"16 MiB of \"[\"", text_frame(16u << 20, '['), false},
    };
    int failed = 0;
    for (auto _ : state) {
        AdminRun run(state);
        if (run.token.empty()) return;
        const uint16_t port = run.inst.port();
        int probe = -1;
        if (timed_get(port, &probe, "/index/index.html") < 0) failed++;
        for (Message &m : messages) {
            const int fd = logged_in_link(port, run.token);
            if (fd < 0) {
                failed++;
                continue;
            }
            // The sender writes the message and reads until its answer, or until the server ends
            // the link; meanwhile the other client asks.
            bool done = false, outcome = false;
            std::mutex lock;
            const int64_t cpu0 = bench_process_cpu_ns(run.pid);
            std::thread sender([&] {
                bool ok = send(fd, m.frame.data(), m.frame.size(), MSG_NOSIGNAL) ==
                          ssize_t(m.frame.size());
                std::string in;
                char buf[65536];
                for (ssize_t n; ok && (n = read(fd, buf, sizeof buf)) > 0;) {
                    in.append(buf, size_t(n));
                    if (in.find("\"code\":5045") != std::string::npos) break;
                }
                std::lock_guard<std::mutex> hold(lock);
                outcome = m.answered ? in.find("\"code\":5045") != std::string::npos
                                     : ok && read(fd, buf, sizeof buf) <= 0;
                done = true;
            });
            for (;;) {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    if (done) break;
                }
                const double wait = timed_get(port, &probe, "/index/index.html");
                if (wait < 0) failed++;
                m.longest_ms = std::max(m.longest_ms, wait * 1000);
                usleep(10000);
            }
            sender.join();
            m.cpu_s = double(bench_process_cpu_ns(run.pid) - cpu0) / 1e9;
            if (!outcome) {
                std::printf("past the bounds: %s: not %s\n", m.name,
                            m.answered ? "answered 5045" : "ended by the server");
                failed++;
            }
            close(fd);
        }
        if (probe >= 0) close(probe);
        if (!run.stop()) failed++;
    }
    if (failed != 0) {
        state.SkipWithError(
            "a message was not refused, a request failed, or the server did not "
            "stop cleanly");
        return;
    }
    std::printf("past the bounds: the other client asked every 10 ms (load %.1f)\n", bench_load1());
    for (const Message &m : messages) {
        std::printf("past the bounds: %s: the server's CPU %.3f s\n", m.name, m.cpu_s);
        bench_aim((std::string(m.name) + ", another client's longest wait").c_str(), m.longest_ms,
                  "ms", 100);
    }
    state.counters["names_longest_ms"] = messages[0].longest_ms;
    state.counters["names_cpu_s"] = messages[0].cpu_s;
    state.counters["brackets_longest_ms"] = messages[1].longest_ms;
    state.counters["brackets_cpu_s"] = messages[1].cpu_s;
}
BENCHMARK(BM_MessagesPastTheBounds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ManyLinksSendingLargeMessages(benchmark::State &state) {
    constexpr int kLinks = 60;
    constexpr size_t kAnnounced = 16u << 20, kSent = 15000000, kPiece = 1u << 20;
    constexpr double kAfterSeconds = 15;
    // The frame's head announces 16 MiB; 15 MB of its payload follow it.
    const std::string whole = text_frame(kAnnounced, 'x');
    const std::string frame = whole.substr(0, whole.size() - kAnnounced + kSent);
    double rss0_mb = 0, most_mb = 0, after_mb = 0;
    int failed = 0, ended = 0;
    for (auto _ : state) {
        AdminRun run(state);
        if (run.token.empty()) return;
        const uint16_t port = run.inst.port();
        std::vector<int> links;
        for (int i = 0; i < kLinks; i++) {
            const int fd = logged_in_link(port, run.token);
            if (fd < 0) {
                failed++;
                continue;
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            links.push_back(fd);
        }
        const int64_t rss0 = bench_rss_bytes(run.pid);
        int64_t rss_most = rss0;
        // Round by round, a piece on each link still open, so that all messages grow together. A
        // server that neither reads a link nor ends it fails the run within a minute.
        std::vector<size_t> sent(links.size(), 0);
        std::vector<bool> open(links.size(), true);
        const double t0 = bench_now_s();
        for (bool more = true; more;) {
            if (bench_now_s() - t0 > 60) {
                std::printf("large messages: a link was neither read nor ended\n");
                failed++;
                break;
            }
            more = false;
            for (size_t i = 0; i < links.size(); i++) {
                if (!open[i] || sent[i] == frame.size()) continue;
                const size_t n = std::min(kPiece, frame.size() - sent[i]);
                const ssize_t w = send(links[i], frame.data() + sent[i], n, MSG_NOSIGNAL);
                if (w > 0) sent[i] += size_t(w);
                if (w < 0 && errno != EAGAIN) open[i] = false;
                more |= open[i] && sent[i] < frame.size();
            }
            rss_most = std::max(rss_most, bench_rss_bytes(run.pid));
            usleep(1000);
        }
        // The server reads what waits in the sockets; the links then hold their messages.
        for (const double t1 = bench_now_s(); bench_now_s() - t1 < 2;) {
            rss_most = std::max(rss_most, bench_rss_bytes(run.pid));
            usleep(10000);
        }
        for (int fd : links) ended += ended_by_peer(fd) ? 1 : 0;
        for (int fd : links) close(fd);
        usleep(useconds_t(kAfterSeconds * 1e6));
        rss0_mb = double(rss0) / 1e6;
        most_mb = double(rss_most) / 1e6;
        after_mb = double(bench_rss_bytes(run.pid) - rss0) / 1e6;
        if (!run.stop()) failed++;
    }
    if (failed != 0) {
        state.SkipWithError(
            "a link could not log in or was neither read nor ended, or the server did not stop "
            "cleanly");
        return;
    }
    std::printf(
        "large messages: %d links each sent 15 MB of 16 MiB; the server ended %d of them; its "
        "resident set %.1f MB before (load %.1f)\n",
        kLinks, ended, rss0_mb, bench_load1());
    bench_aim(
        "60 links each sending 15 MB of a 16 MiB message, the server's resident set at its "
        "largest",
        most_mb, "MB", kBoundOfAllLinksMb + kMarginMb);
    bench_aim(
        "60 links each sending 15 MB of a 16 MiB message, the server's growth 15 s after "
        "they closed",
        after_mb, "MB", 32);
    state.counters["rss_most_MB"] = most_mb;
    state.counters["after_MB"] = after_mb;
    state.counters["ended"] = ended;
}
BENCHMARK(BM_ManyLinksSendingLargeMessages)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Links that each take 4 KiB of their answer every few seconds, as slow readers do, on a thread
// of their own, which also keeps the server's largest resident set while they read.
class SlowReaders {
   public:
    SlowReaders(pid_t server, double every) : server_(server), every_(every) {
        thread_ = std::thread([this] { run(); });
    }
    ~SlowReaders() {
        stop_ = true;
        thread_.join();
        close_all();
    }
    SlowReaders(const SlowReaders &) = delete;
    SlowReaders &operator=(const SlowReaders &) = delete;

    // A link that asked for its answer; it is read as soon as its answer begins, and then every
    // `every` seconds.
    void add(int fd) {
        std::lock_guard<std::mutex> hold(mutex_);
        links_.push_back({fd, 0, false, false, false});
    }
    int64_t most_rss() {
        std::lock_guard<std::mutex> hold(mutex_);
        return most_;
    }
    // Links whose answer began "200", and links the server ended.
    int answered() {
        return count([](const link &l) { return l.ok; });
    }
    int ended() {
        return count([](const link &l) { return l.ended; });
    }
    void close_all() {
        std::lock_guard<std::mutex> hold(mutex_);
        for (link &l : links_)
            if (l.fd >= 0) close(l.fd);
        links_.clear();
    }

   private:
    struct link {
        int fd;
        double next;
        bool began, ok, ended;
    };
    template <typename F>
    int count(F f) {
        std::lock_guard<std::mutex> hold(mutex_);
        return int(std::count_if(links_.begin(), links_.end(), f));
    }
    void run() {
        char buf[4096];
        while (!stop_) {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                const double now = bench_now_s();
                for (link &l : links_) {
                    if (l.ended || now < l.next) continue;
                    const ssize_t n = recv(l.fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN)) l.ended = true;
                    if (n <= 0 && !l.began) continue;
                    if (!l.began) l.ok = n >= 12 && memcmp(buf, "HTTP/1.1 200", 12) == 0;
                    l.began = true;
                    l.next = now + every_;
                }
                most_ = std::max(most_, bench_rss_bytes(server_));
            }
            usleep(100000);
        }
    }

    pid_t server_;
    double every_;
    std::mutex mutex_;
    std::vector<link> links_;
    int64_t most_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_VersionsOfADocumentReadSlowly(benchmark::State &state) {
    constexpr int kVersions = 90;
    constexpr size_t kSize = 4u << 20;
    constexpr double kEvery = 3, kHoldSeconds = 10, kAfterSeconds = 15;
    constexpr char kNode[] = "/projects/demo.project/nodes/plant.node";
    double start_mb = 0, most_mb = 0, after_mb = 0;
    int failed = 0, answered = 0, ended = 0;
    for (auto _ : state) {
        test::Installation inst(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
        inst.services({});
        inst.add_user(kAdmin, kAdminPassword, true);
        if (!inst.start()) {
            state.SkipWithError("the installation did not start");
            return;
        }
        const pid_t pid = inst.server()->pid();
        test::Browser admin(inst.port());
        const std::string token = admin.ok() ? admin.log_in(kAdmin, kAdminPassword) : "";
        if (token.empty()) failed++;
        const std::string get = std::string("GET ") + kNode +
                                "/@manual.pdf HTTP/1.1\r\nHost: x\r\n" + "Cookie: login=" + kAdmin +
                                "; token=" + token + "\r\n\r\n";
        const int64_t rss0 = bench_rss_bytes(pid);
        {
            SlowReaders readers(pid, kEvery);
            std::string doc(kSize, 0);
            for (int v = 0; v < kVersions && failed == 0; v++) {
                for (size_t i = 0; i < kSize; i++) doc[i] = char('a' + (i * 7 + size_t(v)) % 26);
                char *b64 = str_base64_encode(doc.data(), int32_t(kSize));
                const std::string saved = admin.call(
                    "fdb_save_doc", std::string(R"({"path":")") + kNode +
                                        R"(","file":"@manual.pdf","format":"base64","data":")" +
                                        b64 + "\"}");
                free(b64);
                if (!test::answered(saved)) failed++;
                const int fd = test::tcp_client(inst.port(), 4096);
                if (fd < 0 || write(fd, get.data(), get.size()) != ssize_t(get.size())) failed++;
                if (fd >= 0) readers.add(fd);
            }
            usleep(useconds_t(kHoldSeconds * 1e6));
            answered = readers.answered();
            ended = readers.ended();
            most_mb = double(readers.most_rss()) / 1e6;
        }
        usleep(useconds_t(kAfterSeconds * 1e6));
        start_mb = double(rss0) / 1e6;
        after_mb = double(bench_rss_bytes(pid) - rss0) / 1e6;
        if (inst.stop() != 0) failed++;
    }
    if (failed != 0 || answered != kVersions) {
        state.SkipWithError("a save or a request failed, or the server did not stop cleanly");
        return;
    }
    // What stays after the links closed is mostly the caches' (documents and files, 16 MB each
    // at most), which outlive them by design: it has no aim of its own.
    std::printf(
        "versions: %d saves of a 4 MiB document, each read by a new link at 4 KiB every %.0f s; "
        "%d links ended by the server; RSS %.1f MB at the start, %.1f MB more 15 s after the "
        "links closed (load %.1f)\n",
        kVersions, kEvery, ended, start_mb, after_mb, bench_load1());
    bench_aim("versions of a document read slowly, the server's RSS at its largest", most_mb, "MB",
              (256u << 20) / 1e6 + 32);
    state.counters["most_MB"] = most_mb;
    state.counters["after_MB"] = after_mb;
}
BENCHMARK(BM_VersionsOfADocumentReadSlowly)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A script of about size bytes that gzip takes its ordinary time over: lines of numbered names.
std::string script_of(size_t size) {
    std::string s;
    s.reserve(size + 64);
    for (uint64_t i = 0; s.size() < size; i++)
        s += "var v" + std::to_string(i) + " = \"" + std::to_string(i * 7919 % 1000003) + "\";\n";
    return s;
}

void BM_GzipCopiesBesideTheLoop(benchmark::State &state) {
    constexpr size_t kSize = 40000000;
    constexpr int kAhead = 6;
    double longest_ms = 0, one_s = 0, six_s = 0;
    std::atomic<int> failed{0};
    for (auto _ : state) {
        test::Installation inst(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
        inst.services({});
        inst.add_user(kAdmin, kAdminPassword, true);
        const std::string script = script_of(kSize);
        inst.write("html/first40.js", script);
        inst.write("html/ahead40.js", script);
        const timespec ahead[2] = {{time(nullptr) + 86400, 0}, {time(nullptr) + 86400, 0}};
        if (utimensat(AT_FDCWD, inst.path("html/ahead40.js").c_str(), ahead, 0) != 0) failed++;
        if (!inst.start()) {
            state.SkipWithError("the installation did not start");
            return;
        }
        const pid_t pid = inst.server()->pid();
        // The requests carry no session, but their address is one an administrator logged in
        // from: past the flood guard's bound on the bytes sent to one address (a 40 MB answer is
        // four times it), an address that nobody logged in from is blocked, its links closed.
        test::Browser admin(inst.port());
        if (!admin.ok() || admin.log_in(kAdmin, kAdminPassword).empty()) failed++;
        const auto cpu = [&] {
            return double(bench_process_cpu_ns(pid) + bench_children_cpu_ns(pid)) / 1e9;
        };
        std::atomic<bool> stop{false};
        std::thread prober([&] {
            int fd = -1;
            while (!stop) {
                const double wait = timed_get(inst.port(), &fd, "/index/index.html");
                if (wait < 0) failed++;
                longest_ms = std::max(longest_ms, wait * 1000);
                usleep(50000);
            }
            if (fd >= 0) close(fd);
        });
        const auto get = [&](const char *path) {
            int fd = -1;
            const std::string head =
                fetch(inst.port(), "127.0.0.1", &fd,
                      std::string("GET ") + path +
                          " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
            if (fd >= 0) close(fd);
            if (!head.starts_with("HTTP/1.1 200")) failed++;
        };
        // Asks with HEAD until the file goes out as its copy; false when it never did.
        int poll = -1;
        const auto copied = [&](const char *path) {
            const std::string ask = std::string("HEAD ") + path +
                                    " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n";
            for (const double t0 = bench_now_s(); bench_now_s() - t0 < 60; usleep(100000))
                if (fetch(inst.port(), "127.0.0.1", &poll, ask, true)
                        .find("\r\nContent-Encoding: gzip\r\n") != std::string::npos)
                    return true;
            return false;
        };
        const double c0 = cpu();
        get("/first40.js");
        if (!copied("/first40.js")) failed++;
        const double c1 = cpu();
        for (int i = 0; i < kAhead; i++) get("/ahead40.js");
        if (!copied("/ahead40.js")) failed++;
        const double c2 = cpu();
        one_s = c1 - c0;
        six_s = c2 - c1;
        stop = true;
        prober.join();
        if (poll >= 0) close(poll);
        if (inst.stop() != 0) failed++;
    }
    if (failed != 0) {
        state.SkipWithError("a request failed, a copy never served, or the server did not stop");
        return;
    }
    std::printf(
        "gzip: the first request of a 40 MB script until its copy served %.2f s of the server's "
        "CPU (gzip's included); %d requests of one dated a day ahead until its copy served %.2f s "
        "(load %.1f)\n",
        one_s, kAhead, six_s, bench_load1());
    bench_aim("gzip copies, another client's longest wait", longest_ms, "ms", 100);
    // In whole copies: two runs of gzip over the same bytes differ by a tenth or more on a busy
    // machine, and one copy a request would make six.
    bench_aim("gzip copies, the CPU of the requests of a file dated ahead, in copies",
              std::round(six_s / one_s), "copies", 1);
    state.counters["longest_ms"] = longest_ms;
    state.counters["one_copy_s"] = one_s;
    state.counters["six_s"] = six_s;
}
BENCHMARK(BM_GzipCopiesBesideTheLoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
