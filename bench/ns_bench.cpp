// Loopback echo, our loop against libuv. Each server runs on a thread of its own and sends back
// every byte it reads; the benchmark thread drives the same plain-socket clients against either.
// Every client is connected and accepted before timing starts, so an iteration measures round
// trips and never a dropped handshake. Items are round trips; bytes are the payload one way.
//
// The idle cases connect 10,000 clients from a child process (the descriptors of both ends would
// not fit one process's limit), then report the server's resident bytes per connection and the
// share of a core its thread uses while every connection stays silent.
//
// At exit the run prints our figures beside libuv's, with the ratio ours / libuv.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_fail.h"
#include "bench_listen.h"
#include "loopback.h"
#include "ns.h"

namespace {

constexpr int kBacklog = 4096;
constexpr int kIdleConns = 10000;

// ---- The two servers ----

struct Server {
    uint16_t port = 0;
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread thread;
    uv_async_t *wake = nullptr;  // libuv only: ends the loop from the benchmark thread

    // Thread CPU time of the server, in nanoseconds.
    int64_t cpu_ns() {
        clockid_t id;
        timespec ts{};
        if (pthread_getcpuclockid(thread.native_handle(), &id) == 0) clock_gettime(id, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
};

int ns_echo(ns_connection *c, int ev, void *data, void *user) {
    if (ev == NS_EV_ACCEPTED) static_cast<Server *>(user)->accepted++;
    if (ev == NS_EV_DATA) {
        const auto *d = static_cast<ns_data *>(data);
        ns_send(c, d->data, d->length);
    }
    return 0;
}

void run_ns(Server *s) {
    ns_param_listen_queue_size = kBacklog;
    // Long enough that no idle client reaches its inactivity time-out during a measurement,
    // while the watch still runs as in a service.
    ns_param_timeout = 60000;
    ns_init();
    ns_tcp_listen(0, 0, ns_echo, s);
    s->port = bench_listen_port();
    s->ready = true;
    while (!s->stop) ns_poll();
    ns_free();
}

// The usual fast libuv echo: one shared read block, uv_try_write first, and a queued write
// (with a copy) only for what the socket did not take.
struct UvWrite {
    uv_write_t req;
    char data[];
};

void uv_alloc(uv_handle_t *, size_t, uv_buf_t *buf) {
    static char block[65536];
    *buf = uv_buf_init(block, sizeof block);
}

void uv_closed(uv_handle_t *h) {
    delete reinterpret_cast<uv_tcp_t *>(h);
}

void uv_echo(uv_stream_t *s, ssize_t n, const uv_buf_t *buf) {
    if (n < 0) {
        if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(s)))
            uv_close(reinterpret_cast<uv_handle_t *>(s), uv_closed);
        return;
    }
    if (n == 0) return;
    uv_buf_t b = uv_buf_init(buf->base, unsigned(n));
    int w = uv_try_write(s, &b, 1);
    if (w == UV_EAGAIN) w = 0;
    if (w < 0) {
        uv_close(reinterpret_cast<uv_handle_t *>(s), uv_closed);
        return;
    }
    if (w == n) return;
    const size_t rest = size_t(n - w);
    auto *wr = static_cast<UvWrite *>(malloc(sizeof(UvWrite) + rest));
    memcpy(wr->data, buf->base + w, rest);
    uv_buf_t r = uv_buf_init(wr->data, unsigned(rest));
    uv_write(&wr->req, s, &r, 1, [](uv_write_t *req, int) { free(req); });
}

void uv_accepted(uv_stream_t *listener, int status) {
    if (status < 0) return;
    auto *t = new uv_tcp_t();
    uv_tcp_init(listener->loop, t);
    t->data = nullptr;
    if (uv_accept(listener, reinterpret_cast<uv_stream_t *>(t)) != 0) {
        uv_close(reinterpret_cast<uv_handle_t *>(t), uv_closed);
        return;
    }
    uv_tcp_nodelay(t, 1);
    uv_read_start(reinterpret_cast<uv_stream_t *>(t), uv_alloc, uv_echo);
    static_cast<Server *>(listener->data)->accepted++;
}

void run_uv(Server *s) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    uv_tcp_t listener;
    uv_tcp_init(&loop, &listener);
    listener.data = s;
    sockaddr_in addr;
    uv_ip4_addr("0.0.0.0", 0, &addr);
    if (uv_tcp_bind(&listener, reinterpret_cast<sockaddr *>(&addr), 0) != 0 ||
        uv_listen(reinterpret_cast<uv_stream_t *>(&listener), kBacklog, uv_accepted) != 0)
        bench_fail("libuv could not listen");
    int len = sizeof addr;
    if (uv_tcp_getsockname(&listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        bench_fail("libuv's listener has no port");
    s->port = ntohs(addr.sin_port);
    uv_async_t wake;
    uv_async_init(&loop, &wake, [](uv_async_t *a) {
        uv_walk(
            a->loop,
            [](uv_handle_t *h, void *) {
                if (uv_is_closing(h)) return;
                // The client records are ours to delete; the listener and the wake lie on the
                // thread's stack.
                const bool client = h->type == UV_TCP && h->data == nullptr;
                uv_close(h, client ? uv_closed : nullptr);
            },
            nullptr);
    });
    s->wake = &wake;
    s->ready = true;
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
}

// The server listens on a port the kernel picks and tells it before it is ready.
void start(Server *s, void (*run)(Server *)) {
    s->thread = std::thread(run, s);
    while (!s->ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void finish(Server *s, bool uv) {
    s->stop = true;
    if (uv) uv_async_send(s->wake);
    s->thread.join();
}

void wait_accepted(Server *s, int n) {
    while (s->accepted < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int connect_client(uint16_t port) {
    const int fd = test::tcp_client(port);
    if (fd < 0) bench_fail("a client could not connect");
    return fd;
}

// ---- Echo ----

// The machine is shared, so each case runs in rounds that alternate the two servers, and the
// table at exit compares medians. Each slot keeps the last (the reported) run of its benchmark:
// round trips per second and server CPU microseconds per round trip, by (libuv, conns, bytes).
constexpr int kRounds = 3;
using EchoKey = std::tuple<bool, int, int>;
std::map<EchoKey, std::vector<std::pair<double, double>>> g_echo;

void echo(benchmark::State &state, bool uv, int conns, int size, int round) {
    Server s;
    start(&s, uv ? run_uv : run_ns);
    const int ep = epoll_create1(0);
    std::vector<int> fds;
    for (int i = 0; i < conns; i++) {
        const int fd = connect_client(s.port);
        const int on = 1, room = 1 << 20;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Room for a whole message, so that the blocking send below never waits on the echo.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        fds.push_back(fd);
    }
    wait_accepted(&s, conns);

    const std::string msg(size_t(size), 'e');
    std::vector<char> in(65536);
    std::vector<epoll_event> evs{size_t(conns), epoll_event{}};
    const int64_t cpu0 = s.cpu_ns();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int fd : fds)
            if (send(fd, msg.data(), msg.size(), 0) != ssize_t(msg.size()))
                bench_fail("a client could not send");
        int64_t left = int64_t(conns) * size;
        while (left > 0) {
            const int n = epoll_wait(ep, evs.data(), conns, -1);
            for (int i = 0; i < n; i++) {
                const ssize_t r = recv(evs[size_t(i)].data.fd, in.data(), in.size(), MSG_DONTWAIT);
                if (r > 0) left -= r;
            }
        }
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int64_t cpu = s.cpu_ns() - cpu0;
    const double trips = double(state.iterations()) * conns;
    state.SetItemsProcessed(int64_t(trips));
    state.SetBytesProcessed(int64_t(trips) * size);
    state.counters["srv_ns/rt"] = double(cpu) / trips;
    auto &slots = g_echo[{uv, conns, size}];
    slots.resize(kRounds);
    slots[size_t(round)] = {trips / secs, double(cpu) / trips / 1000};

    for (int fd : fds) close(fd);
    close(ep);
    finish(&s, uv);
}

const int kCases[][2] = {{1, 64}, {1, 16384}, {100, 64}, {100, 16384}};

// ---- Idle connections ----

struct Idle {
    double bytes_per_conn = 0;
    double core_pct = 0;
};
std::map<bool, Idle> g_idle;

long resident_bytes() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

void idle(benchmark::State &state, bool uv) {
    for (auto _ : state) {
        Server s;
        start(&s, uv ? run_uv : run_ns);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long rss0 = resident_bytes();
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) bench_fail("pipe");
        const pid_t pid = fork();
        if (pid == 0) {
            // The child only makes sockets and waits: nothing here allocates.
            close(up[0]);
            close(down[1]);
            for (int i = 0; i < kIdleConns; i++) connect_client(s.port);
            char k = 'k';
            if (write(up[1], &k, 1) != 1) _exit(1);
            while (read(down[0], &k, 1) > 0) {
            }
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        char k;
        if (read(up[0], &k, 1) != 1) {
            errno = 0;
            bench_fail("the child process could not connect every idle client");
        }
        wait_accepted(&s, kIdleConns);
        // Let the accept burst's last turn and pass settle before measuring.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long rss1 = resident_bytes();
        const int64_t cpu0 = s.cpu_ns();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const int64_t cpu = s.cpu_ns() - cpu0;
        Idle r;
        r.bytes_per_conn = double(rss1 - rss0) / kIdleConns;
        r.core_pct = double(cpu) / (secs * 1e9) * 100;
        state.counters["B/conn"] = r.bytes_per_conn;
        state.counters["core%"] = r.core_pct;
        g_idle[uv] = r;
        close(down[1]);
        close(up[0]);
        waitpid(pid, nullptr, 0);
        finish(&s, uv);
    }
}

const int g_registered = [] {
    for (const auto &c : kCases)
        for (int round = 0; round < kRounds; round++)
            for (const bool uv : {true, false}) {
                const std::string name = std::string(uv ? "BM_EchoLibuv" : "BM_EchoOurs") +
                                         "/conns:" + std::to_string(c[0]) +
                                         "/bytes:" + std::to_string(c[1]) +
                                         "/round:" + std::to_string(round + 1);
                benchmark::RegisterBenchmark(name.c_str(), [uv, c, round](benchmark::State &state) {
                    echo(state, uv, c[0], c[1], round);
                })->UseRealTime();
            }
    for (const bool uv : {true, false})
        benchmark::RegisterBenchmark(uv ? "BM_IdleLibuv" : "BM_IdleOurs",
                                     [uv](benchmark::State &state) { idle(state, uv); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    return 0;
}();

// Median of the rounds that ran (a filter may have left some out).
std::pair<double, double> median(const std::vector<std::pair<double, double>> &slots) {
    std::vector<double> rate, cpu;
    for (const auto &s : slots)
        if (s.first > 0) {
            rate.push_back(s.first);
            cpu.push_back(s.second);
        }
    if (rate.empty()) return {0, 0};
    std::sort(rate.begin(), rate.end());
    std::sort(cpu.begin(), cpu.end());
    return {rate[rate.size() / 2], cpu[cpu.size() / 2]};
}

// The side-by-side table, printed once every case has run.
struct Summary {
    ~Summary() {
        if (g_echo.empty() && g_idle.empty()) return;
        printf("\nours / libuv, same run, medians of %d rounds:\n", kRounds);
        printf("  %-26s %12s %12s %7s\n", "echo round trips/s", "ours", "libuv", "ratio");
        for (const auto &c : kCases) {
            const auto ours = g_echo.find({false, c[0], c[1]});
            const auto uv = g_echo.find({true, c[0], c[1]});
            if (ours == g_echo.end() || uv == g_echo.end()) continue;
            const auto o = median(ours->second), u = median(uv->second);
            char name[64];
            snprintf(name, sizeof name, "%d conn x %d B", c[0], c[1]);
            printf("  %-26s %12.0f %12.0f %7.2f\n", name, o.first, u.first, o.first / u.first);
            printf("  %-26s %12.2f %12.2f %7.2f\n", "  server CPU us/round trip", o.second,
                   u.second, o.second / u.second);
        }
        if (g_idle.count(false) && g_idle.count(true)) {
            const Idle &o = g_idle[false], &u = g_idle[true];
            printf("  %-26s %12.0f %12.0f\n", "idle: resident B/conn", o.bytes_per_conn,
                   u.bytes_per_conn);
            printf("  %-26s %12.2f %12.2f\n", "idle: % of a core (10,000)", o.core_pct, u.core_pct);
        }
    }
} g_summary;

}  // namespace
