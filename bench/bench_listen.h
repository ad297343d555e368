// Shared by the network benchmarks: every server of ours listens on port 0 and the benchmark
// reads back the port the kernel gave it, so that no other program on the machine can hold it.
#pragma once

#include <cstdint>

#include "bench_fail.h"
#include "loopback.h"
#include "ns.h"

// The port of the newest open TCP listener, which the caller has just made (some layers do not
// return their listener). Ends the benchmark when there is none.
inline uint16_t bench_listen_port() {
    for (const ns_connection *c = ns_connections; c != nullptr; c = c->next) {
        if ((c->flags & (NS_F_LISTENER | NS_F_TCP)) != (NS_F_LISTENER | NS_F_TCP) ||
            (c->flags & NS_F_CLOSED) || c->fd < 0 || c->pending_error != 0)
            continue;
        if (const uint16_t port = test::bound_port(c->fd); port != 0) return port;
    }
    errno = 0;
    bench_fail("our listener did not come up");
}
