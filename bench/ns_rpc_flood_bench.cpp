// Fair turns under a flood: 100 ordinary WebSocket links, each with one "var_get" call in flight
// at a time, measure their round trips while one more link floods the server with batches of
// 1,000 "login" calls (an HMAC-SHA256 of a password under a salt each, the work of a log-in's
// password check), two batches in flight; then while 1, 2 and 4 links stream single calls of a
// method nobody has as fast as their sockets take them, reading the answers, until the server
// closes them at their read bound, when they connect again; then while 1, 2 and 4 links stream
// such calls and never read the answers, each link given up by its client after 8 s. Prints the
// ordinary links' 99th percentile without and with each flood and their ratio (the aim: within 2x),
// and, for contrast, the batch flood with the per-turn bound of dispatches switched off; beside the
// links that never read, the ordinary links' longest wait (the aim: under 100 ms); and for every
// run the most bytes one link held unsent at a periodic pass. The server runs on a thread of its
// own, the ordinary clients on a second and each flooder on one more. Exits 1 with a message when
// a run cannot be made.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_aim.h"
#include "loopback.h"
#include "ns_rpc.h"
#include "sha256.h"
#include "ws_raw.h"

namespace {

constexpr int kLinks = 100;
constexpr int kBatch = 1000;
constexpr int kBatchesInFlight = 2;
constexpr double kWarmSeconds = 0.3;
constexpr double kRunSeconds = 2.0;
// A link that never reads is held by the server once its unsent answers pass a bound; its client
// gives it up after kGiveUpSeconds and connects again, so that each row sees links end too.
constexpr double kNonReadingSeconds = 10.0;
constexpr double kGiveUpSeconds = 8.0;
// The aim for the ordinary links' longest wait beside the links that never read.
constexpr double kLongestAimMs = 100.0;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "ns_rpc_flood_bench: %s%s%s\n", what, errno != 0 ? ": " : "",
            errno != 0 ? strerror(errno) : "");
    exit(1);
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- The server on a thread ----

void answer_var_get(ns_rpc_req *req) {
    ns_rpc_response_true(req);
}

// The password check of a log-in: one salted HMAC-SHA256, compared with a stored one.
void answer_login(ns_rpc_req *req) {
    static const char kSalt[] = "0123456789abcdef0123456789abcdef";
    const char *password = json_str(req->params, "password");
    uint8_t mac[32];
    sha256_hmac(mac, kSalt, sizeof kSalt - 1, password != nullptr ? password : "",
                password != nullptr ? strlen(password) : 0);
    ns_rpc_response_bool(req, mac[0] == 0 && mac[1] == 0);
}

struct Server {
    std::atomic<uint16_t> port{0};
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> most_unsent{0};  // the most one link held unsent at a periodic pass
    std::thread thread;
};
Server *serving = nullptr;

void sample_unsent() {
    for (ns_connection *c = ns_connections; c != nullptr; c = c->next)
        serving->most_unsent = std::max(serving->most_unsent.load(), c->wbuf.length - c->wbuf.pos);
}

void run_server(Server *s) {
    ns_param_poll_interval = 100;
    ns_rpc_init();
    ns_rpc_api_request("var_get", answer_var_get, nullptr, "var", "result");
    ns_rpc_api_request("login", answer_login, nullptr, "login,password", "result");
    serving = s;
    ns_listen_poll(sample_unsent);
    ns_rpc_ws_listen(0, 0, nullptr, nullptr);
    const uint16_t port = test::listener_port();
    if (port == 0) fail("the listener did not come up");
    s->port = port;
    while (!s->stop) ns_poll();
    ns_rpc_free();
}

// ---- Clients ----

int connect_upgraded(uint16_t port) {
    const int fd = test::ws_connect(port);
    if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

void write_all(int fd, const std::string &bytes, const std::atomic<bool> *stop = nullptr) {
    for (size_t off = 0; off < bytes.size();) {
        const ssize_t w = write(fd, bytes.data() + off, bytes.size() - off);
        if (w > 0) off += size_t(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) fail("write to the server");
        if (stop != nullptr && *stop) return;
    }
}

// Counts the whole unmasked frames a client reads; keeps a cut-off frame for the next read.
struct Frames {
    std::string pending;
    uint64_t whole = 0;
    // Reads what is there; false when the server hung up.
    bool read_from(int fd) {
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) pending.append(buf, size_t(n));
        if (n == 0) return false;
        size_t at = 0;
        for (;;) {
            if (pending.size() - at < 2) break;
            const auto *p = reinterpret_cast<const uint8_t *>(pending.data() + at);
            uint64_t len = p[1] & 0x7F;
            size_t head = 2;
            if (len == 126) {
                if (pending.size() - at < 4) break;
                len = uint64_t(p[2]) << 8 | p[3];
                head = 4;
            } else if (len == 127) {
                if (pending.size() - at < 10) break;
                len = 0;
                for (int i = 0; i < 8; i++) len = len << 8 | p[2 + i];
                head = 10;
            }
            if (pending.size() - at < head + len) break;
            at += head + size_t(len);
            whole++;
        }
        pending.erase(0, at);
        return true;
    }
};

