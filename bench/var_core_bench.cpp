// The core link under load, everything in one process and on one thread as the server runs it;
// the core and the db are raw BNRY peers on unix sockets, the browsers raw WebSocket clients.
//   BM_CoreToBrowser  for 5 s of real time the core sends 100 batches of 1,000 changes a second
//                     (each variable of a 100,000-variable table once a second) while 1,000
//                     WebSocket subscribers of "var_update" each watch 1,000 variables (every
//                     variable watched by 10), and the periodic pass runs every 100 ms, as the
//                     server's does. Counters: cpu_per_s, the process's CPU seconds per second
//                     of load (the raw peers' reads and writes included, so an upper bound);
//                     pass_ms_mean and pass_ms_max, the periodic pass (the notifications built
//                     and written);
//                     relay_ms_mean and relay_ms_max, from a batch written by the core to the
//                     end of the pass that sent its changes (the wait for the pass included).
//   BM_AlarmChurn     batches of 1,000 changes of alarm variables, each a new alarm event with
//                     its journal entry sent to the db. Items: alarm changes; the CPU time per
//                     item is the server's cost of one change.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_listen.h"
#include "bnry_raw.h"
#include "drv.h"
#include "loopback.h"
#include "ns.h"
#include "ns_rpc.h"
#include "param.h"
#include "service.h"
#include "time_.h"
#include "var.h"
#include "var_world.h"

namespace {

constexpr int kVars = 100000;
constexpr int kBatch = 1000;
constexpr int kBrowsers = 1000;
constexpr int kWatched = 1000;
constexpr int kAlarms = 1000;

int listen_unix(const std::string &path) {
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0)
        abort();
    return fd;
}

void send_all(int fd, const std::string &bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno != EAGAIN) {
            abort();
        } else {
            ns_poll();  // the server reads what fills the socket
        }
    }
}

// A sibling's link made by the server to a raw peer listening on path: the link is up once the
// peer accepted it and the server saw the connect.
struct RawSibling {
    std::string path;
    int listener = -1, fd = -1;
    service_entry entry{};
    service_entry **handle;

    RawSibling(const char *name, service_entry **h) : path(bench_socket_path(name)), handle(h) {
        listener = listen_unix(path);
        entry.name = const_cast<char *>(name);
        entry.link = ns_rpc_bnry_unix_connect(path.c_str(), 60000, nullptr, nullptr);
        while (fd < 0 || !(entry.link->flags & NS_RPC_F_CONNECTED)) {
            ns_poll();
            if (fd < 0) fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        }
        entry.connected = 1;
        *handle = &entry;
    }
    ~RawSibling() {
        *handle = nullptr;
        close(fd);
        close(listener);
        unlink(path.c_str());
    }
};

std::string scratch_dir() {
    char dir[] = "/tmp/var_core_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    return dir;
}

// A data directory with the schema, a project and "/users", the model loaded from a vars file
// with the given node and variable rows; the layer started. Removed at the end.
struct World : BenchVarWorld {
    World(const std::string &nodes_keys, const std::string &nodes_rows, const std::string &vars)
        : BenchVarWorld(scratch_dir()) {
        bench_save(data + "/projects/p/@prop.json", R"({"id":1})");
        bench_save(data + "/users/op.user/@prop.json", "{}");
        std::string file =
            R"({"signature":"bench","keys":{"vars":["name","nodeid","varid","alarm"])";
        if (!nodes_keys.empty()) file += ",\"nodes\":" + nodes_keys;
        file += "},\"rows\":{\"vars\":[" + vars + "]";
        if (!nodes_rows.empty()) file += ",\"nodes\":[" + nodes_rows + "]";
        bench_save(data + "/vars/server.json", file + "}}");
        start();
    }
    ~World() { srv_core = srv_db = nullptr; }
};

std::string var_rows(int count, bool alarms, int nodes) {
    std::string rows;
    for (int i = 0; i < count; i++) {
        rows += i ? "," : "";
        rows += "[\"v" + std::to_string(i) + "\"," + std::to_string(nodes ? i % nodes : -1) + "," +
                std::to_string(i) + "," + (alarms ? "1" : "0") + "]";
    }
    return rows;
}

// One "update" data message of the core as a BNRY frame: the changes of the core indexes
// from..from+count-1, each with the value given and the payload made by payload(i).
template <class Payload>
std::string update_frame(int from, int count, int64_t time, double value, Payload payload) {
    std::string msg = R"({"jsonrpc":"2.0","method":"subscription","params":{"event":"update",)"
                      R"("data":{"sn":)" +
                      std::to_string(drv_sn) + ",\"time\":" + std::to_string(time) +
                      ",\"changes\":[";
    for (int i = 0; i < count; i++) {
        msg += i ? ",[" : "[";
        msg += std::to_string(from + i) + ",0," + std::to_string(value) + payload(from + i) + "]";
    }
    std::string frame;
    bench_bnry_frame(&frame, msg + "]}}}");
    return frame;
}

