// WebSocket echo: 100 upgraded connections each keep a window of 64-byte text messages in
// flight against the layer's server, which runs its loop on a thread pinned to one core and
// sends every message back. The client is plain sockets and epoll on another core, masking its
// frames as a browser does, so that it is not the limit. Reports messages per second (one
// message = one echo received) and the server's CPU time per message; target 150,000 per second.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench_aim.h"
#include "bench_fail.h"
#include "bench_listen.h"
#include "loopback.h"
#include "ns_http.h"
#include "ws_raw.h"

namespace {

constexpr int kConnections = 100;
constexpr int kPayload = 64;
constexpr int kServerCore = 2;
constexpr int kClientCore = 5;
constexpr size_t kInFrame = 2 + 4 + kPayload;  // client frames are masked
constexpr size_t kOutFrame = 2 + kPayload;     // the server's are not

void pin(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

struct Server {
    uint16_t port = 0;
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    std::thread thread;
    int64_t cpu_ns() {
        clockid_t id;
        timespec ts{};
        if (pthread_getcpuclockid(thread.native_handle(), &id) == 0) clock_gettime(id, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
};

int echo(ns_http_conn *conn, int event, void *data, void *) {
    if (event == NS_HTTP_EV_WS_MESSAGE) {
        auto *ws = static_cast<ws_state *>(data);
        ns_http_ws_send(conn, ws->message_opcode, ws->data, ws->length);
    }
    return 0;
}

void run_server(Server *s) {
    pin(kServerCore);
    ns_param_poll_interval = 100;
    // No connection reaches its inactivity time during a run.
    ns_http_param_keepalive_time = 60000;
    ns_http_init();
    ns_http_listen(0, 0, echo, nullptr);
    s->port = bench_listen_port();
    s->ready = true;
    while (!s->stop) ns_poll();
    ns_http_free();
}

int connect_upgraded(uint16_t port) {
    const int fd = test::ws_connect(port);
    if (fd < 0) bench_fail("a client could not connect and upgrade");
    return fd;
}

// One connection of the client and the bytes of a partial echo it holds.
struct Conn {
    int fd;
    size_t partial = 0;
};

void BM_WsEcho(benchmark::State &state) {
    const int window = int(state.range(0));
    Server server;
    server.thread = std::thread(run_server, &server);
    while (!server.ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pin(kClientCore);

    std::string frames;
    for (int i = 0; i < window; i++) {
        frames += char(0x81);
        frames += char(0x80 | kPayload);
        const char key[4] = {0x11, 0x22, 0x33, 0x44};
        frames.append(key, 4);
        for (int j = 0; j < kPayload; j++) frames += char(('a' + j % 26) ^ key[j % 4]);
    }
    const int ep = epoll_create1(0);
    std::vector<Conn> conns;
    conns.reserve(kConnections);
    for (int i = 0; i < kConnections; i++) {
        conns.push_back({connect_upgraded(server.port)});
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = uint32_t(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, conns.back().fd, &ev);
    }
    const auto send_frames = [&](int fd, int n) {
        for (size_t off = 0, len = size_t(n) * kInFrame; off < len;) {
            const ssize_t w = write(fd, frames.data() + off, len - off);
            if (w > 0) off += size_t(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR) bench_fail("a client could not send");
        }
    };
    const int64_t per_round = 200000;
    int64_t total = 0;
    const int64_t cpu0 = server.cpu_ns();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<char> buf(1 << 16);
    epoll_event events[128];
    for (auto _ : state) {
        // Every connection starts with its window in flight; each echo makes room for one more
        // message until the round has sent its count.
        for (auto &c : conns) send_frames(c.fd, window);
        int64_t sent = int64_t(kConnections) * window;
        int64_t got = 0;
        while (got < sent) {
            const int n = epoll_wait(ep, events, 128, 1000);
            for (int i = 0; i < n; i++) {
                Conn &c = conns[events[i].data.u32];
                const ssize_t r = read(c.fd, buf.data(), buf.size());
                if (r <= 0) continue;
                c.partial += size_t(r);
                const auto echoes = int64_t(c.partial / kOutFrame);
                c.partial %= kOutFrame;
                got += echoes;
                const int64_t more = std::min<int64_t>(echoes, per_round - sent);
                if (more > 0) {
                    send_frames(c.fd, int(more));
                    sent += more;
                }
            }
        }
        total += got;
    }
    const int64_t cpu = server.cpu_ns() - cpu0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string row = "WebSocket echoes a second, " + std::to_string(window) + " in flight";
    if (s > 0) bench_aim(row.c_str(), double(total) / s, "/s", 150000, false);
    state.SetItemsProcessed(total);
    state.counters["msgs/s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
    state.counters["server_us/msg"] = total > 0 ? double(cpu) / 1000.0 / double(total) : 0;
    for (auto &c : conns) close(c.fd);
    close(ep);
    server.stop = true;
    server.thread.join();
}

}  // namespace

BENCHMARK(BM_WsEcho)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
