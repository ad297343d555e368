// The list parameters of every method at their worst, as an administrator's link sends them: for
// each row of the list table (api_list.h), a call whose list repeats one element as often as a
// message of the largest size a browser's link takes holds (16 MiB; refused with 5045, by the
// message's token bound or once parsed by the list's), and one whose list repeats it as often as
// the row's bound lets (answered). A project of 1,000 nodes in ten folders, 20,000 variables (20 a
// node), one raw BNRY link on a unix socket; the trends and db siblings are absent, so their
// methods answer 2450 once their lists are read. Time per call, answer received. Counter
// longest_turn_ms: the longest loop turn of the calls, what any other link waited at most
// meanwhile.
//   BM_List/<method>:<member>/0  the list of a message's size
//   BM_List/<method>:<member>/1  the list at the row's bound
//   BM_SearchWords               "fdb_search" over the project of a text that repeats the one
//                                word every node's alias holds to a message's size: 1,000
//                                matches, the word matched once for each
//   BM_DocsOverListing           "fdb_list" of the ten folders with their children (1,010
//                                objects) and a "docs" list of 1,000 distinct names, 999 of
//                                which no object holds: its longest turn beside its aim
//   BM_OneByteElements/0         "fdb_load" of one-letter "docs" names, BM_OneByteElements/1
//                                "var_list" of zeros, each list filling a message (about 4 and
//                                8 million elements): refused with 5045 unread past the token
//                                bound, each on a link of its own. Counters longest_turn_ms and
//                                peak_added_mb (the process's peak resident memory above what
//                                it held before the call), each printed beside its aim.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api.h"
#include "api_list.h"
#include "api_table.h"
#include "bench_aim.h"
#include "bench_fail.h"
#include "bench_proc.h"
#include "bench_session.h"
#include "bnry_raw.h"
#include "drv.h"
#include "ns.h"
#include "ns_http.h"
#include "ns_rpc.h"
#include "user.h"
#include "var_world.h"

namespace {

constexpr int kFolders = 10;
constexpr int kNodesPerFolder = 100;
constexpr int kVarsPerNode = 20;

// Project p with its nodes, the vars file, the API registered and an administrator's link, made
// once for the run and removed at its end.
struct World : BenchVarWorld {
    std::string sock;
    int fd = -1;
    FrameCounter answers;

    World() : BenchVarWorld(bench_scratch_dir("api_list_bench")) {
        // Nodes with an interface, so that a search matches their aliases.
        bench_save(schema, TEST_SCHEMA(TEST_SCHEMA_PROJECT TEST_SCHEMA_GROUPS
                                       "nodes: {typedef: {name: 'nodes', parents: ['project']}},"
                                       "node: {typedef: {ext: 'node', container: 'folder'}, "
                                       "interface: 'node'},"));
        std::filesystem::create_directories(data + "/users");
        bench_save(data + "/projects/p/@prop.json", R"({"id":1})");
        std::string nodes, vars;
        for (int f = 0; f < kFolders; f++) {
            for (int n = 0; n < kNodesPerFolder; n++) {
                const int node = f * kNodesPerFolder + n;
                const std::string path =
                    "/projects/p/nodes/a" + std::to_string(f) + "/n" + std::to_string(n) + ".node";
                bench_save(data + path + "/@prop.json",
                           "{\"alias\":\"pump " + std::to_string(node) +
                               "\",\"id\":" + std::to_string(node + 1) + "}");
                const std::string name = "P1_N" + std::to_string(node + 1);
                nodes += (node != 0 ? ",[\"" : "[\"") + name + "\",\"" + path + "\"]";
                for (int v = 0; v < kVarsPerNode; v++) {
                    const int index = node * kVarsPerNode + v;
                    vars += (index != 0 ? ",[\"" : "[\"") + name + "_v" + std::to_string(v) +
                            "\"," + std::to_string(node) + "," + std::to_string(index) + "]";
                }
            }
        }
        bench_save_vars(data, nodes, vars);
        param_default_admin_password = "first-admin-1";
        start();
        if (drv_vars_count != kFolders * kNodesPerFolder * kVarsPerNode)
            bench_fail("the vars file did not load");
        api_init();
        if (user_create("adm") != 0 || user_change_password("adm", nullptr, "adm-pass-1", 0) != 0)
            bench_fail("the administrator could not be made");
        ::user("adm")->flags |= USER_F_ADMIN;
        // The loop never waits for events: every turn is work.
        ns_param_poll_interval = 0;
        sock = bench_socket_path("api_list_bench");
        fd = bench_session_client(sock, "adm", "adm-pass-1");
    }
    // A new link of the administrator in place of the old one, whose record and read buffer go.
    void relink() {
        close(fd);
        for (int i = 0; i < 10; i++) ns_poll();
        answers = FrameCounter{};
        fd = bench_session_client(sock, "adm", "adm-pass-1");
    }
    ~World() {
        close(fd);
        api_free();
        unlink(sock.c_str());
    }

