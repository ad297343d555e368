// Shared by the HTTP test programs: a fixture that starts the HTTP layer over a temporary site
// with its settings and hooks restored afterwards, a listener whose handler records requests and
// answers them (static files unless a test says otherwise), raw clients, and real curl runs
// driven by the loop.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ns_fixture.h"
#include "ns_http.h"
#include "tmpdir.h"

extern char **environ;

namespace httptest {

struct Site {
    std::vector<std::string> log;
    int requests = 0;  // event 7 deliveries
    std::vector<http_request *> pending;
    // Answers a request; null = static files (ns_http_respond).
    std::function<void(http_request *)> answer;
};

inline int site_handler(ns_http_conn *, int event, void *data, void *user) {
    auto *s = static_cast<Site *>(user);
    if (event != NS_HTTP_EV_REQUEST) return 0;
    s->requests++;
    auto *r = static_cast<http_request *>(data);
    if (s->answer)
        s->answer(r);
    else
        ns_http_respond(r, nullptr);
    return 0;
}

inline Site *g_site = nullptr;
inline void capture_log(const char *line) {
    if (g_site != nullptr) g_site->log.push_back(line);
}

struct CurlRun {
    int status = -1;
    std::string out;
};

// Runs curl with args while the loop serves; its standard output is the result (status -1 when
// curl outlived the patience and was killed). Turns may wait briefly for curl's bytes while it
// runs.
inline CurlRun curl_served(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-s", "--max-time", "20"});
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
    nstest::set_nonblocking(fds[0]);  // curl's end blocks, or it fails on a full pipe
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    pid_t pid = 0;
    CurlRun run;
    // curl is another process: turns may wait for its bytes, briefly.
    const uint16_t saved_interval = ns_param_poll_interval;
    ns_param_poll_interval = 10;
    const int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    EXPECT_EQ(0, rc) << "curl could not start";
    const test::Deadline deadline;
    for (bool done = rc != 0; !done;) {
        ns_poll();
        run.out += nstest::drain(fds[0]);
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            done = true;
        } else if (deadline.passed()) {
            ADD_FAILURE() << "curl did not end";
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            done = true;
        }
    }
    run.out += nstest::drain(fds[0]);
    close(fds[0]);
    ns_param_poll_interval = saved_interval;
    return run;
}

class HttpTest : public ::testing::Test {
   public:
    // Turns of the loop until done(), or the patience ran out; true for the first.
    static bool serve_until(const std::function<bool()> &done) {
        for (const test::Deadline deadline; !done();) {
            if (deadline.passed()) return false;
            ns_poll();
        }
        return true;
    }

   protected:
    void SetUp() override {
        saved_timeout_ = ns_param_timeout;
        saved_interval_ = ns_param_poll_interval;
        saved_buffer_ = ns_param_buffer_size;
        // Every turn is a pass and never waits: raw clients on loopback see the server's answer
        // after a few turns, with no real-time wait. Time-outs are driven by ns_clock_offset.
        ns_param_poll_interval = 0;
        root_ = dir_.file("html");
        ASSERT_EQ(0, mkdir(root_.c_str(), 0700));
        cache_ = dir_.file("cache");
        ns_http_param_root_dir = root_.c_str();
        ns_http_param_gzip_cache_dir = cache_.c_str();
        g_site = &site_;
        ns_http_on_log = capture_log;
        ASSERT_EQ(0, ns_http_init());
        listen();
        ASSERT_NE(0, port_);
    }
    void TearDown() override {
        ns_http_free();
        g_site = nullptr;
        ns_http_on_log = nullptr;
        ns_http_on_request = nullptr;
        ns_http_on_response = nullptr;
        ns_http_param_root_dir = "html";
        ns_http_param_index_dir = nullptr;
        ns_http_param_gzip_cache_dir = nullptr;
        ns_http_param_gzip_cache_enabled = 1;
        ns_http_param_memcache = 0;
        ns_http_param_redirect_to_ssl_port = 0;
        ns_http_param_keepalive_time = 30000;
        ns_http_param_max_header_size = 80 * 1024;
        ns_http_param_max_body_size = 64u << 20;
        ns_http_param_allow_cache_time = 600;
        ns_param_timeout = saved_timeout_;
        ns_param_poll_interval = saved_interval_;
        ns_param_buffer_size = saved_buffer_;
        ns_clock_offset = 0;
    }

    // The site's listener on a port of its own (the layer puts its port in request URLs, so it
    // must be told the number rather than port 0).
    void listen() {
        port_ = nstest::listen_named(
            [this](uint16_t port) { return ns_http_listen(port, 0, site_handler, &site_); });
    }

    // Writes a file of the site (folders made on the way).
    void put(const std::string &name, const std::string &bytes) {
        const std::string path = root_ + "/" + name;
        for (size_t p = path.find('/', root_.size() + 1); p != std::string::npos;
             p = path.find('/', p + 1))
            mkdir(path.substr(0, p).c_str(), 0700);
        dir_.write_file("html/" + name, bytes);
    }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Runs curl with args while the loop serves; its standard output is the result.
    static CurlRun curl(std::vector<std::string> args) { return curl_served(std::move(args)); }

