// Update subscriptions while sessions come and go, in one process and on one thread as the server
// runs them. 10,000 variables in 100 nodes of one project that the group "ops" may view; 1,000
// links of its member "op", each over TCP as a browser's is (a sibling's unix link is trusted
// without a decision), each subscribed to 100 variables of its own.
//   BM_SessionChurn/1  every pass another link logs in as a user in no group, enters that session
//                      and logs out ("user_login", "user_tokin", "user_logout", each answered),
//                      then the periodic pass runs. Time: the server's CPU for the three requests
//                      and the pass, ms, printed beside its aim.
//   BM_SessionChurn/0  the same before the 1,000 subscribe: what the session's own steps cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api.h"
#include "api_table.h"
#include "bench_aim.h"
#include "bench_fail.h"
#include "bnry_raw.h"
#include "drv.h"
#include "group_schema.h"
#include "loopback.h"
#include "ns.h"
#include "ns_rpc.h"
#include "param.h"
#include "user.h"
#include "var.h"
#include "var_world.h"

namespace {

constexpr int kNodes = 100;
constexpr int kPerNode = 100;
constexpr int kVars = kNodes * kPerNode;
constexpr int kLinks = 1000;
constexpr int kWatched = 100;  // variables each link subscribes to
// A pass may cost a session's own steps and the decision on its own links; the 1,000 others must
// add nothing that grows with them. The steps alone cost 0.1-0.2 ms here (BM_SessionChurn/0):
// 1 ms leaves room for a busy machine, and is 0.5 % of a core at the five sessions a second of
// a looping client. Deciding every subscription again at each step, against the whole table,
// cost about 20 ms a pass.
constexpr double kAimMs = 1.0;

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

std::vector<ns_rpc_connection *> incoming;

int on_incoming(ns_rpc_connection *rpc, int event, void *data, void *user) {
    if (event == NS_RPC_EV_CREATED) incoming.push_back(rpc);
    return conn_cb_rpc(rpc, event, data, user);
}

std::string request(const char *method, const std::string &params) {
    std::string frame;
    bench_bnry_frame(&frame, std::string(R"({"jsonrpc":"2.0","id":"1","method":")") + method +
                                 R"(","params":)" + params + "}");
    return frame;
}

// A raw BNRY client over TCP, non-blocking, with the link the server made for it.
struct Client {
    int fd = -1;
    ns_rpc_connection *link = nullptr;
    FrameCounter answers;

    explicit Client(uint16_t port) {
        const size_t before = incoming.size();
        fd = test::tcp_client(port);
        if (fd < 0) bench_fail("a client could not connect");
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        for (int i = 0; i < 100000 && incoming.size() == before; i++) ns_poll();
        if (incoming.size() == before) bench_fail("the server made no link");
        link = incoming.back();
    }
    // One call, answered.
    const std::string &call(const char *method, const std::string &params) {
        bench_exchange(fd, request(method, params), &answers, 1);
        return answers.last;
    }
};

// Project p with its nodes, the vars file, the API registered and the links, made once for the
// run and removed at its end.
struct World : BenchVarWorld {
    uint16_t port = 0;
    std::vector<Client> viewers;
    Client *churn = nullptr;

