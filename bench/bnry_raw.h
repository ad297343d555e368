// Shared by the benchmarks that talk BNRY by hand over a unix socket, bypassing the layer on the
// client side (the client socket is test::unix_client): the socket path and the frame header.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// "<TMPDIR or /tmp>/<name>.<pid>.sock".
inline std::string bench_socket_path(const char *name) {
    const char *tmp = getenv("TMPDIR");
    return std::string(tmp != nullptr ? tmp : "/tmp") + "/" + name + "." +
           std::to_string(getpid()) + ".sock";
}

// Appends msg to out as one BNRY frame: "BNRY" and the length in 4 bytes, most significant first.
inline void bench_bnry_frame(std::string *out, const std::string &msg) {
    const uint32_t n = uint32_t(msg.size());
    const char h[8] = {'B', 'N', 'R', 'Y', char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out->append(h, 8).append(msg);
}