    // One call: the request written, the loop turned until its answer has arrived whole. The
    // longest turn in ms.
    double call(const std::string &frame) {
        const uint64_t want = answers.frames + 1;
        size_t sent = 0;
        double longest = 0;
        while (answers.frames < want) {
            if (sent < frame.size()) {
                const ssize_t n = write(fd, frame.data() + sent, frame.size() - sent);
                if (n > 0) sent += size_t(n);
            }
            const auto t0 = std::chrono::steady_clock::now();
            ns_poll();
            longest = std::max(longest, std::chrono::duration<double, std::milli>(
                                            std::chrono::steady_clock::now() - t0)
                                            .count());
            answers.read_from(fd);
        }
        return longest;
    }
};

World &world() {
    static World w;
    return w;
}

// How each row is called: the members before its list and the element the list repeats.
struct Use {
    const char *method, *key, *others, *element;
};
const Use kUses[] = {
    {"fdb_list", "docs", R"("path":"/projects/p/nodes/a0",)", R"("@prop.json")"},
    {"fdb_load", "docs", R"("path":"/projects/p/nodes/a0/n5.node",)", R"("@prop.json")"},
    {"fdb_paths", "ext", R"("path":"/projects/p",)", R"("node")"},
    {"fdb_paths", "type", R"("path":"/projects/p",)", R"("node")"},
    {"fdb_bundle", "ext", R"("path":"/projects/p",)", R"("node")"},
    {"fdb_export", "paths", "", R"("/users/adm.user")"},
    {"node_list", "prefixes", "", R"("P1_N6")"},
    {"node_prefixes", "paths", "", R"("/projects/p/nodes/a0/n5.node")"},
    {"var_list", "list", "", R"("P1_N6_v3")"},
    {"trends_read", "vars", "", R"(["P1_N6_v3",0,1])"},
    {"trends_log", "vars", "", R"(["P1_N6_v3",0,1])"},
    {"trends_slice", "vars", "", R"(["P1_N6_v3",0,1])"},
    {"journal", "filter", "", R"(["project","LIKE",["p"]])"},
    {"ddos_forget", "ip", "", R"("192.0.2.1")"},
    {"ddos_block", "ip", "", R"("192.0.2.1")"},
    {"ddos_unblock", "ip", "", R"("192.0.2.1")"},
};

std::string frame_of(const char *method, const std::string &params) {
    std::string frame;
    bench_bnry_frame(&frame, std::string(R"({"jsonrpc":"2.0","id":"1","method":")") + method +
                                 R"(","params":)" + params + "}");
    return frame;
}

// The frame of a call whose list repeats the element n times.
std::string list_frame(const Use &use, size_t n) {
    std::string list = "[";
    list.reserve(n * (strlen(use.element) + 1) + 2);
    for (size_t i = 0; i < n; i++) {
        if (i != 0) list += ',';
        list += use.element;
    }
    return frame_of(use.method,
                    std::string("{") + use.others + "\"" + use.key + "\":" + list + "]}");
}

// As many elements as fill a message of the largest size a browser's link takes.
size_t message_sized(const Use &use) {
    return (size_t(ns_http_param_ws_max_message_size) - 1024 - strlen(use.others)) /
           (strlen(use.element) + 1);
}

void run_calls(benchmark::State &state, const std::string &frame, bool refused) {
    World &w = world();
    double longest = w.call(frame);
    const bool was_refused = w.answers.last.find("\"code\":5045") != std::string::npos;
    if (was_refused != refused)
        bench_fail(("unexpected answer: " + w.answers.last.substr(0, 200)).c_str());
    for (auto _ : state) longest = std::max(longest, w.call(frame));
    state.counters["longest_turn_ms"] = longest;
    state.counters["answer_bytes"] = double(w.answers.last.size());
}

