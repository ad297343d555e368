// Socket I/O of the records: attaching to the epoll set, connecting, the completion step,
// reading into the read buffer and parsing it, writing through the write buffer.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "ns.h"
#include "ns_internal.h"

using ns_detail::deliver;
using ns_detail::has;

namespace {

uint32_t growth_step() {
    return ns_param_buffer_size != 0 ? ns_param_buffer_size : 1;
}

void connect_unix(ns_connection *c) {
    const char *path = static_cast<ns_unix_address *>(c->address)->path;
    ns_log(c, "connect unix socket: %s", path != nullptr ? path : "(null)");
    deliver(c, NS_EV_CONNECTING, nullptr);
    // A handler that closed the record must not leave it a socket that outlives the sweep.
    if (has(c, NS_F_CLOSED)) return;
    c->flags |= NS_F_CONNECTING;
    c->start = uint64_t(ns_clock());
    // An empty path would name an abstract socket of NUL bytes, never a file.
    if (path == nullptr || path[0] == 0) {
        ns_error(c, NS_ERROR_UNIX_PATH);
        return;
    }
    sockaddr_un sun;
    if (int rc = ns_detail::unix_address(path, &sun); rc != 0) {
        ns_error(c, uint16_t(rc));
        return;
    }
    c->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        ns_error(c, uint16_t(errno));
        return;
    }
    if (int rc = ns_detail::attach_socket(c); rc != 0) {
        ns_error(c, uint16_t(rc));
        return;
    }
    if (connect(c->fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0 && errno != EINPROGRESS)
        ns_error(c, uint16_t(errno));
}

void connect_tcp(ns_connection *c) {
    auto *a = static_cast<ns_tcp_address *>(c->address);
    ns_log(c, "connect tcp: %s:%u", a->host, a->port);
    deliver(c, NS_EV_CONNECTING, nullptr);
    if (has(c, NS_F_CLOSED)) return;
    c->flags |= NS_F_CONNECTING;
    c->start = uint64_t(ns_clock());
    a->ip = ns_strtoip(a->host);
    if (a->ip == ns_detail::kLoopback)
        c->flags |= NS_F_LOCAL;
    else
        c->flags &= ~NS_F_LOCAL;
    if (a->ip != 0) {
        ns_detail::tcp_connect_resolved(c);
        return;
    }
    c->flags |= NS_F_RESOLVING;
    ns_detail::dns_resolve(a->host);
}

}  // namespace

namespace ns_detail {

int attach_socket(ns_connection *c) {
    c->flags |= NS_F_READABLE | NS_F_WRITABLE;
    const int fl = fcntl(c->fd, F_GETFL);
    if (fl < 0 || fcntl(c->fd, F_SETFL, fl | O_NONBLOCK) < 0) return errno;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.ptr = c;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->fd, &ev) != 0) return errno;
    return 0;
}

void detach_socket(ns_connection *c) {
    if (c->fd >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
}

int unix_address(const char *path, sockaddr_un *sun) {
    memset(sun, 0, sizeof *sun);
    sun->sun_family = AF_UNIX;
    const size_t n = strlen(path);
    if (n >= sizeof sun->sun_path) return ENAMETOOLONG;
    memcpy(sun->sun_path, path, n);
    return 0;
}

int set_nodelay(int fd) {
    const int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return errno;
    if (setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) != 0) return errno;
    return 0;
}

void tcp_connect_resolved(ns_connection *c) {
    auto *a = static_cast<ns_tcp_address *>(c->address);
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        ns_error(c, uint16_t(errno));
        return;
    }
    if (int rc = attach_socket(c); rc != 0) {
        ns_error(c, uint16_t(rc));
        return;
    }
    char ip[16];
    ns_log(c, "connect %s:%u on sd %d", ns_iptostr_ex(ip, a->ip), a->port, c->fd);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(a->port);
    sin.sin_addr.s_addr = htonl(a->ip);
    if (connect(c->fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 && errno != EINPROGRESS)
        ns_error(c, uint16_t(errno));
}

