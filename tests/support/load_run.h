// Header-only, shared by the system load test and its benchmark: many browsers on the server's
// WebSocket API while the core stand-in pushes variable changes, every change checked on its
// way to every subscriber.
//
// Variable i of the table (core index i) takes the values 1, 2, 3, ... in turn, so a browser
// that watches it must see exactly that run: a gap is a lost change, a step back a change out of
// order or twice. Browser k watches the kWatched variables from (k * stride) mod the table size.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "browser.h"
#include "installation.h"
#include "loopback.h"
#include "sibling.h"
#include "ws_raw.h"

namespace test {

constexpr int kWatched = 100;
// The account the browsers log in with; load_run's caller makes it.
constexpr char kLoadLogin[] = "load";
constexpr char kLoadPassword[] = "l0ad-Pass";

// The vars file of a table of count variables in the demo project's plant node, without a
// signature (so the core's updates need no serial number).
inline std::string load_vars_file(int count) {
    std::string rows;
    for (int i = 0; i < count; i++) {
        rows += i ? ",[\"L_v" : "[\"L_v";
        rows += std::to_string(i);
        rows += "\",0,";
        rows += std::to_string(i);
        rows += ']';
    }
    return R"({"keys":{"nodes":["name","path"],"vars":["name","nodeid","varid"]},)"
           R"("rows":{"nodes":[["L","/projects/demo.project/nodes/plant.node"]],"vars":[)" +
           rows + "]}}";
}

// The installation of a load run: the table of count variables, the browsers' account, only the
// core sibling, and no flood guard (all the browsers come from one address).
inline void lay_out_load(Installation &inst, int count) {
    inst.write("data/vars/server.json", load_vars_file(count));
    inst.add_user(kLoadLogin, kLoadPassword, true);
    inst.services({"core"});
    inst.settings("ddos_enabled=0\n");
}

// The server's CPU time (seconds) and resident set (kB) from /proc.
struct ProcSample {
    double cpu = 0;
    long rss_kb = 0;
};
inline ProcSample proc_sample(pid_t pid) {
    ProcSample s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The fields after the command name, which may hold spaces, are read from its ")" on.
    const size_t at = text.rfind(')');
    if (at != std::string::npos) {
        std::istringstream in(text.substr(at + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; i++) {
            if (i == 14) utime = std::stoul(field);
            if (i == 15) stime = std::stoul(field);
        }
        s.cpu = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
    return s;
}

// The test's own link to the core stand-in (sibling.py, which the server is linked to as well):
// "publish" requests make it send their data to every "update" subscription, the server's.
class CoreFeed {
   public:
    explicit CoreFeed(const std::string &path) : link_(path) {}
    bool ok() const { return link_.ok(); }
    // Publishes one "update" message with changes ("[index,0,value],..."); the number of
    // subscriptions it reached, -1 on a broken link.
    int publish(const std::string &changes, int64_t time_ms) {
        // The answer's result: the notifications sent. Pings never come: this side asked none.
        const std::string sent =
            link_.call("publish", R"({"event":"update","data":{"time":)" + std::to_string(time_ms) +
                                      ",\"changes\":[" + changes + "]}}");
        return sent.empty() ? -1 : std::atoi(sent.c_str());
    }

   private:
    SiblingLink link_;
};

// The browsers: raw WebSocket clients on one epoll set. Each logs in as a browser does (the
// password, then the token on its connection), subscribes to "var_update" for its variables by
// index and to "alarms", and then checks every change it is sent.
class Browsers {
   public:
    Browsers(uint16_t port, int count, int table, int stride, const std::string &login,
             const std::string &password)
        : port_(port), table_(table), stride_(stride), login_(login), password_(password) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        all_.resize(size_t(count));
    }
    ~Browsers() {
        for (auto &b : all_)
            if (b.fd >= 0) close(b.fd);
        close(ep_);
    }

    // Connects the browsers not yet connected, a few at a time between turns.
    void connect_some(int most) {
        for (size_t k = 0; k < all_.size() && most > 0; k++) {
            Browser &b = all_[k];
            if (b.fd >= 0 || b.failed) continue;
            most--;
            b.fd = tcp_client(port_);
            if (b.fd < 0) {
                fault(k, "connect failed");
                continue;
            }
            const int one = 1;
            setsockopt(b.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            send(k,
                 "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
            fcntl(b.fd, F_SETFL, O_NONBLOCK);
            epoll_event e{EPOLLIN, {}};
            e.data.u64 = k;
            epoll_ctl(ep_, EPOLL_CTL_ADD, b.fd, &e);
            b.next.assign(kWatched, 1);
        }
    }

    // Waits up to ms for traffic and takes in what came. Every 3 s each browser sends the soft
    // ping "PING", as the page does, well within the server's inactivity time-out.
    void turn(int ms) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_ping_) {
            next_ping_ = now + std::chrono::seconds(3);
            for (size_t k = 0; k < all_.size(); k++)
                if (all_[k].stage > kUpgrade && !all_[k].failed) send_text(k, "PING");
        }
        epoll_event events[256];
        const int n = epoll_wait(ep_, events, 256, ms);
        for (int i = 0; i < n; i++) take(size_t(events[i].data.u64));
    }

    // Every browser subscribed (or failed).
    bool settled() const {
        for (const auto &b : all_)
            if (!b.failed && b.stage != kReady) return false;
        return true;
    }
    // Until each browser saw the last value published of each of its variables (or failed).
    bool caught_up(const std::vector<int64_t> &published) const {
        for (size_t k = 0; k < all_.size(); k++) {
            const Browser &b = all_[k];
            if (b.failed) continue;
            for (int j = 0; j < kWatched; j++)
                if (b.next[size_t(j)] <= published[size_t(var_of(k, j))]) return false;
        }
        return true;
    }
    // The changes that did not reach their subscriber, with the values published.
    int64_t missing(const std::vector<int64_t> &published) const {
        int64_t lost = 0;
        for (size_t k = 0; k < all_.size(); k++)
            for (int j = 0; j < kWatched; j++)
                lost += published[size_t(var_of(k, j))] - (all_[k].next[size_t(j)] - 1);
        return lost;
    }
    int64_t delivered() const { return delivered_; }
    int64_t notifications() const { return notifications_; }
    const std::vector<std::string> &faults() const { return faults_; }

   private:
    enum Stage { kUpgrade, kLogin, kToken, kSubscribe, kReady };
    struct Browser {
        int fd = -1;
        Stage stage = kUpgrade;
        int answers = 0;  // of the two subscriptions
        bool failed = false;
        std::string in, message;
        std::vector<int64_t> next;  // the value expected next of each watched variable
    };

    int var_of(size_t k, int j) const { return int((int64_t(k) * stride_ + j) % table_); }

    void fault(size_t k, const std::string &what) {
        all_[k].failed = true;
        if (faults_.size() < 20) faults_.push_back("browser " + std::to_string(k) + ": " + what);
    }

    void send(size_t k, const std::string &bytes) {
        if (!send_all_waiting(all_[k].fd, bytes)) fault(k, "send failed");
    }
    // A text message as a client sends it, masked.
    void send_text(size_t k, const std::string &text) { send(k, ws_masked_frame(text)); }
    static std::string call(const char *id, const char *method, const std::string &params) {
        return std::string(R"({"jsonrpc":"2.0","id":")") + id + R"(","method":")" + method +
               R"(","params":)" + params + "}";
    }

