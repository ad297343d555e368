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

// A port on loopback that nothing listens on right now (the kernel's pick for a bound socket).
inline uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

// A blocking client socket connected to port on loopback; -1 when the connect fails.
inline int tcp_client(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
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