// The flooder: batches of kBatch "login" calls, kBatchesInFlight of them at a time, until stop.
void flood(uint16_t port, const std::atomic<bool> *stop, std::atomic<bool> *started) {
    const int fd = connect_upgraded(port);
    if (fd < 0) fail("the flooding link was not upgraded");
    std::string batch = "[";
    for (int i = 0; i < kBatch; i++)
        batch += std::string(i != 0 ? "," : "") + "{\"jsonrpc\":\"2.0\",\"id\":\"" +
                 std::to_string(i) +
                 "\",\"method\":\"login\",\"params\":{\"login\":\"x\",\"password\":\"guess" +
                 std::to_string(i) + "\"}}";
    batch += "]";
    const std::string frame = test::ws_masked_frame(batch);
    Frames answers;
    uint64_t sent = 0;
    const int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    *started = true;
    while (!*stop) {
        while (sent < answers.whole / kBatch + kBatchesInFlight) {
            write_all(fd, frame, stop);
            sent++;
        }
        epoll_event got[1];
        if (epoll_wait(ep, got, 1, 100) > 0 && !answers.read_from(fd)) fail("flood link closed");
    }
    close(ep);
    close(fd);
}

// A streamer: calls "nosuch", one a frame, written as fast as the socket takes them, with the
// answers read and dropped, or never read at all (then each link is given up after
// kGiveUpSeconds); a link that ends is replaced by a new one. Counts the links the server closed.
void stream(uint16_t port, bool reading, const std::atomic<bool> *stop, std::atomic<bool> *started,
            std::atomic<int> *closed) {
    std::string chunk;
    for (int i = 0; chunk.size() < (256u << 10); i++)
        chunk += test::ws_masked_frame("{\"jsonrpc\":\"2.0\",\"id\":\"a" + std::to_string(i) +
                                       "\",\"method\":\"nosuch\"}");
    *started = true;
    while (!*stop) {
        const int fd = connect_upgraded(port);
        if (fd < 0) fail("a streaming link was not upgraded");
        size_t at = 0;
        bool open = true;
        char buf[65536];
        const double opened = now_s();
        while (open && !*stop && (reading || now_s() - opened < kGiveUpSeconds)) {
            const ssize_t w = send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
            if (w > 0) at = (at + size_t(w)) % chunk.size();
            if (w < 0 && errno != EAGAIN && errno != EINTR) open = false;
            const int wrote_errno = errno;
            if (reading) {
                ssize_t r;
                while ((r = read(fd, buf, sizeof buf)) > 0) {
                }
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) open = false;
            }
            if (w < 0 && wrote_errno == EAGAIN) {
                // Without reading, only the socket's end tells that the server closed it.
                pollfd p{fd, short(reading ? POLLIN | POLLOUT : POLLOUT), 0};
                if (poll(&p, 1, 10) > 0 && (p.revents & (POLLERR | POLLHUP))) open = false;
            }
        }
        if (!open) (*closed)++;
        close(fd);
    }
}

