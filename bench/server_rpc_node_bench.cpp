// The whole server process on JSON-RPC over WebSocket, side by side with node's "ws" package
// (bench/ws_rpc_node.js) answering the same bytes.
//   Ours: the built executable on a copy of the demo installation in the build tree, with the
//   demo's settings (its logging: logger on, file output and console lines, the API and
//   application channels), the flood guard off and no siblings; its standard output goes to
//   /dev/null, so the console lines cost their formatting and their write but no reader. A
//   second copy runs with the logger off. 100 links log in to one account, then each keeps a
//   window of 1 or 16 "user_get" calls in flight, written in bursts (the calls one read freed in
//   one write) or as a page writes them (each call in a write of its own, the moment its slot is
//   free). Node answers every call with the very answer our server gave to the first (checked
//   byte for byte), written anew each time.
//   Rounds: for each way of writing and window, rounds of a fixed time alternate between the
//   three servers, the order turned every round, so that what else the machine runs meanwhile
//   hits each alike.
//   Reports answers per second over all rounds of a server, its CPU time per answer, ours / node
//   in rate and in CPU time an answer, and the load average before and after.
// Each server is pinned to one core, the client to another. Node must be on the PATH and "ws"
// under NODE_MODULES (make bench installs it). Exits 1 with a message when a run cannot be made.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_aim.h"
#include "bench_fail.h"
#include "bench_proc.h"
#include "browser.h"
#include "installation.h"
#include "loopback.h"
#include "ws_raw.h"

namespace {

constexpr int kLinks = 100;
constexpr int kServerCore = 2;
constexpr int kClientCore = 5;
constexpr int kRounds = 4;
constexpr double kRoundSeconds = 1.5;
constexpr double kWarmSeconds = 0.2;
constexpr char kLogin[] = "bench";
constexpr char kPassword[] = "b3nch-Pass";
// Request ids "10" to "25": two digits each (ids are strings), so every answer has one length.
constexpr int kFirstId = 10;

std::string call(int id, const std::string &method, const std::string &params) {
    return "{\"jsonrpc\":\"2.0\",\"id\":\"" + std::to_string(id) + "\",\"method\":\"" + method +
           "\",\"params\":" + params + "}";
}

const std::string kParams = std::string("{\"login\":\"") + kLogin + "\"}";

// ---- Our executable ----

// The demo's settings without its ports, which every start sets anew, and with the logger off
// unless logging.
std::string demo_settings(bool logging) {
    if (logging) return test::demo_settings(DEMO_DIR, {"port_"});
    return test::demo_settings(DEMO_DIR, {"port_", "logger_enabled"}) + "logger_enabled=0\n";
}

// The executable in its installation, run from its own folder as a supervisor runs it, pinned,
// its output to /dev/null. The port is picked free a moment before the server binds it, so the
// start is tried again on another port when the server ends first.
struct Ours {
    std::unique_ptr<test::Installation> inst;
    BenchChild proc;
};

bool connectable(uint16_t port) {
    const int fd = test::tcp_client(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void start_ours(Ours *o, bool logging) {
    o->inst = std::make_unique<test::Installation>(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
    if (!o->inst->ready()) bench_fail("no installation");
    o->inst->services({});
    o->inst->add_user(kLogin, kPassword, true);
    const std::string settings = demo_settings(logging) + "ddos_enabled=0\nport_https=0\n";
    for (int attempt = 0; attempt < 10; attempt++) {
        const uint16_t port = test::free_port();
        o->inst->write("services/server/config.cfg",
                       settings + "port_http=" + std::to_string(port) + "\n");
        const pid_t pid = fork();
        if (pid < 0) bench_fail("fork");
        if (pid == 0) {
            bench_end_with_parent();
            bench_pin(kServerCore);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            if (chdir(o->inst->path("services/server").c_str()) != 0) _exit(127);
            execl("./server", "./server", static_cast<char *>(nullptr));
            _exit(127);
        }
        o->proc.pid = pid;
        o->proc.port = port;
        for (const test::Deadline deadline; !deadline.passed(); usleep(10000)) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) break;
            if (connectable(port)) return;
        }
        bench_stop_child(&o->proc);
    }
    bench_fail("our server did not start");
}

// Whether the log folder of the installation holds a line of a "user_get" call.
bool logged_calls(const Ours &o) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(o.inst->path("services/server/logs"), ec)) {
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);)
            if (line.find("USER_GET") != std::string::npos) return true;
    }
    return false;
}

