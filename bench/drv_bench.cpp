#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_aim.h"
#include "bench_fail.h"
#include "bnry_raw.h"
#include "drv.h"
#include "file.h"
#include "loopback.h"
#include "ns.h"
#include "ns_rpc.h"

namespace {

constexpr int kVars = 100000;

// The framework started on a vars file of count variables (kVars unless given) with the given
// rounding, in a private directory removed again at the end.
class Table {
   public:
    // round < 0: even rows rounded to 2 decimals, odd rows exact.
    explicit Table(int round, int count = kVars) {
        char tmpl[] = "/tmp/drv-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) bench_fail("mkdtemp");
        dir_ = tmpl;
        path_ = dir_ + "/vars.json";
        std::string text =
            "{\"signature\":\"bench\",\"keys\":{\"vars\":[\"name\",\"round\"]},"
            "\"rows\":{\"vars\":[";
        for (int i = 0; i < count; i++) {
            text += i ? "," : "";
            text += "[\"plant.area" + std::to_string(i % 100) + ".var" + std::to_string(i) + "\"," +
                    std::to_string(round >= 0 ? round
                                   : i % 2    ? 24
                                              : 2) +
                    "]";
        }
        text += "]}}";
        if (file_write(path_.c_str(), text.data(), static_cast<int64_t>(text.size())) < 0)
            bench_fail("could not write a test file");
        drv_default_param_check_file = 0;
        drv_ex_set_param_vars_file(path_.c_str());
        drv_ex_start(nullptr);
        drv_load_vars();
        if (drv_vars_count != count) bench_fail("the variables were not all loaded");
    }
    ~Table() {
        drv_ex_stop();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

   private:
    std::string dir_, path_;
};

// One pass of the change path: kVars writes through the change rule, each a real change, pushed
// to the queue, then the periodic pass that empties it. range(0): the rounding.
void BM_ChangePass(benchmark::State &state) {
    Table table(static_cast<int>(state.range(0)));
    int64_t t = 1700000000000;
    double v = 0;
    for (auto _ : state) {
        v += 0.5;
        t++;
        for (int32_t i = 0; i < kVars; i++) drv_change_value_and_push(i, t, v + i);
        drv_ex_routine();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kVars);
}
BENCHMARK(BM_ChangePass)->ArgName("round")->Arg(2)->Arg(24)->Unit(benchmark::kMillisecond);

// The same pass where the rounding drops every write: the cost of the rule alone.
void BM_DroppedPass(benchmark::State &state) {
    Table table(2);
    for (int32_t i = 0; i < kVars; i++) drv_change_value_and_push(i, 1, 1.0);
    drv_ex_routine();
    double wobble = 0;
    for (auto _ : state) {
        wobble = wobble > 0 ? -0.001 : 0.001;
        for (int32_t i = 0; i < kVars; i++) drv_change_value_and_push(i, 2, 1.0 + wobble);
        drv_ex_routine();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kVars);
}
BENCHMARK(BM_DroppedPass)->Unit(benchmark::kMillisecond);

// A reload of the whole file with every value carried over by name.
void BM_Reload(benchmark::State &state) {
    Table table(24);
    for (int32_t i = 0; i < kVars; i++) drv_change_value(i, 1, i);
    for (auto _ : state) drv_load_vars();
    state.SetItemsProcessed(int64_t(state.iterations()) * kVars);
}
BENCHMARK(BM_Reload)->Unit(benchmark::kMillisecond);

// ---- Fan-out: the periodic pass that sends the queue to many update subscriptions ----

constexpr int kSubscriptions = 1000;
constexpr int kVarsPerSubscription = 1000;

// Bytes and messages the framework handed to the link in notifications.
struct Sent {
    uint64_t bytes = 0;
    uint64_t messages = 0;
};

int count_notes(ns_rpc_connection *, int event, void *data, void *user) {
    if (event != NS_RPC_EV_NOTIFICATION_SENT) return 0;
    auto *sent = static_cast<Sent *>(user);
    sent->bytes += static_cast<const ns_rpc_notify *>(data)->len;
    sent->messages++;
    return 0;
}

// A raw BNRY client on a unix socket: writes frames, and reads and drops what comes back.
class RawClient {
   public:
    explicit RawClient(const std::string &path) {
        // A full backlog refuses the connect until the listener has accepted the earlier ones.
        for (int tries = 0; (fd_ = test::unix_client(path, SOCK_NONBLOCK)) < 0; tries++) {
            if (tries == 1000) bench_fail("the client could not connect");
            ns_poll();
        }
    }
    ~RawClient() { close(fd_); }
    void frame(const std::string &msg) { bench_bnry_frame(&out_, msg); }
    // Writes what is pending and reads what arrived; returns the bytes read.
    uint64_t turn() {
        if (!out_.empty()) {
            const ssize_t n = write(fd_, out_.data(), out_.size());
            if (n > 0) out_.erase(0, size_t(n));
        }
        uint64_t got = 0;
        char buf[1 << 16];
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) got += uint64_t(n);
        return got;
    }

   private:
    int fd_ = -1;
    std::string out_;
};

// The RPC layer with the framework's "update" event, listening on a unix socket whose links count
// the notifications handed to them; the loop never waits for events meanwhile. Its end closes
// every subscription and the layer.
struct UpdateLink {
    std::string path;
    Sent sent;
    uint16_t saved_interval = ns_param_poll_interval;

