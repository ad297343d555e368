// Full TLS handshakes on loopback through the loop, both ends ours: a TLS listener with a
// self-signed RSA 2048 pair and an outgoing TLS record per handshake. One run keeps the
// contexts (the layer's way), the other builds a context for every record on both ends, reading
// the key and certificate files each time; the ratio of the two rates is printed at the end.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_fail.h"
#include "bench_listen.h"
#include "bench_run.h"
#include "loopback.h"
#include "ns.h"
#include "ns_internal.h"

namespace {

struct Counts {
    int client = 0;  // handshakes done on the client side
    int server = 0;  // and on the server side
};

int on_server(ns_connection *c, int ev, void *, void *user) {
    if (ev == NS_EV_CONNECTED) {
        static_cast<Counts *>(user)->server++;
        ns_close(c);
    }
    return 0;
}

int on_client(ns_connection *c, int ev, void *, void *user) {
    if (ev == NS_EV_CONNECTED) {
        static_cast<Counts *>(user)->client++;
        ns_close(c);
    }
    if (ev == NS_EV_ERROR) {
        errno = 0;
        bench_fail("a TLS client failed");
    }
    return 0;
}

double g_rate[2];  // handshakes per second: [0] a context per record, [1] kept contexts

void BM_TlsHandshake(benchmark::State &state) {
    const bool cached = state.range(0) != 0;
    char dir[] = "/tmp/ns-tls-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) bench_fail("mkdtemp");
    const std::string key = std::string(dir) + "/key.pem", cert = std::string(dir) + "/cert.pem";
    ns_param_ssl_key_file = key.c_str();
    ns_param_ssl_cert_file = cert.c_str();
    ns_init();
    ns_detail::tls_watch(ns_clock());  // makes the pair
    ns_detail::tls_cache_contexts = cached;
    Counts n;
    ns_tcp_listen(0, 1, on_server, &n);
    const uint16_t port = bench_listen_port();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const int want = n.client + 1;
        ns_connect(ns_tcp_create("127.0.0.1", port, 1, 0, 5000, 0, on_client, &n));
        while (n.client < want || n.server < want) ns_poll();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    g_rate[cached ? 1 : 0] = double(state.iterations()) / took.count();
    state.counters["handshakes/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    ns_free();
    ns_detail::tls_cache_contexts = true;
    ns_param_ssl_key_file = ns_param_ssl_cert_file = nullptr;
    unlink(key.c_str());
    unlink(cert.c_str());
    rmdir(dir);
}
BENCHMARK(BM_TlsHandshake)->ArgName("kept_context")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    const int status = bench_run(argc, argv);
    if (g_rate[0] > 0 && g_rate[1] > 0)
        printf("TLS handshakes/s: kept context %.0f, context per record %.0f, ratio %.2f\n",
               g_rate[1], g_rate[0], g_rate[1] / g_rate[0]);
    return status;
}
