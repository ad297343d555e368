// Datagram records: client and bound UDP sockets (the DNS server sockets among them), setting up
// their address, receiving with the sender's address, and the framing that keeps each queued
// datagram whole in the write buffer.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "ns.h"
#include "ns_internal.h"
#include "str.h"

using ns_detail::deliver;
using ns_detail::has;

namespace {

ns_udp_address *address_of(ns_connection *c) {
    return static_cast<ns_udp_address *>(c->address);
}

sockaddr_in inet_address(uint32_t ip, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(ip);
    return sin;
}

// Returns 0 on success and the errno value otherwise.
int set_broadcast(int fd, int on) {
    return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 ? 0 : errno;
}

// Only the loopback address sets NS_F_LOCAL; any other address clears it, so a record resolved
// again to another host loses the flag.
void set_local(ns_connection *c, uint32_t ip) {
    if (ip == ns_detail::kLoopback)
        c->flags |= NS_F_LOCAL;
    else
        c->flags &= ~NS_F_LOCAL;
}

// The address block comes zeroed, so destination.sin_family is 0 until an address is set;
// udp_write holds queued datagrams back on exactly that.
ns_connection *udp_record(ns_handler handler, void *user, const char *host, uint16_t port) {
    ns_connection *c = ns_detail::create_record(NS_KIND_UDP);
    c->handler = handler;
    c->user = user;
    auto *a = static_cast<ns_udp_address *>(ns_detail::zalloc(sizeof(ns_udp_address)));
    a->host = str_dup(host);
    a->port = port;
    c->address = a;
    return c;
}

// The length that stands before each datagram in the write buffer.
constexpr uint32_t kFrame = sizeof(uint32_t);

}  // namespace

namespace ns_detail {

// Runs once a->ip is known. It fixes the destination, attaches the socket, connects DNS sockets,
// and tells the handler the record is ready before sending what was queued.
void udp_setup_address(ns_connection *c) {
    auto *a = address_of(c);
    char ip[16];
    ns_log(c, "setup address: %s:%u", ns_iptostr_ex(ip, a->ip), a->port);
    a->destination = inet_address(a->ip, a->port);
    set_local(c, a->ip);
    if (int rc = attach_socket(c); rc != 0) {
        ns_error(c, uint16_t(rc));
        return;
    }
    // A server socket is connected: the kernel then drops datagrams from any other sender, so a
    // forged answer never reaches the parser and no sender can change where queries go.
    if (has(c, NS_F_DNS) && connect(c->fd, reinterpret_cast<const sockaddr *>(&a->destination),
                                    sizeof a->destination) != 0) {
        ns_error(c, uint16_t(errno));
        return;
    }
    // The handler may queue more datagrams or close the record here, which is why the closed flag
    // is checked before flushing.
    deliver(c, NS_EV_UDP_READY, nullptr);
    if (!has(c, NS_F_CLOSED)) process_write(c);
}

// Opens a fresh datagram socket and then takes one of three paths: bind for a listener, set up
// directly for a numeric host, or resolve the name first.
void udp_restart(ns_connection *c) {
    auto *a = address_of(c);
    ns_log(c, "create socket");
    c->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        ns_error(c, uint16_t(errno));
        return;
    }
    // A fresh socket after an error must broadcast as the old one did.
    if (a->broadcast != 0) set_broadcast(c->fd, 1);
    if (has(c, NS_F_LISTENER)) {
        ns_log(c, "bind udp on port %u", a->bind_port);
        // The handler sees NS_EV_UDP_BOUND before attach and bind, and may close the record or its
        // socket, which the next line checks.
        deliver(c, NS_EV_UDP_BOUND, nullptr);
        if (c->fd < 0 || has(c, NS_F_CLOSED)) return;
        if (int rc = attach_socket(c); rc != 0) {
            ns_error(c, uint16_t(rc));
            return;
        }
        const sockaddr_in any = inet_address(INADDR_ANY, a->bind_port);
        if (bind(c->fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0)
            ns_error(c, uint16_t(errno));
        return;
    }
    a->ip = ns_strtoip(a->host);
    set_local(c, a->ip);
    // ns_strtoip gives 0 for a host that is not a numeric address, so the name has to be resolved;
    // NS_F_RESOLVING keeps udp_write from sending until then.
    if (a->ip != 0) {
        udp_setup_address(c);
        return;
    }
    ns_log(c, "UDP resolve %s", a->host);
    c->flags |= NS_F_RESOLVING;
    dns_resolve(a->host);
}

// For records other than DNS, the last sender becomes the destination, so a reply goes back to it;
// a listener also keeps the sender's IP and port in host order.
ssize_t udp_recv(ns_connection *c, uint8_t *buf, uint32_t n) {
    auto *a = address_of(c);
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t r = recvfrom(c->fd, buf, n, 0, reinterpret_cast<sockaddr *>(&from), &len);
        // An empty datagram carries nothing for the parser, and a 0 result would end the read
        // loop as if the stream had ended, leaving the datagrams behind it unread.
        if (r == 0) continue;
        // Failures, DNS sockets (whose peer the kernel fixes) and non-IPv4 senders return without
        // touching the stored address.
        if (r < 0 || has(c, NS_F_DNS) || from.sin_family != AF_INET) return r;
        a->destination = from;
        if (has(c, NS_F_LISTENER)) {
            a->ip = ntohl(from.sin_addr.s_addr);
            a->port = ntohs(from.sin_port);
        }
        return r;
    }
}

