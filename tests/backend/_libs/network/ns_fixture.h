// Shared by the ns test programs: a fixture that starts and stops the layer around each test
// with its settings and hooks restored, an event recorder to hang on records, a clock that only
// the test moves, listeners on ports the kernel picks, and raw peer sockets on loopback or unix
// paths.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "deadline.h"
#include "loopback.h"
#include "ns.h"

namespace nstest {

// Collects the events of every record that carries it as user (accepted records inherit the
// listener's), and runs an optional reaction after recording.
struct Recorder {
    std::vector<std::pair<uint32_t, int>> events;  // (record id, event)
    std::vector<uint16_t> errors;                  // codes of NS_EV_ERROR, in order
    std::string data;                              // bytes of NS_EV_DATA, concatenated
    std::vector<ns_connection *> accepted;         // records that got NS_EV_ACCEPTED
    std::function<void(ns_connection *, int, void *)> react;

    std::vector<int> of(uint32_t id) const {
        std::vector<int> v;
        for (const auto &e : events)
            if (e.first == id) v.push_back(e.second);
        return v;
    }
    int count(uint32_t id, int ev) const {
        const auto v = of(id);
        return int(std::count(v.begin(), v.end(), ev));
    }
    // Position of the first ev of the record, or -1.
    int index(uint32_t id, int ev) const {
        const auto v = of(id);
        const auto it = std::find(v.begin(), v.end(), ev);
        return it == v.end() ? -1 : int(it - v.begin());
    }
};

inline int record_event(ns_connection *c, int ev, void *data, void *user) {
    auto *r = static_cast<Recorder *>(user);
    r->events.emplace_back(c->id, ev);
    if (ev == NS_EV_ERROR) r->errors.push_back(*static_cast<uint16_t *>(data));
    if (ev == NS_EV_DATA) {
        const auto *d = static_cast<ns_data *>(data);
        r->data.append(reinterpret_cast<const char *>(d->data), d->length);
    }
    if (ev == NS_EV_ACCEPTED) r->accepted.push_back(c);
    if (r->react) r->react(c, ev, data);
    return 0;
}

// The port a TCP listener holds: listeners in tests ask for port 0 and read the kernel's pick
// here, as nobody can take it from them. 0, with a failure of the test, when the listener did
// not come up.
inline uint16_t port_of(const ns_connection *listener) {
    if (listener == nullptr || !(listener->flags & NS_F_LISTENER) || listener->fd < 0 ||
        listener->pending_error != 0) {
        ADD_FAILURE() << "not listening"
                      << (listener != nullptr
                              ? std::string(": ") + strerror(listener->pending_error)
                              : std::string());
        return 0;
    }
    const uint16_t port = test::bound_port(listener->fd);
    if (port == 0) ADD_FAILURE() << "no port bound";
    return port;
}

// For a listener whose layer must know its own port (it puts it in URLs and tells it to
// peers), which port 0 would hide: listen(port) on ports that were free a moment ago until one
// binds, closing the failed listeners. The port, or 0 with a failure of the test.
inline uint16_t listen_named(const std::function<ns_connection *(uint16_t)> &listen) {
    for (int attempt = 0; attempt < 20; attempt++) {
        const uint16_t port = test::free_port();
        ns_connection *l = listen(port);
        if (l != nullptr && l->fd >= 0 && l->pending_error == 0 && test::bound_port(l->fd) == port)
            return port;
        if (l != nullptr) ns_close(l);
    }
    ADD_FAILURE() << "no port could be bound";
    return 0;
}

// The open TCP listener on a port asked for by number, or null: for layers that do not return
// their listener (ns_rpc_ws_listen, the router's start).
inline ns_connection *listener_on(uint16_t port) {
    for (ns_connection *c = ns_connections; c != nullptr; c = c->next)
        if ((c->flags & (NS_F_LISTENER | NS_F_TCP)) == (NS_F_LISTENER | NS_F_TCP) &&
            !(c->flags & NS_F_CLOSED) && ns_port(c) == port)
            return c;
    return nullptr;
}

// A port that refuses connects while the holder lives.
using test::RefusedPort;

// The lines of the layer's log while a test keeps them (ns_on_log = keep_log_line); the fixture
// forgets them after each test.
inline std::vector<std::string> log_lines;
inline void keep_log_line(const char *line) {
    log_lines.emplace_back(line);
}
inline int logged_count(const std::string &part) {
    return int(std::count_if(log_lines.begin(), log_lines.end(), [&](const std::string &l) {
        return l.find(part) != std::string::npos;
    }));
}
inline bool logged(const std::string &part) {
    return logged_count(part) > 0;
}

// Blocking client sockets; -1 when the connect fails.
using test::tcp_client;
using test::unix_client;

class NsTest : public ::testing::Test {
   protected:
    void SetUp() override {
        saved_timeout_ = ns_param_timeout;
        saved_buffer_ = ns_param_buffer_size;
        saved_budget_ = ns_param_write_budget;
        saved_interval_ = ns_param_poll_interval;
        ns_param_poll_interval = 1000;
        // No test may ask the machine's name servers: those that resolve bring their own.
        ns_dns_resolv_conf = "";
        // The layer's clock stands still at the moment the test began: passes run only when the
        // test moves it, so pass counts stay exact however slowly the test runs.
        saved_source_ = ns_clock_source;
        start_ns_ = ns_clock_source();
        ns_clock_source = [] { return start_ns_; };
        ASSERT_EQ(0, ns_init());
    }
    void TearDown() override {
        // The recorders of the test are gone by now: the last close must not reach them.
        for (ns_connection *c = ns_connections; c != nullptr; c = c->next) c->handler = nullptr;
        ns_free();
        ns_param_timeout = saved_timeout_;
        ns_param_buffer_size = saved_buffer_;
        ns_param_write_budget = saved_budget_;
        ns_param_poll_interval = saved_interval_;
        ns_param_allowed_ip = nullptr;
        ns_param_max_unsent = 64u << 20;
        ns_param_max_unsent_read = 1u << 20;
        ns_param_max_unsent_total = 256u << 20;
        ns_param_ip_obfuscate = 0;
        ns_param_exit_on_listen_port_error = 0;
        ns_clock_offset = 0;
        ns_dns_resolv_conf = "/etc/resolv.conf";
        ns_clock_source = saved_source_;
        ns_on_log = nullptr;
        ns_on_log_data = nullptr;
        ns_on_log_end = nullptr;
        log_lines.clear();
        ns_on_accept = nullptr;
        ns_on_accepted = nullptr;
        ns_on_decepted = nullptr;
        ns_on_recv = nullptr;
        ns_on_send = nullptr;
    }