// ---- The client ----

struct Conn {
    int fd = -1;
    int next = 0;  // the id slot of the next request
    int in_flight = 0;
    std::string in;
};

void read_frame(int fd, std::string &in, std::string &payload) {
    for (;;) {
        size_t head = 0, len = 0;
        if (test::ws_frame_at(in, 0, head, len)) {
            payload = in.substr(head, len);
            in.erase(0, head + len);
            return;
        }
        char buf[4096];
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) bench_fail("a link closed before its answer");
        in.append(buf, size_t(r));
    }
}

std::string ask(Conn &c, const std::string &request) {
    if (!test::send_all_waiting(c.fd, test::ws_masked_frame(request)))
        bench_fail("write to the server");
    std::string answer;
    read_frame(c.fd, c.in, answer);
    return answer;
}

// One server's links: upgraded, logged in when the server wants it, non-blocking, on their own
// epoll set.
struct Client {
    std::vector<Conn> conns;
    int ep = -1;
    std::vector<std::string> frames;
    // The beginning of the answer to each request: its id, in order, and a user's record.
    std::vector<std::string> heads;
    int64_t answers = 0;
    int64_t cpu_ns = 0;
    double seconds = 0;
};

void open_links(Client *c, uint16_t port, bool log_in) {
    c->ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < kLinks; i++) {
        Conn k;
        k.fd = test::ws_connect(port);
        if (k.fd < 0) bench_fail("a link was not upgraded");
        if (log_in) {
            test::JsonDoc got(ask(k, call(1, "user_login",
                                          std::string("{\"login\":\"") + kLogin +
                                              "\",\"password\":\"" + kPassword + "\"}")));
            const char *token = json_str(got.root(), "result");
            if (token == nullptr) bench_fail("the log-in was refused");
            const std::string bound = ask(
                k, call(2, "user_tokin",
                        std::string("{\"login\":\"") + kLogin + "\",\"token\":\"" + token + "\"}"));
            if (bound.find("\"result\":true") == std::string::npos)
                bench_fail("the token was refused");
        }
        c->conns.push_back(std::move(k));
    }
    for (int i = 0; i < kLinks; i++) {
        Conn &k = c->conns[size_t(i)];
        fcntl(k.fd, F_SETFL, O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = uint32_t(i);
        epoll_ctl(c->ep, EPOLL_CTL_ADD, k.fd, &ev);
    }
}

void close_links(Client *c) {
    for (auto &k : c->conns) close(k.fd);
    c->conns.clear();
    if (c->ep >= 0) close(c->ep);
    c->ep = -1;
}

// The first answer of a link, blocking; the frames of window requests made ready.
std::string first_answer(Client *c, int window) {
    c->frames.clear();
    c->heads.clear();
    for (int k = 0; k < window; k++) {
        c->frames.push_back(test::ws_masked_frame(call(kFirstId + k, "user_get", kParams)));
        c->heads.push_back("{\"jsonrpc\":\"2.0\",\"id\":\"" + std::to_string(kFirstId + k) +
                           "\",\"result\":{\"login\":\"" + kLogin + "\",");
    }
    Conn &k = c->conns[0];
    fcntl(k.fd, F_SETFL, 0);
    const std::string answer = ask(k, call(kFirstId, "user_get", kParams));
    fcntl(k.fd, F_SETFL, O_NONBLOCK);
    return answer;
}

void write_all(int fd, const std::string &bytes) {
    if (!test::send_all_waiting(fd, bytes)) bench_fail("write to the server");
}

// How a link's calls reach the server. In bursts: the window's calls in one write, and the calls
// freed by one read in one write, as a program batching its calls does. As a page: every call in
// a write of its own, sent the moment its answer frees its slot, as a browser's page sends each
// call in its own frame.
enum class Writes { kBurst, kPage };