// A raw WebSocket client of the listener on port, subscribed to "var_update" for the indexes
// from..from+kWatched-1 (wrapping at the table's end), as index, without a snapshot.
int browser(uint16_t port, int from) {
    const int fd = test::tcp_client(port);
    if (fd < 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) abort();
    const std::string hello =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    send_all(fd, hello);
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
        ns_poll();
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
    }
    const int to = from + kWatched - 1;
    const std::string vars = to < kVars
                                 ? "[[" + std::to_string(from) + "," + std::to_string(to) + "]]"
                                 : "[[" + std::to_string(from) + "," + std::to_string(kVars - 1) +
                                       "],[0," + std::to_string(to - kVars) + "]]";
    const std::string text =
        R"({"jsonrpc":"2.0","id":"1","method":"subscribe","params":{"event":"var_update","id":"u",)"
        R"("options":{"as_index":1,"no_initial":1,"vars":)" +
        vars + "}}}";
    // A masked text frame with the mask 0, which leaves the payload as it is.
    std::string frame = "\x81";
    frame += char(0x80 | 126);
    frame += char(text.size() >> 8);
    frame += char(text.size() & 0xFF);
    frame.append(4, '\0');
    frame += text;
    send_all(fd, frame);
    return fd;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_CoreToBrowser(benchmark::State &state) {
    // The loop never sleeps longer than a millisecond: the load is paced by the clock below.
    const uint16_t saved_interval = ns_param_poll_interval;
    ns_param_poll_interval = 1;
    World world("", "", var_rows(kVars, false, 0));
    if (drv_vars_count != kVars) abort();
    ns_rpc_api_subscription("var_update", drv_ex_api_subscribe_update,
                            drv_ex_api_unsubscribe_update, nullptr);
    ns_rpc_ws_listen(0, 0, nullptr, nullptr);
    const uint16_t port = bench_listen_port();
    std::vector<int> browsers;
    for (int k = 0; k < kBrowsers; k++) browsers.push_back(browser(port, k * (kVars / kBrowsers)));
    RawSibling core("var_core_bench_core", &srv_core);
    var_resubscribe();
    // Every subscription made and reported before the load starts.
    for (int i = 0; i < 100; i++) ns_poll();
    var_routine();
    for (int fd : browsers) bench_drain(fd);
    bench_drain(core.fd);

    double cpu = 0, pass_max = 0, pass_sum = 0, relay_sum = 0, relay_max = 0;
    int relayed = 0;
    uint64_t out_bytes = 0;
    for (auto _ : state) {
        constexpr int64_t kRun = 5000;
        const int64_t start = int64_t(time_clock());
        const double cpu_start = cpu_seconds();
        std::vector<int64_t> waiting;
        int batch = 0, next_pass = 0;
        for (int64_t now = start; now - start < kRun; now = int64_t(time_clock())) {
            if (now - start >= int64_t(batch) * 1000 / 100) {
                const int from = (batch % (kVars / kBatch)) * kBatch;
                send_all(core.fd, update_frame(from, kBatch, time_ms(), double(batch / 100 + 1),
                                               [](int) { return std::string(); }));
                waiting.push_back(now);
                batch++;
            }
            ns_poll();
            if (now - start >= int64_t(next_pass) * 100) {
                const int64_t t0 = int64_t(time_clock());
                var_routine();
                ns_poll();
                const int64_t t1 = int64_t(time_clock());
                pass_max = std::max(pass_max, double(t1 - t0));
                for (int64_t sent : waiting) {
                    relay_sum += double(t1 - sent);
                    relay_max = std::max(relay_max, double(t1 - sent));
                    relayed++;
                }
                waiting.clear();
                next_pass++;
                // Notifications are written by the pass only: the browsers read after it.
                for (int fd : browsers) out_bytes += bench_drain(fd);
                pass_sum += double(t1 - t0);
            }
        }
        cpu = (cpu_seconds() - cpu_start) / (double(kRun) / 1000);
    }
    ns_param_poll_interval = saved_interval;
    state.counters["cpu_per_s"] = cpu;
    state.counters["pass_ms_mean"] = pass_sum / 50;
    state.counters["pass_ms_max"] = pass_max;
    state.counters["relay_ms_mean"] = relayed ? relay_sum / relayed : 0;
    state.counters["relay_ms_max"] = relay_max;
    state.counters["out_MB_per_s"] = double(out_bytes) / 5e6;
    for (int fd : browsers) close(fd);
}
BENCHMARK(BM_CoreToBrowser)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AlarmChurn(benchmark::State &state) {
    constexpr int kNodes = 10;
    std::string nodes;
    for (int n = 0; n < kNodes; n++)
        nodes += std::string(n ? "," : "") + "[\"n" + std::to_string(n) +
                 "\",\"/projects/p/nodes/n" + std::to_string(n) + ".node\",\"gw\"]";
    World world(R"(["name","path","gateway"])", nodes, var_rows(kAlarms, true, kNodes));
    if (drv_vars_count != kAlarms) abort();
    RawSibling db("var_core_bench_db", &srv_db);
    RawSibling core("var_core_bench_core", &srv_core);
    var_resubscribe();
    int64_t tm = 1;
    const auto next_event = [&] {
        const std::string frame =
            update_frame(0, kAlarms, time_ms(), double(tm % 2 ? 12 : 4), [&](int i) {
                return ",0,{\"ac\":" + std::to_string(tm % 2 ? 1 : 2) +
                       ",\"tm\":" + std::to_string(tm * 1000 + i) +
                       ",\"cl\":3,\"us\":\"op\",\"ip\":\"10.0.0.1\"}";
            });
        tm++;
        return frame;
    };
    // The first change of each alarm variable after the load only initialises its record.
    const uint64_t before = var_change_id;
    send_all(core.fd, next_event());
    while (var_change_id < before + kAlarms) ns_poll();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string frame = next_event();
        const int32_t journalled = alarm_changes;
        state.ResumeTiming();
        send_all(core.fd, frame);
        while (alarm_changes < journalled + kAlarms) ns_poll();
        var_routine();
        state.PauseTiming();
        while (bench_drain(db.fd) > 0) ns_poll();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kAlarms);
}
BENCHMARK(BM_AlarmChurn)->Unit(benchmark::kMillisecond);

}  // namespace