void BM_List(benchmark::State &state, const Use *use) {
    size_t count = 0;
    const api_list_row *rows = api_list_params(&count);
    const api_list_row *row = nullptr;
    for (size_t i = 0; i < count; i++)
        if (strcmp(rows[i].method, use->method) == 0 && strcmp(rows[i].key, use->key) == 0)
            row = &rows[i];
    if (row == nullptr) bench_fail("a call names no row of the list table");
    world();  // the table loaded, so that the bound is the table's
    const bool whole = state.range(0) == 0;
    const size_t n = whole ? message_sized(*use) : size_t(api_list_limit(row));
    run_calls(state, list_frame(*use, n), whole);
}

// Lists of the shortest elements a message may hold, where a token costs the most memory per byte.
struct Tiny {
    Use use;
    const char *row;
};
const Tiny kTiny[] = {
    {{"fdb_load", "docs", R"("path":"/projects/p/nodes/a0/n5.node",)", R"("a")"},
     "16 MiB \"fdb_load\" of 4,000,000 one-letter \"docs\" names"},
    {{"var_list", "list", "", "0"}, "16 MiB \"var_list\" of 8,000,000 zeros"},
};

void BM_OneByteElements(benchmark::State &state) {
    const Tiny &tiny = kTiny[state.range(0)];
    World &w = world();
    // Made before the figures start: the client's copy is not the server's memory. A fresh link,
    // so that its read buffer grows for the message as a new client's does.
    const std::string frame = list_frame(tiny.use, message_sized(tiny.use));
    w.relink();
    double longest = 0, added_mb = 0;
    for (auto _ : state) {
        bench_reset_peak_rss();
        const int64_t before = bench_rss_bytes(0);
        longest = std::max(longest, w.call(frame));
        added_mb = std::max(added_mb, double(bench_peak_rss_bytes() - before) / 1e6);
        if (w.answers.last.find("\"code\":5045") == std::string::npos)
            bench_fail(("unexpected answer: " + w.answers.last.substr(0, 200)).c_str());
    }
    state.counters["longest_turn_ms"] = longest;
    state.counters["peak_added_mb"] = added_mb;
    bench_aim((std::string(tiny.row) + ", longest turn").c_str(), longest, "ms", 100);
    bench_aim((std::string(tiny.row) + ", peak memory added").c_str(), added_mb, "MB", 64);
}
BENCHMARK(BM_OneByteElements)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_SearchWords(benchmark::State &state) {
    std::string words;
    const size_t n = (size_t(ns_http_param_ws_max_message_size) - 1024) / 5;
    words.reserve(n * 5);
    for (size_t i = 0; i < n; i++) words += i != 0 ? " pump" : "pump";
    run_calls(state, frame_of("fdb_search", R"({"path":"/projects/p","search":")" + words + "\"}"),
              false);
}
BENCHMARK(BM_SearchWords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DocsOverListing(benchmark::State &state) {
    std::string docs = "[";
    for (int i = 0; i < API_LIST_MAX; i++)
        docs +=
            i == API_LIST_MAX / 2 ? "\"@prop.json\"," : "\"@none" + std::to_string(i) + ".json\",";
    docs.back() = ']';
    run_calls(
        state,
        frame_of("fdb_list", R"({"path":"/projects/p/nodes","children":2,"docs":)" + docs + "}"),
        false);
    // Each node's own document answered, so that the figure is of a listing that answers.
    size_t found = 0;
    for (size_t at = 0; (at = world().answers.last.find("\"@prop.json\"", at)) != std::string::npos;
         at++)
        found++;
    if (found != kFolders * kNodesPerFolder) bench_fail("the listing did not answer each node");
    bench_aim("docs list of 1,000 distinct names over 1,010 objects, longest turn",
              state.counters["longest_turn_ms"], "ms", 100);
}
BENCHMARK(BM_DocsOverListing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Every row of the list table, registered before the run starts.
const bool registered = [] {
    size_t count = 0;
    api_list_params(&count);
    if (count != std::size(kUses)) bench_fail("the list table and the calls differ");
    for (const Use &use : kUses)
        benchmark::RegisterBenchmark((std::string("BM_List/") + use.method + ":" + use.key).c_str(),
                                     BM_List, &use)
            ->DenseRange(0, 1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
    return true;
}();

}  // namespace