    void take(size_t k) {
        Browser &b = all_[k];
        if (!take_available(b.fd, b.in)) {
            if (!b.failed) fault(k, "the server closed the connection");
            epoll_ctl(ep_, EPOLL_CTL_DEL, b.fd, nullptr);
        }
        if (b.stage == kUpgrade) {
            const size_t end = b.in.find("\r\n\r\n");
            if (end == std::string::npos) return;
            if (b.in.find(" 101 ") > end) return fault(k, "no upgrade: " + b.in.substr(0, end));
            b.in.erase(0, end + 4);
            b.stage = kLogin;
            send_text(k, call("1", "user_login",
                              R"({"login":")" + login_ + R"(","password":")" + password_ + "\"}"));
        }
        size_t at = 0;
        for (size_t head = 0, len = 0; !b.failed && ws_frame_at(b.in, at, head, len);) {
            const auto *p = reinterpret_cast<const uint8_t *>(b.in.data() + at);
            const int opcode = p[0] & 0x0F;
            if (opcode == 8) fault(k, "closed by the server");
            if (opcode == 0 || opcode == 1 || opcode == 2) b.message.append(b.in, at + head, len);
            at += head + len;
            if ((p[0] & 0x80) && opcode != 8 && opcode != 9 && opcode != 10) {
                message(k, b.message);
                b.message.clear();
            }
        }
        b.in.erase(0, at);
    }

    void message(size_t k, const std::string &m) {
        Browser &b = all_[k];
        if (m == "PONG") return;
        if (m.find("\"method\":\"subscription\"") != std::string::npos) {
            notifications_++;
            if (m.find("\"event\":\"var_update\"") != std::string::npos) changes(k, m);
            return;
        }
        if (m.find("\"error\"") != std::string::npos) return fault(k, "refused: " + m);
        switch (b.stage) {
            case kLogin: {
                const size_t at = m.find("\"result\":\"");
                if (at == std::string::npos) return fault(k, "no token: " + m);
                const std::string token = m.substr(at + 10, m.find('"', at + 10) - at - 10);
                b.stage = kToken;
                send_text(k, call("2", "user_tokin",
                                  R"({"login":")" + login_ + R"(","token":")" + token + "\"}"));
                break;
            }
            case kToken: {
                b.stage = kSubscribe;
                std::string vars;
                for (int j = 0; j < kWatched; j++) {
                    if (j) vars += ',';
                    vars += std::to_string(var_of(k, j));
                }
                send_text(k, call("3", "subscribe",
                                  R"({"event":"var_update","id":"live","options":{"vars":[)" +
                                      vars + R"(],"as_index":1}})"));
                send_text(k, call("4", "subscribe", R"({"event":"alarms","id":"alarms"})"));
                break;
            }
            case kSubscribe:
                if (++b.answers == 2) b.stage = kReady;
                break;
            default:
                fault(k, "unexpected message: " + m);
        }
    }

    // "changes":[[index,dt,value(,error(,payload))],...]: each value must be the next of its
    // variable; before the first change a variable shows what it held (0 or null).
    void changes(size_t k, const std::string &m) {
        Browser &b = all_[k];
        size_t at = m.find("\"changes\":[");
        if (at == std::string::npos) return fault(k, "no changes: " + m);
        const char *p = m.c_str() + at + 11;
        while (*p == '[') {
            char *end = nullptr;
            const long index = std::strtol(p + 1, &end, 10);
            std::strtol(end + 1, &end, 10);  // the time step
            const char *value = end + 1;
            const bool null = std::strncmp(value, "null", 4) == 0;
            const long long v = null ? 0 : std::strtoll(value, &end, 10);
            // To the end of this change.
            int depth = 0;
            for (; *p != '\0'; p++) {
                if (*p == '[' || *p == '{') depth++;
                if ((*p == ']' || *p == '}') && --depth == 0) break;
            }
            if (*p != ']') return fault(k, "cut change list: " + m);
            p++;
            if (*p == ',') p++;
            const int64_t j = (index - int64_t(k) * stride_ % table_ + table_) % table_;
            if (index < 0 || index >= table_ || j >= kWatched)
                return fault(k, "a change of a variable not watched: " + std::to_string(index));
            int64_t &next = b.next[size_t(j)];
            if (v == next) {
                next++;
                delivered_++;
            } else if (!(next == 1 && v == 0)) {
                return fault(k, "variable " + std::to_string(index) + " went to " +
                                    (null ? "null" : std::to_string(v)) + ", " +
                                    std::to_string(next) + " expected");
            }
        }
    }

    uint16_t port_;
    int table_, stride_;
    std::string login_, password_;
    int ep_;
    std::vector<Browser> all_;
    std::vector<std::string> faults_;
    int64_t delivered_ = 0, notifications_ = 0;
    std::chrono::steady_clock::time_point next_ping_;
};