// A DNS socket is connected, so a plain send reaches its server; the others send to the stored
// destination.
ssize_t udp_send(ns_connection *c, const void *data, uint32_t n) {
    if (has(c, NS_F_DNS)) return send(c->fd, data, n, MSG_NOSIGNAL);
    const sockaddr_in &to = address_of(c)->destination;
    return sendto(c->fd, data, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

void udp_free_address(ns_connection *c) {
    if (c->address != nullptr) free(address_of(c)->host);
    free(c->address);
}

// Queues one datagram framed as a 4-byte length in host order followed by its bytes. A negative
// length means NUL-terminated text, and an empty datagram is dropped. The total must stay below
// UINT32_MAX; e.g. a buffer of 10 bytes with 20 more to push needs 10+4+20 = 34.
void udp_push(ns_connection *c, const void *data, int64_t length) {
    if (data == nullptr) return;
    if (length < 0) length = int64_t(strlen(static_cast<const char *>(data)));
    if (length == 0) return;
    if (uint64_t(c->wbuf.length) + kFrame + uint64_t(length) >= UINT32_MAX) {
        ns_error(c, NS_ERROR_OVERFLOW);
        return;
    }
    const uint32_t n = uint32_t(length);
    if (refuse_memory(c, kFrame + uint64_t(length))) return;
    ns_write_buffer(&c->wbuf, &n, kFrame);
    ns_write_buffer(&c->wbuf, data, length);
    settle(c);
}

// Sends whole framed datagrams one by one from pos. A failure clears NS_F_WRITABLE and returns
// without NS_EV_SENT, and a 0 result leaves the frame for the next call. e.g. frames of 5 and 7
// bytes walk 4+5 then 4+7 bytes and report a total of 12.
void udp_write(ns_connection *c) {
    ns_buffer *b = &c->wbuf;
    // Until its address is known a record has nowhere to send: the datagrams wait.
    if (c->fd < 0 || has(c, NS_F_RESOLVING) || address_of(c)->destination.sin_family == 0 ||
        b->pos >= b->length)
        return;
    uint32_t total = 0;
    // Pushes never queue empty datagrams, so more than kFrame bytes left means a whole frame
    // header with data behind it.
    while (b->length - b->pos > kFrame) {
        uint32_t n;
        memcpy(&n, b->data + b->pos, kFrame);
        const int r = ns_write(c, b->data + b->pos + kFrame, n);
        if (r < 0) {
            c->flags &= ~NS_F_WRITABLE;
            return;
        }
        if (r == 0) return;
        ns_walk_buffer(b, kFrame + n);
        total += uint32_t(r);
        if (has(c, NS_F_CLOSED)) return;
    }
    ns_log(c, "%u bytes was sent", total);
    deliver(c, NS_EV_SENT, &total);
}

}  // namespace ns_detail

// A null host means 127.0.0.1. The handler sees NS_EV_CREATED first and may close the record
// before any socket is opened.
ns_connection *ns_udp_create(const char *host, uint16_t port, ns_handler handler, void *user) {
    ns_connection *c = udp_record(handler, user, host != nullptr ? host : "127.0.0.1", port);
    deliver(c, NS_EV_CREATED, nullptr);
    if (!has(c, NS_F_CLOSED)) ns_detail::udp_restart(c);
    return c;
}

// Unlike ns_udp_create, no NS_EV_CREATED is delivered; the listener flag is set first so
// udp_restart takes the bind path.
ns_connection *ns_udp_bind(uint16_t port, ns_handler handler, void *user) {
    ns_connection *c = udp_record(handler, user, nullptr, 0);
    c->flags |= NS_F_LISTENER;
    address_of(c)->bind_port = port;
    ns_detail::udp_restart(c);
    return c;
}

// Sends straight to the given IPv4 address, bypassing the write buffer and its framing.
// SO_BROADCAST is changed only when the request differs from the remembered state. Returns the
// sendto result, -1 on failure.
int ns_udp_send(ns_connection *conn, uint32_t ip, uint16_t port, int broadcast, const void *data,
                uint32_t length) {
    if (conn == nullptr || ns_kind_of(conn) != NS_KIND_UDP || conn->address == nullptr ||
        conn->fd < 0 || data == nullptr)
        return -1;
    auto *a = address_of(conn);
    if (broadcast != 0 && a->broadcast == 0) {
        set_broadcast(conn->fd, 1);
        a->broadcast = 1;
    } else if (broadcast == 0 && a->broadcast != 0) {
        set_broadcast(conn->fd, 0);
        a->broadcast = 0;
    }
    ns_detail::log_data(conn, "<-", data, length);
    const sockaddr_in to = inet_address(ip, port);
    const ssize_t r = sendto(conn->fd, data, length, MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr *>(&to), sizeof to);
    // errno is saved at once, because the logging that follows may change it.
    const int err = errno;
    char text[16];
    if (r >= 0) {
        ns_stat_sent += uint64_t(r);
        ns_log(conn, "%s:%u <- %u bytes | sent", ns_iptostr_ex(text, ip), port, uint32_t(r));
    } else {
        ns_log(conn, "%s:%u <- %u bytes | error: %s", ns_iptostr_ex(text, ip), port, length,
               errstr(err));
    }
    return int(r);
}