    World() : BenchVarWorld(bench_scratch_dir("session_churn_bench")) {
        bench_save(schema, TEST_SCHEMA(TEST_SCHEMA_PROJECT TEST_SCHEMA_GROUPS
                                       "nodes: {typedef: {name: 'nodes', parents: ['project']}},"
                                       "node: {typedef: {ext: 'node', container: 'folder'}},"));
        std::filesystem::create_directories(data + "/users");
        const std::string project = data + "/projects/p";
        bench_save(project + "/@prop.json", R"({"id":1})");
        bench_save(project + "/@access.json", R"({"view":{"groups":["ops.group"]}})");
        bench_save(project + "/groups/ops.group/@prop.json", R"({"users":["op"]})");
        std::string nodes, vars;
        for (int n = 0; n < kNodes; n++) {
            const std::string name = "P1_N" + std::to_string(n + 1);
            const std::string path = "/projects/p/nodes/n" + std::to_string(n) + ".node";
            bench_save(data + path + "/@prop.json", "{\"id\":" + std::to_string(n + 1) + "}");
            nodes += (n ? ",[\"" : "[\"") + name + "\",\"" + path + "\"]";
            for (int v = 0; v < kPerNode; v++)
                vars += (n || v ? ",[\"" : "[\"") + name + "_v" + std::to_string(v) + "\"," +
                        std::to_string(n) + "," + std::to_string(n * kPerNode + v) + "]";
        }
        bench_save_vars(data, nodes, vars);
        param_default_admin_password = "first-admin-1";
        start();
        if (drv_vars_count != kVars) bench_fail("the table did not load");
        api_init();
        for (const char *login : {"op", "churn"})
            if (user_create(login) != 0 ||
                user_change_password(login, nullptr, "Bench-pass-1", 0) != 0)
                bench_fail("an account could not be made");
        ns_param_poll_interval = 1;

        for (int attempt = 0; attempt < 20 && port == 0; attempt++) {
            const uint16_t p = test::free_port();
            ns_connection *l = ns_rpc_bnry_tcp_listen(p, 0, on_incoming, nullptr);
            if (l != nullptr && l->fd >= 0 && test::bound_port(l->fd) == p)
                port = p;
            else if (l != nullptr)
                ns_close(l);
        }
        if (port == 0) bench_fail("no port could be bound");
        viewers.reserve(kLinks);
        // A session for every hundred links, as a browser's tabs share one.
        char token[USER_TOKEN_SIZE] = "";
        for (int k = 0; k < kLinks; k++) {
            Client &c = viewers.emplace_back(port);
            if (k % 100 == 0 &&
                user_login("op", "Bench-pass-1", 0, "127.0.0.1", "bench", token) != 0)
                bench_fail("the viewer could not log in");
            if (user_tokin("op", token, "127.0.0.1") != 0) bench_fail("the viewer could not enter");
            user_bind_session(c.link, user_session("op", token));
        }
        churn = new Client(port);
    }
    ~World() {
        delete churn;
        for (Client &c : viewers) close(c.fd);
        api_free();
    }

    // Each viewer subscribes to 100 variables of its own, spread over the table.
    void subscribe() {
        if (ns_rpc_subscription_count("var_update") == kLinks) return;
        for (int k = 0; k < kLinks; k++) {
            const int from = (k * kWatched) % kVars;
            const std::string &got = viewers[size_t(k)].call(
                "subscribe",
                R"({"event":"var_update","id":"v","options":{"no_initial":1,"vars":[[)" +
                    std::to_string(from) + "," + std::to_string(from + kWatched - 1) + "]]}}");
            if (got.find("\"result\"") == std::string::npos) bench_fail("a subscribe was refused");
        }
        if (ns_rpc_subscription_count("var_update") != kLinks) bench_fail("subscriptions missing");
        int held = 0;
        for (int32_t i = 0; i < drv_vars_count; i++) held += drv_vars[i].subscribers;
        if (held != kLinks * kWatched) bench_fail("the viewer was not given its variables");
    }

    // One session started and ended on the churn link, then the periodic pass.
    void cycle() {
        const std::string &got =
            churn->call("user_login", R"({"login":"churn","password":"Bench-pass-1"})");
        const size_t at = got.find("\"result\":\"");
        if (at == std::string::npos) bench_fail("the log-in was refused");
        const std::string token = got.substr(at + 10, got.find('"', at + 10) - at - 10);
        if (churn->call("user_tokin", R"({"login":"churn","token":")" + token + "\"}")
                .find("\"result\":true") == std::string::npos)
            bench_fail("the entry was refused");
        if (churn->call("user_logout", "{}").find("\"result\"") == std::string::npos)
            bench_fail("the log-out was refused");
        var_routine();
    }
};

World &world() {
    static World w;
    return w;
}

void BM_SessionChurn(benchmark::State &state) {
    World &w = world();
    if (state.range(0) != 0) w.subscribe();
    w.cycle();  // the first reads the records into the caches
    double total = 0;
    int passes = 0;
    for (auto _ : state) {
        const double t0 = cpu_ms();
        w.cycle();
        const double ms = cpu_ms() - t0;
        state.SetIterationTime(ms / 1000);
        total += ms;
        passes++;
    }
    if (passes == 0) return;
    if (state.range(0) != 0)
        bench_aim("a session started and ended beside 1,000 subscriptions, server CPU a pass",
                  total / passes, "ms", kAimMs);
    else
        std::printf("a session started and ended, no subscriptions: %.2f ms a pass\n",
                    total / passes);
}
BENCHMARK(BM_SessionChurn)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(200);

}  // namespace