// Keeps the window full on every link for kRoundSeconds after a short warm-up, then lets the
// last answers come; the answers and the server's CPU time of the counted stretch are added to
// the client's totals. Every answer must be a user's record, in the order of the requests.
template <class CpuClock>
void run_round(Client *c, int window, Writes writes, CpuClock cpu_ns) {
    std::string burst;
    for (auto &f : c->frames) burst += f;
    for (auto &k : c->conns) {
        k.next = 0;
        k.in_flight = window;
        if (writes == Writes::kBurst)
            write_all(k.fd, burst);
        else
            for (auto &f : c->frames) write_all(k.fd, f);
    }
    std::vector<char> buf(1 << 16);
    epoll_event events[128];
    int64_t answers = 0, counted_from = 0;
    int in_flight = kLinks * window;
    const double start = bench_now_s();
    double t0 = 0, t1 = 0;
    int64_t cpu0 = 0, cpu1 = 0;
    while (in_flight > 0) {
        const double t = bench_now_s();
        if (t0 == 0 && t - start >= kWarmSeconds) {
            t0 = t;
            cpu0 = cpu_ns();
            counted_from = answers;
        }
        if (t1 == 0 && t0 != 0 && t - t0 >= kRoundSeconds) {
            t1 = t;
            cpu1 = cpu_ns();
            c->answers += answers - counted_from;
        }
        const int n = epoll_wait(c->ep, events, 128, 2000);
        if (n == 0) bench_fail("the server stopped answering");
        for (int i = 0; i < n; i++) {
            Conn &k = c->conns[events[i].data.u32];
            const ssize_t r = read(k.fd, buf.data(), buf.size());
            if (r == 0) bench_fail("the server closed a link");
            if (r < 0) continue;
            k.in.append(buf.data(), size_t(r));
            std::string more;
            size_t at = 0;
            for (size_t head = 0, len = 0; test::ws_frame_at(k.in, at, head, len);) {
                const std::string &want = c->heads[size_t(k.next)];
                if (len < want.size() || k.in.compare(at + head, want.size(), want) != 0) {
                    fprintf(stderr, "server_rpc_node_bench: unexpected answer %s\n",
                            k.in.substr(at + head, len).c_str());
                    exit(1);
                }
                at += head + len;
                answers++;
                const int slot = k.next;
                k.next = (k.next + 1) % window;
                // Answers come in order on a link: each one frees the id of the oldest request.
                if (t1 == 0 && writes == Writes::kPage) {
                    write_all(k.fd, c->frames[size_t(slot)]);
                } else if (t1 == 0) {
                    more += c->frames[size_t(slot)];
                } else {
                    k.in_flight--;
                    in_flight--;
                }
            }
            k.in.erase(0, at);
            if (!more.empty()) write_all(k.fd, more);
        }
    }
    c->cpu_ns += cpu1 - cpu0;
    c->seconds += t1 - t0;
}

struct Server {
    explicit Server(const char *n) : name(n) {}
    const char *name;
    Client client;
    pid_t pid = -1;
};

