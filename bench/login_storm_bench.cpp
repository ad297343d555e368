// A log-in storm on the disk: 1,000 WebSocket browsers of one account ask "user_login" at once
// and, each as its token comes, "user_tokin" on their connection, on a copy of the demo
// installation made in the build tree (never /tmp, which may be tmpfs, where no write waits for
// the disk). Meanwhile another client asks GET / every 10 ms, each on a new connection and timed to
// the last byte of its answer. Once all are bound they close at once, and the prober goes on for
// 3 s more, then until the storm's sessions, idle since their entry, have expired together
// ("logout_interval" is 20 s here, so they go 30 s after it) and the server has closed them all.
//   BM_LoginStorm  counters: bound_s, from the first log-in sent until every browser is bound or
//                  refused (at most 120 s); bound, the browsers bound then; failed, those refused
//                  or closed by the server (the run fails unless all are bound); idle_p99_ms,
//                  GET / in the 2 s before; get_p99_ms and get_max_ms, GET / while the browsers
//                  log in; close_p99_ms and close_max_ms, GET / in the 3 s after they closed;
//                  expire_s, from the first session file gone to the last (at most 90 s from
//                  the close; the run fails unless all go); expire_p99_ms and expire_max_ms,
//                  GET / from the first gone until 1 s after the last.
// It prints the file system it runs on and the figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_latency.h"
#include "browser.h"
#include "installation.h"
#include "loopback.h"
#include "ws_raw.h"

namespace {

using Clock = BenchClock;

constexpr int kBrowsers = 1000;
constexpr char kLogin[] = "storm";
constexpr char kPassword[] = "st0rm-Pass";

// GET / on a new connection every 10 ms, whether or not the ones before were answered (a stalled
// server then shows in every request that waits, not in one), each answer read whole; each
// latency is kept with the time it was asked at.
class Prober {
   public:
    explicit Prober(uint16_t port) : port_(port), thread_([this] { run(); }) {}
    ~Prober() {
        stop_ = true;
        thread_.join();
    }
    // The p99 and the largest latency (ms) of the requests asked from start on, before end; one
    // still unanswered counts with its wait so far.
    std::pair<double, double> figures(Clock::time_point start, Clock::time_point end) {
        std::vector<double> v;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (const auto &[at, ms] : samples_)
                if (at >= start && at < end) v.push_back(ms);
            for (const auto &[fd, r] : open_)
                if (r.at >= start && r.at < end) v.push_back(bench_ms_since(r.at));
        }
        return bench_p99_max(std::move(v));
    }
    int failures() const { return failures_; }

   private:
    struct Request {
        Clock::time_point at;
        std::string in;
    };

