// JSON-RPC over WebSocket, side by side with node's "ws" package (bench/ws_rpc_node.js), both
// answering {"jsonrpc":"2.0","id":<id>,"result":true} to every "var_get" request.
//   Rounds: 100 links, a window of 1 or 16 requests in flight on each, for a fixed time. Ours
//   runs the API registry with the server's request and response hooks, once with the demo's
//   logging (logger on, file output, API and application lines) and once with logging off.
//   Reports answers per second, the server's CPU time per answer and ours / node.
//   Idle: 10,000 upgraded links that send nothing. Reports the server's memory per link and
//   its CPU share over a quiet stretch.
// The server (ours on a thread, node as a child process) is pinned to one core, the client to
// another. Node must be on the PATH and "ws" under NODE_MODULES (make bench installs it).
// Exits 1 with a message when a run cannot be made.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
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

#include "api.h"
#include "bench_fail.h"
#include "bench_listen.h"
#include "bench_proc.h"
#include "jrnl.h"
#include "logger.h"
#include "loopback.h"
#include "ns_http.h"
#include "ns_rpc.h"
#include "ws_raw.h"

namespace {

constexpr int kLinks = 100;
constexpr int kIdleLinks = 10000;
constexpr int kServerCore = 2;
constexpr int kClientCore = 5;
constexpr double kRunSeconds = 2.0;
constexpr double kIdleSeconds = 5.0;
// Request ids "10" to "25": two digits each (ids are strings), so every answer has one length.
constexpr int kFirstId = 10;
const std::string kAnswerText = "{\"jsonrpc\":\"2.0\",\"id\":\"10\",\"result\":true}";
const size_t kAnswerFrame = 2 + kAnswerText.size();

int64_t thread_cpu_ns(pthread_t t) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t, &id) == 0) clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool raise_fd_limit(rlim_t want) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_cur >= want) return true;
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= want ? want : rl.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur >= want;
}

// ---- Our server on a thread ----

logger_handle *bench_log = nullptr;

void log_line(ns_rpc_connection *, const char *text) {
    logger(bench_log, " API %s", text);
}
void log_app_line(ns_rpc_connection *, const char *text) {
    logger(bench_log, " APP %s", text);
}

void answer_var_get(ns_rpc_req *req) {
    ns_rpc_response_true(req);
}

struct Ours {
    bool logging = false;
    std::string log_dir;
    std::atomic<uint16_t> port{0};
    std::atomic<bool> stop{false};
    std::thread thread;
    int64_t cpu_ns() { return thread_cpu_ns(thread.native_handle()); }
};

void run_ours(Ours *s) {
    bench_pin(kServerCore);
    ns_param_poll_interval = 100;
    // The links' inactivity time (the low 16 bits count): none of them reaches it during a run.
    ns_http_param_keepalive_time = 60000;
    ns_rpc_init();
    jrnl_init();
    if (s->logging) {
        // The demo's settings: logger on with file output in 100,000-byte files, five kept,
        // lines cut at 256; the API and application channels on, the transport channels off.
        bench_log = logger_init();
        if (bench_log == nullptr) bench_fail("no memory for the logger");
        bench_log->title = "bench";
        bench_log->dir = s->log_dir.c_str();
        bench_log->maxsize = 100000;
        bench_log->maxline = 256;
        bench_log->maxfiles = 5;
        bench_log->flags = LOGGER_ENABLED | LOGGER_FILE;
        // As the service loop: a turn's lines go out together at its end.
        bench_log->hold_ms = 100;
        logger_start(bench_log);
        ns_rpc_on_log_api = log_line;
        ns_rpc_on_log_app = log_app_line;
    }
    // The server's own request and response hooks (they keep the journal's start times).
    ns_rpc_on_api_request = api_cb_ns_rpc_api_request;
    ns_rpc_on_api_response = api_cb_ns_rpc_api_response;
    ns_rpc_api_request("var_get", answer_var_get, nullptr, "var", "result");
    ns_rpc_ws_listen(0, 0, nullptr, nullptr);
    const uint16_t port = bench_listen_port();
    s->port = port;
    while (!s->stop) {
        ns_poll();
        logger_flush(bench_log);
    }
    ns_rpc_free();
    jrnl_free();
    ns_rpc_on_log_api = nullptr;
    ns_rpc_on_log_app = nullptr;
    ns_rpc_on_api_request = nullptr;
    ns_rpc_on_api_response = nullptr;
    if (bench_log != nullptr) logger_free(bench_log);
    bench_log = nullptr;
}

