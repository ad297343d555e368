// Aggregate subscriptions under load, in one process and on one thread as the server runs them.
//   BM_AggregatePass  a table of 100,000 variables in ten tag groups; 100 "aggregate" subscriptions
//                     of a sibling on the unix socket, each summing one group (10,000 variables),
//                     all due in every pass; between two passes 1,000 variables change, ten of
//                     each group. Time: the aggregate pass alone (every list walked, 100 values
//                     built and handed to the link), ms a pass; target under 10 ms on one core.
//                     Counters: select_ms, the first due pass after a reload, which selects the
//                     100 lists by tag filter again; sent_per_pass, the values the sibling
//                     received.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "api_var.h"
#include "bench_aim.h"
#include "bench_latency.h"
#include "drv.h"
#include "file.h"
#include "init.h"
#include "ns.h"
#include "ns_rpc.h"
#include "param.h"
#include "var.h"

namespace {

constexpr int kVars = 100000;
constexpr int kGroups = 10;
constexpr int kSubscriptions = 100;
constexpr int kChanged = 1000;

int no_events(ns_rpc_connection *, int, void *, void *) {
    return 0;
}

void count_data(ns_rpc_subscription *, void *user) {
    ++*static_cast<int *>(user);
}

// The table: "v<i>" tagged "g<i % 10>".
std::string vars_file() {
    std::string text = R"({"signature":"bench","keys":{"vars":["name","varid","tags"]},)"
                       R"("rows":{"vars":[)";
    for (int i = 0; i < kVars; i++)
        text += std::string(i ? "," : "") + "[\"v" + std::to_string(i) + "\"," + std::to_string(i) +
                ",\"g" + std::to_string(i % kGroups) + "\"]";
    return text + "]}}";
}

void BM_AggregatePass(benchmark::State &state) {
    char dir[] = "/tmp/aggregate_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    const std::string root = dir, data = root + "/data", sock = root + "/server.us";
    const std::string text = vars_file();
    if (file_save((data + "/vars/server.json").c_str(), text.data(), int64_t(text.size())) !=
        int64_t(text.size()))
        abort();
    param_data_dir = data.c_str();
    jstr_init(&temp_str, 1024);
    ns_param_poll_interval = 1;
    ns_rpc_init();
    var_init();
    if (drv_vars_count != kVars) abort();
    ns_rpc_api_subscription("aggregate", api_cb_aggregate_subscribed, api_cb_aggregate_unsubscribed,
                            "data");
    ns_rpc_bnry_unix_listen(sock.c_str(), no_events, nullptr);
    ns_rpc_connection *link = ns_rpc_bnry_unix_connect(sock.c_str(), 60000, no_events, nullptr);
    while (link == nullptr || !(link->flags & NS_RPC_F_CONNECTED)) ns_poll();

    int received = 0;
    for (int k = 0; k < kSubscriptions; k++) {
        const std::string options =
            R"({"period":1,"tag_filter":"g)" + std::to_string(k % kGroups) + "\"}";
        ns_rpc_subscribe(link, "aggregate", std::to_string(k).c_str(), options.c_str(), 0,
                         count_data, &received);
    }
    while (ns_rpc_subscription_count("aggregate") < kSubscriptions) ns_poll();
    // The periodic gates count on the pass clock: every pass is a second later.
    const auto next_pass = [&] {
        ns_clock_offset += 1000;
        drv_ex_routine();
    };
    const auto await = [&](int want) {
        while (received < want) ns_poll();
    };
    // The subscribes sent a value each. A reload drops the lists; the next due pass selects
    // them again from the new table.
    await(kSubscriptions);
    drv_load_vars();
    next_pass();
    auto t0 = std::chrono::steady_clock::now();
    var_aggregate_routine();
    const double select_ms = bench_ms_since(t0);

    int round = 0, passes = 0;
    double pass_ms = 0;
    const int before = received;
    for (auto _ : state) {
        for (int c = 0; c < kChanged; c++) {
            // Ten of each group, a different ten each pass.
            const int32_t i = c * (kVars / kChanged) + (c + round) % (kVars / kChanged);
            drv_change_value(i, 0, double(round + c));
            var_get_data(i)->change_number = ++var_change_id;
        }
        round++;
        next_pass();
        t0 = std::chrono::steady_clock::now();
        var_aggregate_routine();
        const double ms = bench_ms_since(t0);
        pass_ms += ms;
        state.SetIterationTime(ms / 1000);
        passes++;
        await(before + passes * kSubscriptions);
    }
    if (passes != 0)
        bench_aim("aggregate pass, 100 sums of 10,000 variables", pass_ms / passes, "ms", 10);
    state.counters["select_ms"] = select_ms;
    state.counters["sent_per_pass"] = passes ? double(received - before) / passes : 0;

    ns_rpc_free();
    var_free();
    jstr_free(&temp_str);
    ns_clock_offset = 0;
    file_remove(root.c_str());
}
BENCHMARK(BM_AggregatePass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

}  // namespace