    explicit UpdateLink(const char *name) : path(bench_socket_path(name)) {
        ns_param_poll_interval = 0;
        ns_rpc_init();
        ns_rpc_api_subscription("update", drv_ex_api_subscribe_update,
                                drv_ex_api_unsubscribe_update, nullptr);
        ns_rpc_bnry_unix_listen(path.c_str(), count_notes, &sent);
    }
    ~UpdateLink() {
        drv_close_subscriptions(0);
        ns_rpc_free();
        ns_param_poll_interval = saved_interval;
        unlink(path.c_str());
    }
    UpdateLink(const UpdateLink &) = delete;
    UpdateLink &operator=(const UpdateLink &) = delete;
};

// 1,000 subscriptions of 1,000 variables each (every variable held by about ten of them), ten on
// each of 100 BNRY links as browsers would hold them, and a queue of kVars changes, every
// variable once, in a shuffled order, 1 ms apart per hundred changes: one periodic pass sends the
// queue out. Bytes and messages are per pass, counted as the framework hands them to the links
// (frame headers not included).
void BM_FanOutPass(benchmark::State &state) {
    constexpr int kLinks = 100;
    Table table(-1);
    UpdateLink link("drv_bench");
    const std::string &path = link.path;
    Sent &sent = link.sent;
    {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int l = 0; l < kLinks; l++) clients.push_back(std::make_unique<RawClient>(path));
        for (int k = 0; k < kSubscriptions; k++) {
            const int from = (k * 100) % (kVars - kVarsPerSubscription + 1);
            clients[size_t(k % kLinks)]->frame(
                "{\"jsonrpc\":\"2.0\",\"id\":\"" + std::to_string(k) +
                "\",\"method\":\"subscribe\",\"params\":{\"event\":\"update\",\"id\":\"" +
                std::to_string(k) + "\",\"options\":{\"no_initial\":1,\"vars\":[[" +
                std::to_string(from) + "," + std::to_string(from + kVarsPerSubscription - 1) +
                "]]}}}");
        }
        while (ns_rpc_subscription_count("update") < kSubscriptions) {
            for (auto &c : clients) c->turn();
            ns_poll();
        }
        std::vector<int32_t> order(kVars);
        for (int32_t i = 0; i < kVars; i++) order[size_t(i)] = i;
        uint32_t seed = 12345;
        for (int32_t i = kVars - 1; i > 0; i--) {
            seed = seed * 1103515245u + 12345u;
            std::swap(order[size_t(i)], order[seed % uint32_t(i + 1)]);
        }
        int64_t t = 1700000000000;
        double v = 0;
        uint64_t bytes = 0, messages = 0;
        for (auto _ : state) {
            state.PauseTiming();
            v += 1.25;
            for (int32_t k = 0; k < kVars; k++)
                drv_change_value_and_push(order[size_t(k)], t + k / 100,
                                          v + order[size_t(k)] * 0.37);
            t += kVars / 100;
            const Sent before = sent;
            state.ResumeTiming();
            drv_ex_routine();
            state.PauseTiming();
            bytes = sent.bytes - before.bytes;
            messages = sent.messages - before.messages;
            // Drains the links, frame headers included, before the next pass.
            uint64_t want = bytes + 8 * messages;
            while (want > 0) {
                ns_poll();
                for (auto &c : clients) want -= std::min(want, c->turn());
            }
            state.ResumeTiming();
        }
        state.counters["bytes_per_pass"] = double(bytes);
        state.counters["messages_per_pass"] = double(messages);
        state.SetItemsProcessed(int64_t(state.iterations()) * kVars);
    }
}
BENCHMARK(BM_FanOutPass)->Unit(benchmark::kMillisecond);

// ---- A subscribe whose list repeats whole-table ranges ----

// One "update" subscribe over a raw BNRY link on a table of 20,000 variables, whose "vars" list
// holds as many ranges [0, 2147483647] as the table has variables (about 300 KB): the time from
// the request's first byte written to its snapshot of every variable, once each, handed to the
// link; the snapshot is read and the same list unsubscribes between the iterations, untimed.
// Aim: 10 ms.
void BM_SubscribeRepeatedRanges(benchmark::State &state) {
    constexpr int kTable = 20000;
    Table table(2, kTable);
    UpdateLink link("drv_bench_ranges");
    Sent &sent = link.sent;
    {
        RawClient client(link.path);
        std::string vars = "[";
        for (int i = 0; i < kTable; i++) vars += i != 0 ? ",[0,2147483647]" : "[0,2147483647]";
        vars += "]";
        const std::string params =
            R"({"event":"update","id":"r","options":{"as_index":1,"vars":)" + vars + "}}";
        int id = 0;
        double total_ms = 0;
        for (auto _ : state) {
            const Sent before = sent;
            const auto t0 = std::chrono::steady_clock::now();
            client.frame(R"({"jsonrpc":"2.0","id":")" + std::to_string(++id) +
                         R"(","method":"subscribe","params":)" + params + "}");
            uint64_t got = 0;
            while (sent.messages == before.messages) {
                got += client.turn();
                ns_poll();
            }
            total_ms +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            state.PauseTiming();
            // The snapshot read whole (its frame header included) before the next call.
            while (got < sent.bytes - before.bytes + 8) {
                ns_poll();
                got += client.turn();
            }
            client.frame(R"({"jsonrpc":"2.0","id":")" + std::to_string(++id) +
                         R"(","method":"unsubscribe","params":)" + params + "}");
            while (ns_rpc_subscription_count("update") > 0) {
                client.turn();
                ns_poll();
            }
            for (int i = 0; i < 10; i++) {
                ns_poll();
                client.turn();
            }
            state.ResumeTiming();
        }
        if (state.iterations() != 0)
            bench_aim("subscribe of 20,000 whole-table ranges on 20,000 variables",
                      total_ms / double(state.iterations()), "ms", 10);
    }
}
BENCHMARK(BM_SubscribeRepeatedRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