    // A raw client on the listener, non-blocking, accepted by the loop; -1 (and a failure of
    // the test) when the connect failed.
    int raw_client() {
        const int fd = nstest::tcp_client(port_);
        if (fd < 0) {
            ADD_FAILURE() << "connect: " << strerror(errno);
            return -1;
        }
        nstest::set_nonblocking(fd);
        return fd;
    }
    // Sends bytes and serves until the client holds `until` bytes of answer or was closed, or the
    // patience ran out.
    std::string exchange(int fd, const std::string &bytes,
                         const std::function<bool(const std::string &)> &until,
                         bool *eof = nullptr) {
        send_all(fd, bytes);
        std::string got;
        bool closed = false;
        for (const test::Deadline deadline; !closed && !until(got) && !deadline.passed();) {
            ns_poll();
            got += nstest::drain(fd, &closed);
        }
        if (eof != nullptr) *eof = closed;
        return got;
    }
    // Serves until the client sees the server close, or the patience ran out; true for the first.
    bool closes(int fd, std::string *got = nullptr) {
        bool eof = false;
        const std::string in = exchange(
            fd, "", [](const std::string &) { return false; }, &eof);
        if (got != nullptr) *got += in;
        return eof;
    }
    // Sends bytes and runs a fixed number of turns: for what must NOT come (a slow machine can
    // only hide such a fault, never invent one). Returns what came anyway.
    std::string quiet(int fd, const std::string &bytes = "", bool *eof = nullptr) {
        send_all(fd, bytes);
        std::string got;
        bool closed = false;
        for (int i = 0; i < 200 && !closed; i++) {
            ns_poll();
            got += nstest::drain(fd, &closed);
        }
        if (eof != nullptr) *eof = closed;
        return got;
    }
    static void send_all(int fd, const std::string &bytes) {
        if (!bytes.empty()) {
            EXPECT_EQ(ssize_t(bytes.size()), write(fd, bytes.data(), bytes.size()));
        }
    }
    // One request on a new raw connection: the bytes of the first whole answer head (and what
    // came with it).
    std::string ask(const std::string &request) {
        const int fd = raw_client();
        if (fd < 0) return "";
        const std::string got = exchange(fd, request, [](const std::string &s) {
            return s.find("\r\n\r\n") != std::string::npos;
        });
        close(fd);
        return got;
    }
    // Records the listener accepted that are still open.
    static int incoming() {
        int n = 0;
        for (ns_connection *c = ns_connections; c != nullptr; c = c->next)
            if ((c->flags & NS_F_INCOMING) && !(c->flags & NS_F_CLOSED)) n++;
        return n;
    }
    // A turn, which runs a periodic pass.
    static void pass() { ns_poll(); }
    // Where the answer to a GET of a file comes from: the memory cache, the file read piece by
    // piece, or a handler that builds it in memory from body (which must outlive the answers).
    enum Source { cached, streamed, built };
    void answer_from(Source source, const std::string &body) {
        ns_http_param_memcache = source == cached ? 64u << 20 : 0;
        site_.answer = nullptr;
        if (source == built)
            site_.answer = [&body](http_request *r) {
                ns_http_respond_content(r, 200, body.data(), int32_t(body.size()),
                                        "application/octet-stream", nullptr);
            };
    }
    bool logged(const std::string &part) const {
        for (const auto &l : site_.log)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    test::TempDir dir_;
    std::string root_, cache_;
    Site site_;
    uint16_t port_ = 0;

   private:
    uint16_t saved_timeout_ = 0;
    uint16_t saved_interval_ = 0;
    uint32_t saved_buffer_ = 0;
};

// Count of complete answers (status lines) in raw bytes.
inline int answers(const std::string &bytes) {
    int n = 0;
    for (size_t p = bytes.find("HTTP/1."); p != std::string::npos; p = bytes.find("HTTP/1.", p + 1))
        n++;
    return n;
}

// The value of a header in the first answer of raw bytes, or "" .
inline std::string header(const std::string &bytes, const std::string &name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t p = bytes.find(key);
    if (p == std::string::npos) return "";
    const size_t e = bytes.find("\r\n", p + key.size());
    return bytes.substr(p + key.size(), e - p - key.size());
}

// One answer cut from a kept-alive connection's bytes by its own framing.
struct Framed {
    std::string head, body;
};

// Cuts answers off the front of bytes: each a head, then exactly as many bytes as its
// Content-Length names (none for the answers to HEAD, marked in heads). Stops at the first
// answer that has not arrived whole; the rest stays in bytes.
inline std::vector<Framed> cut_answers(std::string *bytes, const std::vector<bool> &heads = {}) {
    std::vector<Framed> out;
    for (;;) {
        const size_t end = bytes->find("\r\n\r\n");
        if (end == std::string::npos) break;
        Framed f{bytes->substr(0, end + 4), ""};
        const std::string len = header(f.head, "Content-Length");
        const bool bodiless = out.size() < heads.size() && heads[out.size()];
        const size_t n = bodiless || len.empty() ? 0 : std::stoul(len);
        if (bytes->size() < end + 4 + n) break;
        f.body = bytes->substr(end + 4, n);
        bytes->erase(0, end + 4 + n);
        out.push_back(f);
    }
    return out;
}

// For exchange(): whether the bytes hold n whole answers (heads as for cut_answers).
inline std::function<bool(const std::string &)> holds_answers(size_t n,
                                                              std::vector<bool> heads = {}) {
    return [n, heads = std::move(heads)](const std::string &s) {
        std::string rest = s;
        return cut_answers(&rest, heads).size() >= n;
    };
}

// n bytes that repeat no short run, so that a piece out of place shows.
inline std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 251) % 26);
    return s;
}
}  // namespace httptest
