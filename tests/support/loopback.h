// Header-only helper shared by the network tests and benchmarks (which do not link the test
// support library): a loopback port to listen on, and client sockets on loopback or unix paths.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace test {

// The local port a bound socket holds (in host order), or 0.
inline uint16_t bound_port(int fd) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) return 0;
    return ntohs(sin.sin_port);
}

// A port on loopback that nothing listened on a moment ago. Another process may take it before
// it is bound again, so only a program that must be told its port before it binds may be given
// one, and its start is retried when the bind fails. Everything else listens on port 0 and reads
// the port back.
inline uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint16_t port =
        bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0 ? bound_port(fd) : 0;
    close(fd);
    return port;
}

// A loopback port held, without listening, for as long as the holder lives: connects to it are
// refused, and no other socket can listen on it meanwhile. port() is 0 when no port was had.
class RefusedPort {
   public:
    RefusedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0)
            port_ = bound_port(fd_);
    }
    ~RefusedPort() {
        if (fd_ >= 0) close(fd_);
    }
    RefusedPort(const RefusedPort &) = delete;
    RefusedPort &operator=(const RefusedPort &) = delete;
    uint16_t port() const { return port_; }

   private:
    int fd_;
    uint16_t port_ = 0;
};

// A blocking client socket connected to port on loopback; -1 when the connect fails. A nonzero
// rcvbuf sets the receive buffer before the connect, so that the window offered to the peer
// never passes it (shrunk later, a buffer may drop for good what the peer was let send).
inline int tcp_client(uint16_t port, int rcvbuf = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (rcvbuf != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A blocking client socket connected to port on 127.0.0.1 from the loopback address source; -1
// when the bind or the connect fails.
inline int tcp_client_from(const char *source, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, source, &sin.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0) {
        sin.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0) return fd;
    }
    close(fd);
    return -1;
}

// count new connections to port on 127.0.0.1 from the loopback address source, each closed at
// once, as a flood makes them; how many of them connected.
inline int connect_burst(const char *source, uint16_t port, int count) {
    int connected = 0;
    for (int i = 0; i < count; i++) {
        const int fd = tcp_client_from(source, port);
        if (fd < 0) continue;
        connected++;
        close(fd);
    }
    return connected;
}

// A blocking unix socket listening at path, for a test that plays the peer an outgoing record
// connects to; -1 when the bind or the listen fails.
inline int unix_listener(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A client socket connected to the unix socket at path, blocking unless type_flags has
// SOCK_NONBLOCK; -1 when the connect fails (a listener with a full backlog refuses it).
inline int unix_client(const std::string &path, int type_flags = 0) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | type_flags, 0);
    if (fd < 0) return -1;
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace test