    void run() {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        auto next = Clock::now();
        while (!stop_) {
            if (Clock::now() >= next) {
                next += std::chrono::milliseconds(10);
                ask(ep);
            }
            epoll_event events[64];
            const int n = epoll_wait(ep, events, 64, 2);
            for (int i = 0; i < n; i++) take(ep, events[i].data.fd);
        }
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto &[fd, r] : open_) close(fd);
        open_.clear();
        close(ep);
    }
    void ask(int ep) {
        const auto at = Clock::now();
        // The connect on loopback and the small request go through at once, even while the
        // server does not read: the wait is for its answer.
        const int fd = test::tcp_client(port_);
        const std::string req = "GET / HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
        if (fd < 0 || write(fd, req.data(), req.size()) != ssize_t(req.size())) {
            if (fd >= 0) close(fd);
            failures_++;
            return;
        }
        fcntl(fd, F_SETFL, O_NONBLOCK);
        epoll_event e{EPOLLIN, {}};
        e.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        std::lock_guard<std::mutex> hold(mutex_);
        open_[fd] = {at, {}};
    }
    // Whether the answer is all there by its length (the server may close the connection later,
    // at its next pass, which is no part of the wait).
    static bool whole(const std::string &in) {
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        std::string head = in.substr(0, end);
        for (char &c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = head.find("\r\ncontent-length:");
        return at != std::string::npos &&
               in.size() >= end + 4 + std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
    void take(int ep, int fd) {
        std::lock_guard<std::mutex> hold(mutex_);
        Request &r = open_[fd];
        if (test::take_available(fd, r.in) && !whole(r.in)) return;
        if (r.in.rfind("HTTP/1.1 200", 0) == 0 && whole(r.in))
            samples_.emplace_back(r.at, bench_ms_since(r.at));
        else
            failures_++;
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        open_.erase(fd);
    }

    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> failures_{0};
    std::mutex mutex_;
    std::map<int, Request> open_;
    std::vector<std::pair<Clock::time_point, double>> samples_;
    std::thread thread_;
};

// The storm's browsers: upgraded connections on one epoll set, each taking its steps as its
// answers come.
class Storm {
   public:
    explicit Storm(uint16_t port) : ep_(epoll_create1(EPOLL_CLOEXEC)) {
        all_.resize(kBrowsers);
        for (size_t k = 0; k < all_.size(); k++) {
            all_[k].fd = test::ws_connect(port);
            if (all_[k].fd < 0) continue;
            fcntl(all_[k].fd, F_SETFL, O_NONBLOCK);
            epoll_event e{EPOLLIN, {}};
            e.data.u64 = k;
            epoll_ctl(ep_, EPOLL_CTL_ADD, all_[k].fd, &e);
        }
    }
    ~Storm() {
        close_all();
        close(ep_);
    }
    bool connected() const {
        return std::all_of(all_.begin(), all_.end(), [](const B &b) { return b.fd >= 0; });
    }
    void log_in_all() {
        for (size_t k = 0; k < all_.size(); k++)
            send(k, call("1", "user_login",
                         std::string(R"({"login":")") + kLogin + R"(","password":")" + kPassword +
                             R"(","browser":"storm"})"));
    }
    // Takes in what came within ms; every 3 s each browser sends the page's soft ping.
    void turn(int ms) {
        if (Clock::now() >= next_ping_) {
            next_ping_ = Clock::now() + std::chrono::seconds(3);
            for (size_t k = 0; k < all_.size(); k++)
                if (!all_[k].failed) send(k, test::ws_masked_frame("PING"));
        }
        epoll_event events[256];
        const int n = epoll_wait(ep_, events, 256, ms);
        for (int i = 0; i < n; i++) take(size_t(events[i].data.u64));
    }
    bool settled() const { return bound_ + failed_ == kBrowsers; }

    // Browsers bound now, and refused or closed by the server (some of them bound before).
    int bound() const { return bound_; }
    int failed() const { return failed_; }
    const std::string &first_fault() const { return fault_; }
    void close_all() {
        for (auto &b : all_)
            if (b.fd >= 0) close(b.fd), b.fd = -1;
    }

   private:
    struct B {
        int fd = -1;
        int step = 0;  // 0 logging in, 1 entering, 2 bound
        bool failed = false;
        std::string in;
    };

    static std::string call(const char *id, const char *method, const std::string &params) {
        return test::ws_masked_frame(std::string(R"({"jsonrpc":"2.0","id":")") + id +
                                     R"(","method":")" + method + R"(","params":)" + params + "}");
    }
    void fail(size_t k, const std::string &what) {
        if (all_[k].failed) return;
        all_[k].failed = true;
        failed_++;
        if (all_[k].step == 2) bound_--;
        if (fault_.empty()) fault_ = "browser " + std::to_string(k) + ": " + what;
    }
    void send(size_t k, const std::string &bytes) {
        if (all_[k].fd >= 0 && !all_[k].failed && !test::send_all_waiting(all_[k].fd, bytes))
            fail(k, "send failed");
    }
    void take(size_t k) {
        B &b = all_[k];
        if (!test::take_available(b.fd, b.in)) {
            epoll_ctl(ep_, EPOLL_CTL_DEL, b.fd, nullptr);
            fail(k, "closed by the server");
        }
        size_t at = 0;
        for (size_t head = 0, len = 0; !b.failed && test::ws_frame_at(b.in, at, head, len);
             at += head + len) {
            const std::string m = b.in.substr(at + head, len);
            if ((uint8_t(b.in[at]) & 0x0F) == 8) fail(k, "close frame");
            if (m == "PONG" || m.find("\"method\":\"subscription\"") != std::string::npos) continue;
            if (m.find("\"error\"") != std::string::npos) {
                fail(k, "refused: " + m);
            } else if (b.step == 0) {
                const size_t t = m.find("\"result\":\"");
                if (t == std::string::npos) {
                    fail(k, "no token: " + m);
                    continue;
                }
                b.step = 1;
                send(k, call("2", "user_tokin",
                             std::string(R"({"login":")") + kLogin + R"(","token":")" +
                                 m.substr(t + 10, 64) + "\"}"));
            } else if (b.step == 1 && m.find("\"result\":true") != std::string::npos) {
                b.step = 2;
                bound_++;
            }
        }
        b.in.erase(0, at);
    }

    int ep_;
    std::vector<B> all_;
    int bound_ = 0, failed_ = 0;
    std::string fault_;
    Clock::time_point next_ping_ = Clock::now() + std::chrono::seconds(3);
};

// The session files of the account left in the installation.
int session_files(const test::Installation &inst) {
    std::error_code ec;
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(
             inst.path(std::string("data/users/") + kLogin + ".user/sessions"), ec))
        n += e.path().extension() == ".session" ? 1 : 0;
    return n;
}