// One comparison: the three servers' rounds at a window, the calls written one way, and its rows.
void compare(const Ours &logged, const Ours &quiet, Writes writes, int window) {
    const std::string run =
        std::string(writes == Writes::kPage ? "as a page writes" : "in bursts") + ", window " +
        std::to_string(window);
    Server servers[3] = {Server("ours, demo's logging"), Server("ours, logger off"),
                         Server("node ws")};
    open_links(&servers[0].client, logged.proc.port, true);
    open_links(&servers[1].client, quiet.proc.port, true);
    // The count of the account's sessions in the answer settles with the server's next pass.
    usleep(1500000);
    const std::string answer = first_answer(&servers[0].client, window);
    if (answer.find("\"result\":{") == std::string::npos)
        bench_fail(("\"user_get\" was not answered: " + answer).c_str());
    if (first_answer(&servers[1].client, window).find("\"result\":{") == std::string::npos)
        bench_fail("the copy with the logger off did not answer \"user_get\"");
    // Node answers with our result, written anew for each call.
    test::JsonDoc doc(answer);
    const std::string result = test::json_text(json_tok(doc.root(), "result"));
    BenchChild node;
    if (!bench_start_node(&node, kServerCore, NODE_SCRIPT, NODE_MODULES, result.c_str()))
        bench_fail("node with the ws package did not start (make bench installs it)");
    open_links(&servers[2].client, node.port, false);
    if (first_answer(&servers[2].client, window) != answer) {
        fprintf(stderr, "server_rpc_node_bench: node answered otherwise than %s\n", answer.c_str());
        exit(1);
    }
    servers[0].pid = logged.proc.pid;
    servers[1].pid = quiet.proc.pid;
    servers[2].pid = node.pid;
    for (int round = 0; round < kRounds; round++)
        for (int j = 0; j < 3; j++) {
            Server &s = servers[round % 2 == 0 ? j : 2 - j];
            run_round(&s.client, window, writes, [&] { return bench_process_cpu_ns(s.pid); });
        }
    const Client &n = servers[2].client;
    const double node_rate = double(n.answers) / n.seconds;
    const double node_us = double(n.cpu_ns) / 1000.0 / double(n.answers);
    for (int j : {2, 0, 1}) {
        const Client &c = servers[j].client;
        const double rate = double(c.answers) / c.seconds;
        const double us = c.answers > 0 ? double(c.cpu_ns) / 1000.0 / double(c.answers) : 0;
        const std::string name = std::string(servers[j].name) + ", " + run;
        printf("%-52s %12.0f %14.2f %9.2fx %11.2fx\n", name.c_str(), rate, us,
               node_rate > 0 ? rate / node_rate : 0, us > 0 ? node_us / us : 0);
    }
    // The aim is of CPU time an answer, as shipped: the demo's logging on.
    const Client &ours = servers[0].client;
    const double ours_us =
        ours.answers > 0 ? double(ours.cpu_ns) / 1000.0 / double(ours.answers) : 0;
    bench_aim(("ours with the demo's logging, " + run + ", node's CPU an answer over ours").c_str(),
              ours_us > 0 ? node_us / ours_us : 0, "x", window == 16 ? 3.0 : 1.5, false);
    for (auto &s : servers) close_links(&s.client);
    bench_stop_child(&node);
}

}  // namespace

// Arguments: none for the comparison; "profile <window> [page]" runs only the logging copy of
// ours at that window for 20 s, in bursts or as a page writes, after printing its process id for
// a profiler to attach to.
int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 2 && strcmp(argv[1], "profile") == 0) {
        const int window = atoi(argv[2]);
        if (window < 1 || window > 16) bench_fail("a window of 1 to 16");
        const Writes writes =
            argc > 3 && strcmp(argv[3], "page") == 0 ? Writes::kPage : Writes::kBurst;
        Ours logged;
        start_ours(&logged, true);
        bench_pin(kClientCore);
        Server s("ours, demo's logging");
        open_links(&s.client, logged.proc.port, true);
        first_answer(&s.client, window);
        printf("pid %d\n", logged.proc.pid);
        for (const double end = bench_now_s() + 20; bench_now_s() < end;)
            run_round(&s.client, window, writes,
                      [&] { return bench_process_cpu_ns(logged.proc.pid); });
        printf("%.0f answers/s, %.2f us of server CPU each\n",
               double(s.client.answers) / s.client.seconds,
               double(s.client.cpu_ns) / 1000.0 / double(s.client.answers));
        close_links(&s.client);
        bench_stop_child(&logged.proc);
        return 0;
    }
    printf(
        "JSON-RPC over WebSocket, the whole process: %d links logged in, \"user_get\"; figures are "
        "as measured on this machine\n",
        kLinks);
    printf("load average at the start: %.2f\n", bench_load1());
    Ours logged, quiet;
    start_ours(&logged, true);
    start_ours(&quiet, false);
    bench_pin(kClientCore);
    // "vs node" compares the rates, "CPU vs node" node's CPU time an answer with this server's:
    // on a busy machine a server gets a share of its core, and the second tells what it costs.
    printf("%-52s %12s %14s %10s %12s\n", "server, calls written", "answers/s", "server us/ans",
           "vs node", "CPU vs node");
    for (const Writes writes : {Writes::kBurst, Writes::kPage})
        for (const int window : {1, 16}) compare(logged, quiet, writes, window);
    printf("load average at the end: %.2f\n", bench_load1());
    if (!logged_calls(logged)) bench_fail("the logging copy wrote no line of the calls");
    if (logged_calls(quiet)) bench_fail("the copy with the logger off wrote lines of the calls");
    bench_stop_child(&logged.proc);
    bench_stop_child(&quiet.proc);
    return 0;
}