void process_connect(ns_connection *c) {
    // A TLS record does not look at the connect result: a failed connect fails the handshake.
    if (has(c, NS_F_SSL)) {
        if (!tls_connect(c)) return;
    } else {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            ns_error(c, uint16_t(err));
            return;
        }
    }
    ns_log(c, "connected");
    c->flags = (c->flags | NS_F_CONNECTED) & ~NS_F_CONNECTING;
    c->last_recv = uint64_t(ns_clock());
    deliver(c, NS_EV_CONNECTED, nullptr);
    process_read(c);
    process_write(c);
}

void process_read(ns_connection *c) {
    uint32_t total = 0;
    while (c->fd >= 0 && has(c, NS_F_READABLE) && !has(c, NS_F_CLOSED)) {
        ns_buffer *b = &c->rbuf;
        if (b->length >= b->capacity) {
            // Computed in 64 bits so that a huge buffer cannot wrap the 32-bit capacity; the
            // extra byte holds the NUL.
            const uint64_t cap = uint64_t(b->length) + b->capacity + growth_step();
            if ((c->max_read != 0 && cap > c->max_read) || cap >= UINT32_MAX) {
                ns_log(c, "read error");
                ns_error(c, NS_ERROR_OVERFLOW);
                return;
            }
            // A new block rather than realloc: the old one stays readable while the handler
            // rebases its pointers, and is released only afterwards.
            uint8_t *old = b->data;
            auto *p = static_cast<uint8_t *>(malloc(size_t(cap) + 1));
            if (p == nullptr) abort();
            if (old != nullptr) memcpy(p, old, size_t(b->length));
            p[b->length] = 0;
            b->data = p;
            b->capacity = uint32_t(cap);
            if (old != nullptr) {
                deliver(c, NS_EV_BUFFER_MOVED, old);
                free(old);
                continue;  // the handler may have closed the record
            }
        }
        uint8_t *dst = b->data + b->length;
        const uint32_t room = b->capacity - b->length;
        ssize_t n;
        if (has(c, NS_F_SSL)) {
            n = tls_read(c, dst, room);
            if (n <= 0) {
                c->flags &= ~NS_F_READABLE;
                if (n < 0) ns_log(c, "read error");
                return;
            }
        } else {
            const int kind = ns_kind_of(c);
            n = kind == NS_KIND_UDP || kind == NS_KIND_DNS ? udp_recv(c, dst, room)
                                                           : read(c->fd, dst, room);
            // End of stream is no error: the record ends by a hang-up or its inactivity watch.
            // A serial device has no other way to tell of its hang-up.
            if (n == 0) {
                if (kind == NS_KIND_SERIAL) ns_error(c, NS_ERROR_CONNECTION_CLOSED);
                return;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                c->flags &= ~NS_F_READABLE;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                ns_log(c, "read error");
                ns_error(c, uint16_t(errno));
                return;
            }
        }
        c->last_recv = uint64_t(ns_clock());
        b->length += uint32_t(n);
        b->data[b->length] = 0;
        ns_stat_received += uint64_t(n);
        log_data(c, "->", dst, uint32_t(n));
        ns_log(c, "read %u bytes", uint32_t(n));
        if (ns_on_recv != nullptr) ns_on_recv(c, dst, uint32_t(n));
        total += uint32_t(n);
        deliver(c, NS_EV_RECEIVED, &total);
        if (const int rc = ns_parse(c); rc != 0) {
            ns_log(c, "read error");
            ns_error(c, uint16_t(rc));
            return;
        }
    }
}

void process_write(ns_connection *c) {
    uint32_t total = 0;
    ns_buffer *b = &c->wbuf;
    if (is_datagram(c)) return udp_write(c);
    if (c->fd < 0 || b->pos >= b->length) return;
    while (b->pos < b->length) {
        const uint32_t n = std::min(b->length - b->pos, growth_step());
        const int r = ns_write(c, b->data + b->pos, n);
        if (r < 0) {
            c->flags &= ~NS_F_WRITABLE;
            return;
        }
        if (r == 0) return;
        ns_walk_buffer(b, uint32_t(r));
        total += uint32_t(r);
        // A hook may have closed the record and emptied the buffer.
        if (has(c, NS_F_CLOSED)) return;
    }
    ns_log(c, "%u bytes was sent", total);
    deliver(c, NS_EV_SENT, &total);
}

}  // namespace ns_detail