    // Lets the layer's clock run with real time again, for tests whose peers are other
    // processes that do not wait for the test's clock.
    void use_real_clock() { ns_clock_source = saved_source_; }

   public:
    // Moves the layer's clock by one poll interval and runs a turn, which therefore runs a pass.
    static void pass() {
        ns_clock_offset += ns_param_poll_interval;
        ns_poll();
    }
    // Turns of the loop, without a pass, until done() or the patience runs out. A turn waits for
    // events at most one poll interval.
    static bool pump(const std::function<bool()> &done) {
        const test::Deadline deadline;
        while (!done()) {
            if (deadline.passed()) return false;
            ns_poll();
        }
        return true;
    }
    // n turns of the loop, without a pass, for what the layer does without being waited for.
    static void turns(int n) {
        for (int i = 0; i < n; i++) ns_poll();
    }

    // A TCP listener with rec on a port of the kernel's choice, a blocking raw client and the
    // record accepted for it; server is null (and the test failed) when any of it did not work.
    struct Pair {
        ns_connection *listener;
        int client;
        ns_connection *server;
    };
    static Pair tcp_pair(Recorder *rec) {
        ns_connection *listener = ns_tcp_listen(0, 0, record_event, rec);
        const uint16_t port = port_of(listener);
        return accepted(rec, listener, port != 0 ? tcp_client(port) : -1);
    }
    static Pair unix_pair(Recorder *rec, const std::string &path) {
        ns_connection *listener = ns_unix_listen(path.c_str(), record_event, rec);
        return accepted(rec, listener, unix_client(path));
    }

   private:
    // Runs the loop until the listener took in the client.
    static Pair accepted(Recorder *rec, ns_connection *listener, int client) {
        Pair p{listener, client, nullptr};
        if (client < 0) {
            ADD_FAILURE() << "connect: " << strerror(errno);
            return p;
        }
        const size_t before = rec->accepted.size();
        EXPECT_TRUE(pump([&] { return rec->accepted.size() > before; }));
        if (rec->accepted.size() > before) p.server = rec->accepted.back();
        return p;
    }

    uint16_t saved_timeout_ = 0;
    uint32_t saved_buffer_ = 0;
    uint32_t saved_budget_ = 0;
    uint16_t saved_interval_ = 0;
    int64_t (*saved_source_)() = nullptr;
    static inline int64_t start_ns_ = 0;
};

// The events that tell a record's life, without the readiness and traffic ones.
inline std::vector<int> lifecycle(const std::vector<int> &v) {
    std::vector<int> out;
    for (int ev : v)
        if (ev != NS_EV_READABLE && ev != NS_EV_WRITABLE && ev != NS_EV_RECEIVED &&
            ev != NS_EV_POLL && ev != NS_EV_DATA)
            out.push_back(ev);
    return out;
}

inline void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads whatever a non-blocking socket holds; sets *eof when the peer closed.
inline std::string drain(int fd, bool *eof = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, size_t(n));
            continue;
        }
        const bool closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        if (closed && eof != nullptr) *eof = true;
        return out;
    }
}

}  // namespace nstest
