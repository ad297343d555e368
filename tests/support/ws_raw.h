// Header-only, shared by the network tests, benchmarks and fuzz targets that talk WebSocket by
// hand over loopback TCP, bypassing the layer on the client side: the upgraded client socket,
// frames as a peer writes them, and the port of the process's own listener.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "loopback.h"
#include "ns.h"

namespace test {

// Upgrades the connected blocking client socket fd to WebSocket, reading the answer's head;
// whether the server answered 101. fd is closed when it did not.
inline bool ws_upgrade(int fd) {
    const std::string req =
        "GET / HTTP/1.1\r\nHost: b\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::string head;
    char c;
    if (write(fd, req.data(), req.size()) == ssize_t(req.size()))
        while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head += c;
    if (head.find(" 101 ") != std::string::npos) return true;
    close(fd);
    return false;
}

// A blocking client socket to port, upgraded to WebSocket (with TCP_NODELAY); -1 when the connect
// or the upgrade fails.
inline int ws_connect(uint16_t port) {
    const int fd = tcp_client(port);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return ws_upgrade(fd) ? fd : -1;
}

// One frame as a peer writes it: FIN or not, opcode (reserved bits above it are kept), masked
// with key (most significant byte first) or not, and the length in the shortest field, or in
// the one field asks for (126: 16 bits, 127: 64 bits) as a peer may.
inline std::string ws_frame(int opcode, const std::string &payload, bool fin = true,
                            bool mask = true, int field = 0, uint32_t key = 0x01020304) {
    std::string f(1, char((fin ? 0x80 : 0) | (opcode & 0x7F)));
    const uint8_t m = mask ? 0x80 : 0;
    const uint64_t n = payload.size();
    if (field != 126 && field != 127) field = n < 126 ? 0 : n < 65536 ? 126 : 127;
    if (field == 0) {
        f += char(m | n);
    } else if (field == 126) {
        f += char(m | 126);
        f += char(n >> 8);
        f += char(n);
    } else {
        f += char(m | 127);
        for (int i = 7; i >= 0; i--) f += char(n >> (8 * i));
    }
    const char k[4] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
    if (mask) f.append(k, 4);
    for (size_t j = 0; j < n; j++) f += char(payload[j] ^ (mask ? k[j % 4] : 0));
    return f;
}

// A client's text frame of text, masked with the key 11 22 33 44.
inline std::string ws_masked_frame(const std::string &text) {
    return ws_frame(1, text, true, true, 0, 0x11223344);
}

// Writes all of bytes to a non-blocking socket, waiting while it is full; false when a write
// fails.
inline bool send_all_waiting(int fd, const std::string &bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

// Appends what a non-blocking socket holds now to in; false when the peer closed it or a read
// failed.
inline bool take_available(int fd, std::string &in) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            in.append(buf, size_t(n));
            continue;
        }
        return n < 0 && errno == EAGAIN;
    }
}

// The port of the first listening TCP record of this process, or 0.
inline uint16_t listener_port() {
    for (ns_connection *c = ns_connections; c != nullptr; c = c->next) {
        if ((c->flags & NS_F_LISTENER) == 0 || c->fd < 0) continue;
        sockaddr_in sin{};
        socklen_t len = sizeof sin;
        if (getsockname(c->fd, reinterpret_cast<sockaddr *>(&sin), &len) == 0)
            return ntohs(sin.sin_port);
    }
    return 0;
}

}  // namespace test
