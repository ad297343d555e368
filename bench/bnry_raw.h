// Shared by the benchmarks that talk BNRY by hand over a unix socket, bypassing the layer on the
// client side (the client socket is test::unix_client): the socket path, the frame header and a
// counter of the whole frames read back.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ns.h"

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

// Counts whole frames in what the client reads; keeps a cut-off frame for the next read, and the
// message of the last whole frame.
struct FrameCounter {
    std::string pending;
    std::string last;
    uint64_t frames = 0;
    void read_from(int fd) {
        char buf[65536];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) pending.append(buf, size_t(n));
        size_t at = 0;
        while (pending.size() - at >= 8) {
            const auto *h = reinterpret_cast<const uint8_t *>(pending.data() + at + 4);
            const uint32_t w =
                uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
            const size_t whole = 8 + ((w & 0x80000000) ? 0 : w);
            if (pending.size() - at < whole) break;
            if (w != 0 && !(w & 0x80000000)) {
                frames++;
                last.assign(pending, at + 8, whole - 8);
            }
            at += whole;
        }
        pending.erase(0, at);
    }
};

// Writes out on fd, turning the loop between writes, until count more whole frames have come
// back.
inline void bench_exchange(int fd, const std::string &out, FrameCounter *answers, uint64_t count) {
    const uint64_t want = answers->frames + count;
    size_t sent = 0;
    while (answers->frames < want) {
        if (sent < out.size()) {
            const ssize_t n = write(fd, out.data() + sent, out.size() - sent);
            if (n > 0) sent += size_t(n);
        }
        ns_poll();
        answers->read_from(fd);
    }
}
