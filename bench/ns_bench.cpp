// Loopback echo through the loop: a listener sends back every byte it reads, and each round
// every client sends one message and waits for all of it to come back. Items are round trips
// (messages per second), bytes are the payload sent one way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "loopback.h"
#include "ns.h"

namespace {

struct Clients {
    int connected = 0;
    uint64_t echoed = 0;
};

int echo_back(ns_connection *c, int ev, void *data, void *) {
    if (ev == NS_EV_DATA) {
        const auto *d = static_cast<ns_data *>(data);
        ns_send(c, d->data, d->length);
    }
    return 0;
}

int count_echo(ns_connection *, int ev, void *data, void *user) {
    auto *cl = static_cast<Clients *>(user);
    if (ev == NS_EV_CONNECTED) cl->connected++;
    if (ev == NS_EV_DATA) cl->echoed += static_cast<ns_data *>(data)->length;
    return 0;
}

using test::free_port;

void BM_LoopbackEcho(benchmark::State &state) {
    const int conns = int(state.range(0));
    const auto size = size_t(state.range(1));
    ns_init();
    const uint16_t port = free_port();
    ns_tcp_listen(port, 0, echo_back, nullptr);
    Clients cl;
    std::vector<ns_connection *> clients;
    for (int i = 0; i < conns; i++) {
        clients.push_back(ns_tcp_create("127.0.0.1", port, 0, 0, 5000, 0, count_echo, &cl));
        ns_connect(clients.back());
    }
    while (cl.connected < conns) ns_poll();
    const std::string msg(size, 'e');
    for (auto _ : state) {
        cl.echoed = 0;
        for (ns_connection *c : clients) ns_send(c, msg.data(), int64_t(size));
        while (cl.echoed < uint64_t(conns) * size) ns_poll();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * conns);
    state.SetBytesProcessed(int64_t(state.iterations()) * conns * int64_t(size));
    ns_free();
}
BENCHMARK(BM_LoopbackEcho)
    ->ArgNames({"conns", "bytes"})
    ->Args({1, 64})
    ->Args({1, 16384})
    ->Args({100, 64})
    ->Args({100, 16384})
    ->UseRealTime();

}  // namespace