void start_ours(Ours *s, bool logging) {
    s->logging = logging;
    if (logging) {
        char tmpl[] = "/tmp/ns_rpc_node_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) bench_fail("mkdtemp");
        s->log_dir = tmpl;
    }
    s->thread = std::thread(run_ours, s);
    while (s->port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void stop_ours(Ours *s) {
    s->stop = true;
    s->thread.join();
    if (!s->log_dir.empty()) {
        const std::string cmd = "rm -rf '" + s->log_dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", s->log_dir.c_str());
    }
}

// ---- Node as a child process ----

using Node = BenchChild;

void stop_node(Node *n) {
    bench_stop_child(n);
}

bool start_node(Node *n) {
    return bench_start_node(n, kServerCore, NODE_SCRIPT, NODE_MODULES);
}

// Our server, logging off, in a child process that runs until SIGTERM; the port comes back
// through a pipe.
std::atomic<bool> *child_stop = nullptr;
void on_term(int) {
    if (child_stop != nullptr) *child_stop = true;
}

bool start_ours_process(Node *n) {
    int out[2];
    if (pipe(out) != 0) return false;
    n->pid = fork();
    if (n->pid < 0) return false;
    if (n->pid == 0) {
        close(out[0]);
        raise_fd_limit(kIdleLinks + 256);
        Ours s;
        child_stop = &s.stop;
        signal(SIGTERM, on_term);
        s.thread = std::thread(run_ours, &s);
        while (s.port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string line = std::to_string(s.port) + "\n";
        if (write(out[1], line.data(), line.size()) != ssize_t(line.size())) _exit(1);
        s.thread.join();
        _exit(0);
    }
    close(out[1]);
    return bench_take_port(n, out[0]);
}

// ---- The client ----

// A masked text frame of a request with id kFirstId + k.
std::string request_frame(int k) {
    return test::ws_masked_frame("{\"jsonrpc\":\"2.0\",\"id\":\"" + std::to_string(kFirstId + k) +
                                 "\",\"method\":\"var_get\",\"params\":{\"var\":\"T1\"}}");
}

void write_all(int fd, const std::string &bytes) {
    for (size_t off = 0; off < bytes.size();) {
        const ssize_t w = write(fd, bytes.data() + off, bytes.size() - off);
        if (w > 0) off += size_t(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) bench_fail("write to the server");
    }
}

struct Conn {
    int fd;
    int next = 0;  // the id slot of the next request
    size_t partial = 0;
};

struct Result {
    double per_s = 0;
    double cpu_us = 0;  // server CPU per answer
};

// Keeps `window` requests in flight on each of kLinks links for kRunSeconds, after a short
// warm-up; cpu_ns reads the server's CPU clock.
template <class CpuClock>
Result run_rounds(uint16_t port, int window, CpuClock cpu_ns) {
    bench_pin(kClientCore);
    std::vector<std::string> frames;
    for (int k = 0; k < window; k++) frames.push_back(request_frame(k));
    const int ep = epoll_create1(0);
    std::vector<Conn> conns;
    for (int i = 0; i < kLinks; i++) {
        const int fd = test::ws_connect(port);
        if (fd < 0) bench_fail("a link was not upgraded");
        conns.push_back({fd});
    }
    // The answer must be the very bytes both servers are meant to write.
    write_all(conns[0].fd, frames[0]);
    std::string first(kAnswerFrame, '\0');
    for (size_t got = 0; got < first.size();) {
        const ssize_t r = read(conns[0].fd, first.data() + got, first.size() - got);
        if (r <= 0) bench_fail("no answer");
        got += size_t(r);
    }
    if (first.substr(2) != kAnswerText) {
        fprintf(stderr, "ns_rpc_node_bench: unexpected answer %s\n", first.substr(2).c_str());
        exit(1);
    }
    for (int i = 0; i < kLinks; i++) {
        fcntl(conns[size_t(i)].fd, F_SETFL, O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = uint32_t(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, conns[size_t(i)].fd, &ev);
    }
    std::string burst;
    for (auto &f : frames) burst += f;
    for (auto &c : conns) write_all(c.fd, burst);
    std::vector<char> buf(1 << 16);
    epoll_event events[128];
    int64_t answers = 0, counted_from = 0;
    const double start = bench_now_s();
    double t0 = 0;
    int64_t cpu0 = 0;
    for (;;) {
        const double t = bench_now_s();
        if (t0 == 0 && t - start > 0.3) {
            t0 = t;
            cpu0 = cpu_ns();
            counted_from = answers;
        }
        if (t0 != 0 && t - t0 >= kRunSeconds) break;
        const int n = epoll_wait(ep, events, 128, 1000);
        if (n == 0) bench_fail("the server stopped answering");
        for (int i = 0; i < n; i++) {
            Conn &c = conns[events[i].data.u32];
            const ssize_t r = read(c.fd, buf.data(), buf.size());
            if (r <= 0) continue;
            c.partial += size_t(r);
            const size_t got = c.partial / kAnswerFrame;
            c.partial %= kAnswerFrame;
            answers += int64_t(got);
            // Answers come in order on a link: each one frees the id of the oldest request.
            std::string more;
            for (size_t k = 0; k < got; k++) {
                more += frames[size_t(c.next)];
                c.next = (c.next + 1) % window;
            }
            write_all(c.fd, more);
        }
    }
    const double secs = bench_now_s() - t0;
    const int64_t cpu = cpu_ns() - cpu0;
    const int64_t counted = answers - counted_from;
    for (auto &c : conns) close(c.fd);
    close(ep);
    Result r;
    r.per_s = double(counted) / secs;
    r.cpu_us = counted > 0 ? double(cpu) / 1000.0 / double(counted) : 0;
    return r;
}

struct Idle {
    double bytes_per_link = 0;
    double core_pct = 0;
};

template <class Rss, class CpuClock>
Idle run_idle(uint16_t port, Rss rss, CpuClock cpu_ns) {
    bench_pin(kClientCore);
    const int64_t rss0 = rss();
    std::vector<int> fds;
    fds.reserve(kIdleLinks);
    for (int i = 0; i < kIdleLinks; i++) {
        const int fd = test::ws_connect(port);
        if (fd < 0) bench_fail("an idle link was not upgraded");
        fds.push_back(fd);
    }
    // Let the accepts settle before the quiet stretch.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t rss1 = rss();
    const int64_t cpu0 = cpu_ns();
    const double t0 = bench_now_s();
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    const int64_t cpu = cpu_ns() - cpu0;
    const double secs = bench_now_s() - t0;
    for (int fd : fds) close(fd);
    Idle r;
    r.bytes_per_link = double(rss1 - rss0) / kIdleLinks;
    r.core_pct = 100.0 * double(cpu) / 1e9 / secs;
    return r;
}

}  // namespace

// Arguments: none for both parts, "rounds" or "idle" for one.
int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string only = argc > 1 ? argv[1] : "";
    if (only != "idle")
        printf("JSON-RPC over WebSocket, %d links; figures are as measured on this machine\n",
               kLinks);
    if (only != "idle")
        printf("%-28s %12s %14s %10s\n", "server", "answers/s", "server us/ans", "vs node");
    for (const int window : {1, 16}) {
        if (only == "idle") break;
        Node node;
        if (!start_node(&node))
            bench_fail("node with the ws package did not start (make bench installs it)");
        const Result n =
            run_rounds(node.port, window, [&] { return bench_process_cpu_ns(node.pid); });
        stop_node(&node);
        printf("%-28s %12.0f %14.2f %10s\n", ("node ws, window " + std::to_string(window)).c_str(),
               n.per_s, n.cpu_us, "1.00x");
        for (const bool logging : {false, true}) {
            Ours ours;
            start_ours(&ours, logging);
            const Result o = run_rounds(ours.port, window, [&] { return ours.cpu_ns(); });
            stop_ours(&ours);
            const std::string name = std::string("ours, log ") + (logging ? "on" : "off") +
                                     ", window " + std::to_string(window);
            printf("%-28s %12.0f %14.2f %9.2fx\n", name.c_str(), o.per_s, o.cpu_us,
                   n.per_s > 0 ? o.per_s / n.per_s : 0);
            fflush(stdout);
        }
    }

    if (only == "rounds") return 0;
    // The client holds every idle link's socket: the servers run as child processes, measured
    // the same way, so that each side stays within the open-file limit.
    if (!raise_fd_limit(kIdleLinks + 256)) bench_fail("the open-file limit is below 10,256");
    printf("\n%d idle WebSocket links\n", kIdleLinks);
    printf("%-28s %14s %12s\n", "server", "bytes/link", "% of a core");
    Node node;
    if (!start_node(&node)) bench_fail("node with the ws package did not start");
    const Idle ni = run_idle(
        node.port, [&] { return bench_rss_bytes(node.pid); },
        [&] { return bench_process_cpu_ns(node.pid); });
    stop_node(&node);
    printf("%-28s %14.0f %12.3f\n", "node ws", ni.bytes_per_link, ni.core_pct);
    Node ours;
    if (!start_ours_process(&ours)) bench_fail("our server process did not start");
    const Idle oi = run_idle(
        ours.port, [&] { return bench_rss_bytes(ours.pid); },
        [&] { return bench_process_cpu_ns(ours.pid); });
    stop_node(&ours);
    printf("%-28s %14.0f %12.3f\n", "ours", oi.bytes_per_link, oi.core_pct);
    return 0;
}