void ns_connect(ns_connection *conn) {
    // A record that ns_close is closing counts as closed: a socket opened from its
    // NS_EV_DISCONNECTED would stay open and registered after the sweep freed the record.
    if (has(conn, NS_F_CLOSED) || has(conn, NS_F_DISCONNECT) ||
        (conn->flags2 & ns_detail::kClosingNow))
        return;
    // A second attempt on a record that still holds a socket would leave that socket open and
    // registered with this record.
    if (conn->fd >= 0) ns_detail::disconnect(conn);
    if (has(conn, NS_F_CLOSED)) return;
    conn->flags &= ~NS_F_COUNTDOWN;
    switch (ns_kind_of(conn)) {
        case NS_KIND_UNIX:
            connect_unix(conn);
            break;
        case NS_KIND_TCP:
            connect_tcp(conn);
            break;
        default:
            break;
    }
}

int ns_write(ns_connection *conn, const void *data, uint32_t length) {
    if (!has(conn, NS_F_WRITABLE) || conn->fd < 0) return 0;
    ns_log(conn, "send %u bytes", length);
    ssize_t r;
    uint16_t code = 0;
    if (has(conn, NS_F_SSL)) {
        r = ns_detail::tls_write(conn, data, length, &code);
        if (r == -1) errno = EAGAIN;
    } else {
        switch (ns_kind_of(conn)) {
            case NS_KIND_TCP:
            case NS_KIND_UNIX:
                // MSG_NOSIGNAL: a peer that went away is an ordinary error, never a signal.
                do r = send(conn->fd, data, length, MSG_NOSIGNAL);
                while (r < 0 && errno == EINTR);
                break;
            case NS_KIND_UDP:
            case NS_KIND_DNS:
                r = ns_detail::udp_send(conn, data, length);
                break;
            case NS_KIND_SERIAL:
                do r = write(conn->fd, data, length);
                while (r < 0 && errno == EINTR);
                break;
            default:
                ns_error(conn, NS_ERROR_WRITE);
                return 0;
        }
    }
    if (r == 0) {
        ns_error(conn, NS_ERROR_WRITE);
        return 0;
    }
    if (r < 0) {
        if (code == 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ns_log(conn, "wait socket for write");
            return -1;
        }
        if (code == 0) code = uint16_t(errno);
        ns_log(conn, "write error: %s", errstr(code));
        ns_error(conn, code);
        return -1;
    }
    ns_stat_sent += uint64_t(r);
    ns_detail::log_data(conn, "<-", data, uint32_t(r));
    if (ns_on_send != nullptr) ns_on_send(conn, static_cast<const uint8_t *>(data), uint32_t(r));
    conn->last_send = uint64_t(ns_clock());
    return int(r);
}

void ns_push(ns_connection *conn, const void *data, int64_t length) {
    if (has(conn, NS_F_CLOSED)) return;
    if (ns_detail::is_datagram(conn)) return ns_detail::udp_push(conn, data, length);
    if (ns_write_buffer(&conn->wbuf, data, length) != 0) ns_error(conn, NS_ERROR_OVERFLOW);
}

void ns_send(ns_connection *conn, const void *data, int64_t length) {
    if (has(conn, NS_F_CLOSED)) return;
    ns_push(conn, data, length);
    if (!has(conn, NS_F_CONNECTING)) ns_detail::process_write(conn);
}

void ns_flush(ns_connection *conn) {
    if (!has(conn, NS_F_CLOSED)) ns_detail::process_write(conn);
}

void ns_printf(ns_connection *conn, const char *fmt, ...) {
    if (has(conn, NS_F_CLOSED) || fmt == nullptr || fmt[0] == 0) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    ns_send(conn, text, std::min(n, int(sizeof text) - 1));
}

void ns_read(ns_connection *conn) {
    ns_detail::process_read(conn);
}

int ns_parse(ns_connection *conn) {
    ns_buffer *b = &conn->rbuf;
    while (b->pos < b->length) {
        conn->parser_error = 0;
        ns_parser parser = conn->parser != nullptr ? conn->parser : std_parser;
        const int r = parser(conn, b->data + b->pos, b->length - b->pos);
        if (r < 0) return conn->parser_error != 0 ? int(conn->parser_error) : int(NS_ERROR_PARSER);
        if (r == 0) {
            ns_shift_buffer(b);
            return 0;
        }
        ns_walk_buffer(b, uint32_t(r));
    }
    return 0;
}
