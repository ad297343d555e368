// JSON-RPC calls answered per second over one BNRY link on a unix socket, pipelined: each round
// puts `window` requests in flight at once and waits for all their answers. Everything runs on
// one thread, as the server does.
//   BM_RpcServer     a raw client writes ready request frames; the layer parses, queues and
//                    answers each in its request event. Items: calls answered (the server's rate).
//   BM_RpcDispatch   as BM_RpcServer, but the request goes through the method registry: the
//                    dispatch, the handler and the answer processing (no API log).
//   BM_RpcRoundTrip  both ends are the layer: own requests with callbacks on a client link, the
//                    answers made by a listening link. Items: callbacks run.
//   BM_RpcWsLinks    as BM_RpcRoundTrip over 100 WebSocket client links to a WebSocket listener
//                    on loopback, `window` requests in flight on each link. Items: callbacks run.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_fail.h"
#include "bench_listen.h"
#include "bnry_raw.h"
#include "loopback.h"
#include "ns_rpc.h"

namespace {

int answer_at_once(ns_rpc_connection *, int event, void *data, void *) {
    if (event == NS_RPC_EV_REQUEST_RECEIVED)
        ns_rpc_response_raw_result(static_cast<ns_rpc_req *>(data), "true", 4);
    return 0;
}

// A raw client sends rounds of requests to a listener whose links get the handler.
void serve(benchmark::State &state, ns_rpc_handler handler) {
    const int window = int(state.range(0));
    const std::string path = bench_socket_path("ns_rpc_bench");
    ns_rpc_bnry_unix_listen(path.c_str(), handler, nullptr);
    const int fd = test::unix_client(path, SOCK_NONBLOCK);
    if (fd < 0) bench_fail("the client could not connect");
    // One round of requests, each with an id of its own within the round.
    std::string burst;
    for (int i = 0; i < window; i++) {
        bench_bnry_frame(&burst, "{\"jsonrpc\":\"2.0\",\"id\":\"" + std::to_string(i) +
                                     "\",\"method\":\"var_get\",\"params\":{\"var\":\"T1\"}}");
    }
    FrameCounter answers;
    for (auto _ : state) bench_exchange(fd, burst, &answers, uint64_t(window));
    state.SetItemsProcessed(int64_t(state.iterations()) * window);
    close(fd);
}

void BM_RpcServer(benchmark::State &state) {
    ns_rpc_init();
    serve(state, answer_at_once);
    ns_rpc_free();
}
BENCHMARK(BM_RpcServer)->ArgName("window")->Arg(1)->Arg(64)->Arg(256)->UseRealTime();

void BM_RpcDispatch(benchmark::State &state) {
    ns_rpc_init();
    ns_rpc_api_request("var_get", ns_rpc_response_true, nullptr, "var", "result");
    serve(state, nullptr);
    ns_rpc_free();
}
BENCHMARK(BM_RpcDispatch)->ArgName("window")->Arg(1)->Arg(64)->Arg(256)->UseRealTime();

void count_answer(ns_rpc_req *, ns_rpc_resp *, void *user) {
    ++*static_cast<uint64_t *>(user);
}

// Rounds of `window` requests on every link; each round waits for its last answer.
void round_trips(benchmark::State &state, const std::vector<ns_rpc_connection *> &links) {
    const int window = int(state.range(0));
    for (ns_rpc_connection *l : links)
        while (!(l->flags & NS_RPC_F_CONNECTED)) ns_poll();
    uint64_t answered = 0;
    for (auto _ : state) {
        const uint64_t want = answered + uint64_t(window) * links.size();
        for (ns_rpc_connection *l : links)
            for (int i = 0; i < window; i++)
                ns_rpc_request(l, "var_get", "{\"var\":\"T1\"}", 0, count_answer, &answered);
        while (answered < want) ns_poll();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * window * int64_t(links.size()));
}

void BM_RpcRoundTrip(benchmark::State &state) {
    ns_rpc_init();
    const std::string path = bench_socket_path("ns_rpc_bench");
    ns_rpc_bnry_unix_listen(path.c_str(), answer_at_once, nullptr);
    round_trips(state, {ns_rpc_bnry_unix_connect(path.c_str(), 60000, nullptr, nullptr)});
    ns_rpc_free();
}
BENCHMARK(BM_RpcRoundTrip)->ArgName("window")->Arg(1)->Arg(64)->Arg(256)->UseRealTime();

void BM_RpcWsLinks(benchmark::State &state) {
    constexpr int kLinks = 100;
    ns_rpc_init();
    ns_rpc_ws_listen(0, 0, answer_at_once, nullptr);
    const uint16_t port = bench_listen_port();
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    std::vector<ns_rpc_connection *> links;
    for (int i = 0; i < kLinks; i++)
        links.push_back(ns_rpc_ws_connect(url.c_str(), 0, 60000, nullptr, nullptr));
    round_trips(state, links);
    ns_rpc_free();
}
BENCHMARK(BM_RpcWsLinks)->ArgName("window")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace
