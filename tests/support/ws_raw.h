// Header-only, shared by the network tests and benchmarks that talk WebSocket by hand over
// loopback TCP, bypassing the layer on the client side: the upgraded client socket, a masked
// text frame, and the port of the process's own listener.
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

// A blocking client socket to port, upgraded to WebSocket (with TCP_NODELAY); -1 when the connect
// or the upgrade fails.
inline int ws_connect(uint16_t port) {
    const int fd = tcp_client(port);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string req =
        "GET / HTTP/1.1\r\nHost: b\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::string head;
    char c;
    if (write(fd, req.data(), req.size()) == ssize_t(req.size()))
        while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head += c;
    if (head.find(" 101 ") == std::string::npos) {
        close(fd);
        return -1;
    }
    return fd;
}

// A client's text frame of text, masked with the key 11 22 33 44.
inline std::string ws_masked_frame(const std::string &text) {
    std::string f(1, char(0x81));
    const size_t n = text.size();
    if (n < 126) {
        f += char(0x80 | n);
    } else if (n < 65536) {
        f += char(0x80 | 126);
        f += char(n >> 8);
        f += char(n);
    } else {
        f += char(0x80 | 127);
        for (int i = 7; i >= 0; i--) f += char(uint64_t(n) >> (8 * i));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (size_t j = 0; j < n; j++) f += char(text[j] ^ key[j % 4]);
    return f;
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