// One load run on a started installation whose core stand-in listens at core_socket.
struct LoadPlan {
    int browsers = 50;
    int table = 500;
    int stride = 10;
    int rate = 1000;   // changes a second
    int seconds = 3;   // of pushing
    int batches = 10;  // publishes a second
};
struct LoadResult {
    std::vector<std::string> faults;
    int64_t published = 0;  // changes pushed
    int64_t expected = 0;   // their deliveries: each change to each of its subscribers
    int64_t delivered = 0;
    int64_t lost = 0;
    ProcSample start, end;
    std::vector<ProcSample> seconds;  // at each second of the push
};

// The server's figures when the push starts (second 0) and after each second of it.
using LoadWatch = std::function<void(int second, const ProcSample &)>;

inline LoadResult load_run(Installation &inst, const std::string &core_socket, const LoadPlan &plan,
                           const LoadWatch &on_second = nullptr) {
    using clock = std::chrono::steady_clock;
    LoadResult r;
    const pid_t pid = inst.server()->pid();
    CoreFeed core(core_socket);
    if (!core.ok()) return r.faults.push_back("no link to the core stand-in"), r;
    // The server's own "update" subscription at the core stand-in, before anything is pushed.
    for (Deadline d; core.publish("", 1) < 1;) {
        if (d.passed()) return r.faults.push_back("the server never subscribed at the core"), r;
        inst.server()->finished();
        usleep(50000);
    }
    Browsers browsers(inst.port(), plan.browsers, plan.table, plan.stride, kLoadLogin,
                      kLoadPassword);
    for (Deadline d; !browsers.settled();) {
        if (d.passed()) return r.faults.push_back("the browsers never all subscribed"), r;
        browsers.connect_some(20);
        browsers.turn(20);
        inst.server()->finished();
    }
    std::vector<int64_t> published(size_t(plan.table), 0);
    int64_t watchers = 0;
    std::vector<int> watched_by(size_t(plan.table), 0);
    for (int k = 0; k < plan.browsers; k++)
        for (int j = 0; j < kWatched; j++)
            watched_by[size_t((int64_t(k) * plan.stride + j) % plan.table)]++;
    r.start = proc_sample(pid);
    if (on_second) on_second(0, r.start);
    const auto begin = clock::now();
    const int per_batch = plan.rate / plan.batches;
    int cursor = 0;
    for (int batch = 0; batch < plan.seconds * plan.batches; batch++) {
        const auto due = begin + std::chrono::milliseconds(int64_t(batch) * 1000 / plan.batches);
        while (clock::now() < due) {
            browsers.turn(int(std::max<int64_t>(
                1, std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now())
                       .count())));
            inst.server()->finished();
        }
        if (batch % plan.batches == 0 && batch > 0) {
            r.seconds.push_back(proc_sample(pid));
            if (on_second) on_second(batch / plan.batches, r.seconds.back());
        }
        std::string changes;
        for (int i = 0; i < per_batch; i++, cursor = (cursor + 1) % plan.table) {
            const int64_t value = ++published[size_t(cursor)];
            changes += i ? ",[" : "[";
            changes += std::to_string(cursor);
            changes += ",0,";
            changes += std::to_string(value);
            changes += ']';
            watchers += watched_by[size_t(cursor)];
        }
        const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        if (core.publish(changes, now_ms) < 1) {
            r.faults.push_back("the core stand-in did not pass a batch on");
            break;
        }
        r.published += per_batch;
    }
    r.seconds.push_back(proc_sample(pid));
    if (on_second) on_second(plan.seconds, r.seconds.back());
    for (Deadline d; !browsers.caught_up(published) && !d.passed();) {
        browsers.turn(50);
        inst.server()->finished();
    }
    r.end = proc_sample(pid);
    r.expected = watchers;
    r.delivered = browsers.delivered();
    r.lost = browsers.missing(published);
    for (const auto &f : browsers.faults()) r.faults.push_back(f);
    return r;
}

}  // namespace test
