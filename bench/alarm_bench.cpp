// The alarm routine's recount, everything in one process and on one thread as the server runs it.
//   BM_AlarmRecount  10,000 alarm variables in 1,000 nodes (ten folders of 100 nodes, ten
//                    variables a node), 1,000 users each subscribed to "alarms" over a raw BNRY
//                    link on a unix socket and each a member of one of ten groups that sees one
//                    folder; between two passes 1,000 alarm variables (spread over the whole
//                    table) change their state. One iteration is one pass of the routine and the
//                    loop turn that writes what it sent: the time per iteration is the ms a pass.
//                    Counter: out_KB, the bytes the subscribers received in a pass.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api_var.h"
#include "bench_fail.h"
#include "bnry_raw.h"
#include "drv.h"
#include "loopback.h"
#include "ns.h"
#include "ns_rpc.h"
#include "param.h"
#include "time_.h"
#include "user.h"
#include "var.h"
#include "var_world.h"

namespace {

constexpr int kFolders = 10;
constexpr int kNodesPerFolder = 100;
constexpr int kVarsPerNode = 10;
constexpr int kVars = kFolders * kNodesPerFolder * kVarsPerNode;
constexpr int kUsers = 1000;
constexpr int kChanges = 1000;

std::string login_of(int u) {
    std::string login = std::to_string(u);
    login.insert(login.begin(), 'u');
    return login;
}

uint64_t now_ms = 1000000000;
uint64_t driven_clock() {
    return now_ms;
}

std::vector<ns_rpc_connection *> accepted;
int on_link(ns_rpc_connection *rpc, int event, void *, void *) {
    if (event == NS_RPC_EV_CREATED) accepted.push_back(rpc);
    return 0;
}

// The data directory: project p with its groups g0..g9 (group k holds the users whose number
// divided by 100 is k, and sees folder a<k> of the nodes), the nodes, the users with their API
// keys, and the vars file; the modules started on it. Removed at the end.
struct World : BenchVarWorld {
    World() : BenchVarWorld(bench_scratch_dir("alarm_bench")) {
        std::filesystem::create_directories(data + "/users");
        const std::string p = data + "/projects/p";
        bench_save(p + "/@prop.json", R"({"id":1})");
        bench_save(p + "/@access.json", R"({"view":{"mode":"deny"}})");
        std::string nodes, vars;
        for (int f = 0; f < kFolders; f++) {
            const std::string folder = "/projects/p/nodes/a" + std::to_string(f);
            bench_save(data + folder + "/@access.json",
                       R"({"view":{"groups":["g)" + std::to_string(f) + R"(.group"]}})");
            std::string users;
            for (int u = f * (kUsers / kFolders); u < (f + 1) * (kUsers / kFolders); u++) {
                if (!users.empty()) users += ',';
                users += '"';
                users += login_of(u);
                users += '"';
            }
            bench_save(p + "/groups/g" + std::to_string(f) + ".group/@prop.json",
                       "{\"users\":[" + users + "]}");
            for (int n = 0; n < kNodesPerFolder; n++) {
                const int node = f * kNodesPerFolder + n;
                std::string name = std::to_string(node);
                name.insert(name.begin(), 'n');
                const std::string path = folder + "/n" + std::to_string(n) + ".node";
                bench_save(data + path + "/@prop.json", "{}");
                if (node != 0) nodes += ',';
                nodes += "[\"" + name + "\",\"" + path + "\"]";
                for (int v = 0; v < kVarsPerNode; v++) {
                    const int index = node * kVarsPerNode + v;
                    if (index != 0) vars += ',';
                    vars += "[\"" + name + ".v" + std::to_string(v) + "\"," + std::to_string(node) +
                            "," + std::to_string(index) + ",1]";
                }
            }
        }
        bench_save(data + "/vars/server.json",
                   R"({"signature":"bench","keys":{"vars":["name","nodeid","varid","alarm"],)"
                   R"("nodes":["name","path"]},"rows":{"vars":[)" +
                       vars + "],\"nodes\":[" + nodes + "]}}");
        param_log_alarm = 0;
        start();
        if (var_alarm_cnt != kVars) bench_fail("the vars file did not load");
        for (int u = 0; u < kUsers; u++)
            if (user_create(login_of(u).c_str()) != 0) bench_fail("user_create");
        user_invalidate_groups();
    }
};

// A raw BNRY client of the listener at path, bound to a session of user u and subscribed to
// "alarms"; its full push is waited for.
int subscriber(const std::string &path, int u) {
    const size_t before = accepted.size();
    const int fd = test::unix_client(path);
    if (fd < 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) bench_fail("connect");
    while (accepted.size() == before || !(accepted.back()->flags & NS_RPC_F_CONNECTED)) ns_poll();
    user_record *user = ::user(login_of(u).c_str());
    const std::string key = "key-" + login_of(u);
    free(user->apikey);
    user->apikey = strdup(key.c_str());
    session_record *s = user_apikey_session(key.c_str());
    if (s == nullptr) bench_fail("no session");
    user_bind_session(accepted.back(), s);
    std::string frame;
    bench_bnry_frame(&frame, R"({"jsonrpc":"2.0","id":"1","method":"subscribe",)"
                             R"("params":{"event":"alarms","id":"a","options":{}}})");
    if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) bench_fail("write");
    // The answer comes before the full push, in the same turn.
    std::string got;
    char buf[1 << 16];
    while (got.find("\"result\"") == std::string::npos) {
        ns_poll();
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    }
    return fd;
}

void BM_AlarmRecount(benchmark::State &state) {
    World world;
    ns_rpc_api_subscription("alarms", api_cb_alarms_subscribed, nullptr, nullptr);
    // The links stay quiet between the passes: the inactivity time-out must outlast the set-up.
    ns_param_timeout = UINT16_MAX;
    const std::string path = bench_socket_path("alarm_bench");
    unlink(path.c_str());
    if (ns_rpc_bnry_unix_listen(path.c_str(), on_link, nullptr) == nullptr) bench_fail("listen");
    alarm_clock = driven_clock;
    std::vector<int> fds;
    for (int u = 0; u < kUsers; u++) fds.push_back(subscriber(path, u));
    if (ns_rpc_subscription_count("alarms") != kUsers) bench_fail("a subscription ended");

    uint64_t out = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // 1,000 variables spread over the table, a different set each pass, each a new state.
        const uint16_t states[] = {ALARM_F_ACTIVE | ALARM_F_UNACK | ALARM_F_NEW, ALARM_F_ACTIVE,
                                   ALARM_F_UNACK, 0};
        for (int k = 0; k < kChanges; k++) {
            const int index = (k * (kVars / kChanges) + round) % kVars;
            alarm_rec *rec = var_get_data(index)->alarm;
            rec->flags = uint16_t((rec->flags & ALARM_F_SOUND_MASK) | ALARM_F_CHANGED |
                                  states[(k + round) % 4] | ((k % 4) << ALARM_F_CLASS_SHIFT));
        }
        alarm_changes = kChanges;
        now_ms += 1000;
        round++;
        state.ResumeTiming();
        alarm_routine();
        ns_poll();
        state.PauseTiming();
        for (int fd : fds) out += bench_drain(fd);
        for (int i = 0; i < 3; i++) ns_poll();
        for (int fd : fds) out += bench_drain(fd);
        state.ResumeTiming();
    }
    state.counters["out_KB"] = double(out) / 1024 / double(state.iterations());
    for (int fd : fds) close(fd);
    alarm_clock = time_ms;
    unlink(path.c_str());
}
BENCHMARK(BM_AlarmRecount)->Unit(benchmark::kMillisecond);

}  // namespace