void BM_LoginStorm(benchmark::State &state) {
    double bound_s = 0, expire_s = 0;
    std::pair<double, double> idle{}, during{}, after{}, expiring{};
    int bound = 0, failed = 0, left = 0;
    for (auto _ : state) {
        test::Installation inst(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
        if (!inst.ready()) {
            state.SkipWithError("no installation folder in " BENCH_WORK_DIR);
            return;
        }
        std::printf("login storm: installation in %s on %s\n", BENCH_WORK_DIR,
                    bench_fs_name(BENCH_WORK_DIR));
        inst.add_user(kLogin, kPassword, false);
        inst.services({});
        // All the browsers come from one address; their sessions expire within the run.
        inst.settings("ddos_enabled=0\nlogout_interval=20\n");
        if (!inst.start()) {
            state.SkipWithError("the installation did not start");
            return;
        }
        Storm storm(inst.port());
        if (!storm.connected()) {
            state.SkipWithError("the browsers could not connect");
            return;
        }
        const auto idle_from = Clock::now();
        Prober prober(inst.port());
        // The server's output is drained by its reader's thread, never here: every wait below
        // is timed, and taking the output in copies all of it whenever it doubles.
        for (const test::Deadline d(std::chrono::seconds(2)); !d.passed();) storm.turn(20);
        const auto t0 = Clock::now();
        storm.log_in_all();
        for (const test::Deadline d(std::chrono::seconds(120)); !storm.settled() && !d.passed();)
            storm.turn(5);
        const auto t1 = Clock::now();
        bound_s = std::chrono::duration<double>(t1 - t0).count();
        bound = storm.bound();
        failed = storm.failed();
        if (!storm.first_fault().empty())
            std::printf("login storm: first fault: %s\n", storm.first_fault().c_str());
        for (const test::Deadline d(std::chrono::seconds(1)); !d.passed();) storm.turn(20);
        const auto t2 = Clock::now();
        storm.close_all();
        for (const test::Deadline d(std::chrono::seconds(3)); !d.passed();) usleep(20000);
        const auto t3 = Clock::now();
        // The expiry: from the first session file gone to the last, and a second after.
        auto first_gone = t3, last_gone = t3;
        for (const test::Deadline d(std::chrono::seconds(90));
             !d.passed() && !inst.server()->ended();) {
            usleep(20000);
            left = session_files(inst);
            if (left == kBrowsers) first_gone = Clock::now();
            if (left == 0) break;
        }
        last_gone = Clock::now();
        for (const test::Deadline d(std::chrono::seconds(1)); !d.passed();) usleep(20000);
        expire_s = std::chrono::duration<double>(last_gone - first_gone).count();
        idle = prober.figures(idle_from, t0);
        during = prober.figures(t0, t1);
        after = prober.figures(t2, t3);
        expiring = prober.figures(first_gone, Clock::now());
        if (prober.failures() != 0)
            std::printf("login storm: %d GET / failed\n", prober.failures());
        const int status = inst.stop();
        if (status != 0 || bound != kBrowsers) {
            // Taken in now, after the timed waits (a server that ended has not been waited for).
            inst.server()->finished();
            std::printf("login storm: the server ended with %d; its last output:\n%s\n", status,
                        inst.output_tail().c_str());
        }
        if (status != 0) {
            state.SkipWithError("the server did not end as stopped");
            return;
        }
    }
    std::printf(
        "login storm: %d of %d browsers bound after %.2f s, %d refused or closed by the server; "
        "GET / p99 %.1f ms, max %.1f ms before it, p99 %.1f ms, max %.1f ms during it, p99 %.1f "
        "ms, max %.1f ms after all closed\n",
        bound, kBrowsers, bound_s, failed, idle.first, idle.second, during.first, during.second,
        after.first, after.second);
    std::printf(
        "login storm: the sessions expired, %d left; the last gone %.2f s after the first; GET / "
        "p99 %.1f ms, max %.1f ms meanwhile\n",
        left, expire_s, expiring.first, expiring.second);
    state.counters["bound_s"] = bound_s;
    state.counters["idle_p99_ms"] = idle.first;
    state.counters["get_p99_ms"] = during.first;
    state.counters["get_max_ms"] = during.second;
    state.counters["close_p99_ms"] = after.first;
    state.counters["close_max_ms"] = after.second;
    state.counters["bound"] = bound;
    state.counters["failed"] = failed;
    state.counters["expire_s"] = expire_s;
    state.counters["expire_p99_ms"] = expiring.first;
    state.counters["expire_max_ms"] = expiring.second;
    if (bound != kBrowsers) state.SkipWithError("browsers were refused or closed during the storm");
    if (left != 0) state.SkipWithError("sessions were left after they expired");
}
BENCHMARK(BM_LoginStorm)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