// Round trips of the ordinary links, in microseconds, from kWarmSeconds after the start on for
// seconds.
std::vector<double> ordinary_round_trips(uint16_t port, double seconds) {
    const std::string call = test::ws_masked_frame(
        "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":\"var_get\",\"params\":{\"var\":\"T1\"}}");
    const int ep = epoll_create1(0);
    std::vector<int> fds;
    std::vector<Frames> answers(kLinks);
    std::vector<double> sent_at(kLinks);
    for (int i = 0; i < kLinks; i++) {
        const int fd = connect_upgraded(port);
        if (fd < 0) fail("a link was not upgraded");
        fds.push_back(fd);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = uint32_t(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<double> trips;
    const double start = now_s();
    for (int i = 0; i < kLinks; i++) {
        sent_at[size_t(i)] = now_s();
        write_all(fds[size_t(i)], call);
    }
    epoll_event events[128];
    for (;;) {
        const double t = now_s();
        if (t - start >= kWarmSeconds + seconds) break;
        const int n = epoll_wait(ep, events, 128, 5000);
        if (n == 0) fail("the server stopped answering");
        for (int e = 0; e < n; e++) {
            const uint32_t i = events[e].data.u32;
            const uint64_t before = answers[i].whole;
            if (!answers[i].read_from(fds[i])) fail("an ordinary link was closed");
            if (answers[i].whole == before) continue;
            const double now = now_s();
            if (now - start >= kWarmSeconds) trips.push_back((now - sent_at[i]) * 1e6);
            sent_at[i] = now;
            write_all(fds[i], call);
        }
    }
    for (int fd : fds) close(fd);
    close(ep);
    return trips;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

struct Run {
    double p50 = 0, p99 = 0, longest = 0;
    size_t trips = 0;
    int closed = 0;            // streaming links the server closed
    uint32_t most_unsent = 0;  // the most bytes one link held unsent
};

// What runs beside the ordinary links: the batch flood, and streamers streaming links that read
// their answers or never do.
struct Load {
    bool flood = false;
    int streamers = 0;
    bool reading = true;
};

// One run on a fresh server, of seconds, with the load and the server's turn bound.
Run measure(Load load, uint32_t turn_dispatch, double seconds = kRunSeconds) {
    const bool with_flood = load.flood;
    const int streamers = load.streamers;
    ns_rpc_param_turn_dispatch = turn_dispatch;
    Server s;
    s.thread = std::thread(run_server, &s);
    while (s.port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> stop{false};
    std::atomic<int> closed{0};
    std::vector<std::thread> flooders;
    std::vector<std::atomic<bool>> started(size_t(streamers) + 1);
    if (with_flood) flooders.emplace_back(flood, s.port.load(), &stop, &started[0]);
    for (int i = 0; i < streamers; i++)
        flooders.emplace_back(stream, s.port.load(), load.reading, &stop, &started[size_t(i) + 1],
                              &closed);
    if (!with_flood) started[0] = true;
    for (auto &st : started)
        while (!st) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::vector<double> trips = ordinary_round_trips(s.port, seconds);
    stop = true;
    for (auto &t : flooders) t.join();
    s.stop = true;
    s.thread.join();
    const double longest = trips.empty() ? 0 : *std::max_element(trips.begin(), trips.end());
    return {percentile(trips, 0.5), percentile(trips, 0.99), longest,
            trips.size(),           closed.load(),           s.most_unsent.load()};
}

}  // namespace

// With "non-reading SECONDS [LINKS]": only the ordinary links beside LINKS (1) links that never
// read, for SECONDS; LINKS 0 gives the ordinary links' own longest wait over as long a run.
int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const uint32_t bound = ns_rpc_param_turn_dispatch;
    printf(
        "%d ordinary WebSocket links, one call in flight each; flood: batches of %d \"login\" "
        "calls, %d in flight\n",
        kLinks, kBatch, kBatchesInFlight);
    printf("%-36s %10s %10s %10s %10s %8s %10s\n", "run", "round trips", "p50 us", "p99 us",
           "longest ms", "closed", "unsent MiB");
    const auto row = [](const std::string &name, const Run &r) {
        printf("%-36s %10zu %10.0f %10.0f %10.1f %8d %10.2f\n", name.c_str(), r.trips, r.p50, r.p99,
               r.longest / 1000, r.closed, r.most_unsent / 1048576.0);
    };
    const auto links = [](int n, const char *what) {
        return std::to_string(n) + " " + what + " link" + (n != 1 ? "s" : "");
    };
    if (argc > 2 && strcmp(argv[1], "non-reading") == 0) {
        const int n = argc > 3 ? std::max(0, atoi(argv[3])) : 1;
        const Run r = measure({false, n, false}, bound, std::max(1.0, atof(argv[2])));
        row(links(n, "non-reading"), r);
        bench_aim(("longest wait beside " + links(n, "non-reading")).c_str(), r.longest / 1000,
                  "ms", kLongestAimMs);
        return 0;
    }
    const Run quiet = measure({}, bound);
    row("without the flood", quiet);
    const Run flooded = measure({true, 0, true}, bound);
    row("with the flood", flooded);
    const Run unbounded = measure({true, 0, true}, 0);
    row("with the flood, no bound a turn", unbounded);
    const int kStreamers[] = {1, 2, 4};
    Run streamed[3], silent[3];
    for (int i = 0; i < 3; i++) {
        streamed[i] = measure({false, kStreamers[i], true}, bound);
        row(links(kStreamers[i], "streaming"), streamed[i]);
    }
    for (int i = 0; i < 3; i++) {
        silent[i] = measure({false, kStreamers[i], false}, bound, kNonReadingSeconds);
        row(links(kStreamers[i], "non-reading"), silent[i]);
    }
    const auto ratio = [&](const Run &r) { return quiet.p99 > 0 ? r.p99 / quiet.p99 : 0.0; };
    bench_aim("p99 with the batch flood / without", ratio(flooded), "x", 2);
    printf("p99 with the batch flood and no bound a turn / without: %.2f\n", ratio(unbounded));
    for (int i = 0; i < 3; i++)
        bench_aim(("p99 with " + links(kStreamers[i], "streaming") + " / without").c_str(),
                  ratio(streamed[i]), "x", 2);
    for (int i = 0; i < 3; i++)
        bench_aim(("longest wait beside " + links(kStreamers[i], "non-reading")).c_str(),
                  silent[i].longest / 1000, "ms", kLongestAimMs);
    return 0;
}
