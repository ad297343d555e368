// Listeners: TCP and unix listening records, the accept burst with the allow list, the accept
// hook and address masking, the spare descriptor for running out of descriptors, and the
// recognition of the process's own links to itself.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "mem.h"
#include "ns.h"
#include "ns_internal.h"
#include "str.h"

using ns_detail::deliver;
using ns_detail::has;

namespace {

int reserve_fd = -1;

// Local IPv4 (host order) and port of a socket, as one key.
uint64_t endpoint_key(uint32_t ip, uint16_t port) {
    return (uint64_t(ip) << 16) | port;
}
// The records entered by self_enter, by endpoint, and each record's key, so that it can leave
// whatever became of its socket.
std::unordered_map<uint64_t, ns_connection *> self_by_endpoint;
std::unordered_map<const ns_connection *, uint64_t> self_keys;

bool is_loopback(uint32_t ip) {
    return (ip >> 24) == 127;
}

// The port a TCP listener listens on, also when it was asked for port 0.
uint16_t bound_port(const ns_connection *l) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (getsockname(l->fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) return 0;
    return ntohs(sin.sin_port);
}

void require_inited() {
    // The message is the one operators and scripts know from this layer.
    if (!ns_detail::inited) mem_die("backend/_libs/ns", "assertion \"inited==1\" failed");
}

bool entry_allows(const char *entry, size_t n, const char *address) {
    // An empty entry (a stray comma) must not turn the list into "everyone".
    if (n == 0) return false;
    char buf[256];
    if (n >= sizeof buf) return false;
    memcpy(buf, entry, n);
    buf[n] = 0;
    if (strcmp(buf, "localhost") == 0 && strcmp(address, "127.0.0.1") == 0) return true;
    if (strncmp(address, buf, n) == 0) return true;
    return str_match(address, buf) != 0;
}

// Binds and listens; failures become the listener's pending error, or end the process for a
// TCP port when the setting asks so.
void listen_ex(ns_connection *c, int fd, const sockaddr *addr, socklen_t len) {
    c->fd = fd;
    if (int rc = ns_detail::attach_socket(c); rc != 0) {
        ns_error(c, uint16_t(rc));
        return;
    }
    const bool tcp = ns_kind_of(c) == NS_KIND_TCP;
    if (tcp) {
        // A TCP listener is level-triggered, so a burst cut short is offered again next turn.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.ptr = c;
        if (epoll_ctl(ns_detail::epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0) {
            ns_error(c, uint16_t(errno));
            return;
        }
    }
    const char *what = "bind";
    int rc = bind(fd, addr, len);
    if (rc == 0) {
        what = "listen";
        rc = listen(fd, ns_param_listen_queue_size);
    }
    if (rc == 0) return;
    const int err = errno;
    // A socket that is not listening is always ready to a level-triggered set: left there, it
    // would wake every turn until the pass closes the listener.
    ns_detail::detach_socket(c);
    if (tcp && ns_param_exit_on_listen_port_error) {
        const uint16_t port = static_cast<ns_tcp_address *>(c->address)->local_port;
        ns_log(c, "ERROR %s port %u: %s", what, port, strerror(err));
        fprintf(stderr, "ERROR %s port %u: %s\n", what, port, strerror(err));
        close(fd);
        exit(1);
    }
    ns_error(c, uint16_t(err));
}

uint32_t mask_ip(uint32_t ip) {
    // The first octet of the dotted text is XORed with the mask's lowest byte, and so on.
    return ip ^ __builtin_bswap32(ns_param_ip_obfuscate);
}

// With no descriptor left, accept fails before it looks at the queue, and a level-triggered
// listener would be offered the same clients again at once. The spare descriptor makes room to
// take every waiting client off the queue and close it.
void turn_away_clients(int lfd) {
    if (reserve_fd < 0) return;
    close(reserve_fd);
    reserve_fd = -1;
    for (;;) {
        ns_stat_tcp_accept_requests++;
        const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        close(fd);
    }
    ns_detail::reserve_fd_open();
}

void adopt(ns_connection *l, int fd, const sockaddr_in *sin, bool tested, bool self) {
    ns_connection *c = ns_detail::create_record(ns_kind_of(l));
    c->flags |= NS_F_WATCH | NS_F_INCOMING | NS_F_CONNECTING |
                (l->flags & (NS_F_UNIX | NS_F_TCP | NS_F_SSL));
    c->timeout = ns_param_timeout;
    c->start = uint64_t(ns_clock());
    c->handler = l->handler;
    c->user = l->user;
    if (self) c->flags2 |= NS_F_SELF;
    c->flags2 |= l->flags2 & NS_F_SIBLING;
    if (ns_kind_of(l) == NS_KIND_UNIX) {
        auto *a = static_cast<ns_unix_address *>(ns_detail::zalloc(sizeof(ns_unix_address)));
        a->path = str_dup(static_cast<ns_unix_address *>(l->address)->path);
        c->address = a;
    } else {
        const auto *la = static_cast<ns_tcp_address *>(l->address);
        const uint32_t real = ntohl(sin->sin_addr.s_addr);
        const uint32_t stored = ns_param_ip_obfuscate != 0 ? mask_ip(real) : real;
        ns_detail::set_nodelay(fd);
        auto *a = static_cast<ns_tcp_address *>(ns_detail::zalloc(sizeof(ns_tcp_address)));
        a->local_port = la->local_port;
        a->local_ip = la->local_ip;
        a->ip = stored;
        a->port = ntohs(sin->sin_port);
        char text[16];
        a->host = str_dup(ns_iptostr_ex(text, stored));
        // The hooks get the real address when the allow list or the accept hook looked at it;
        // the close hook gets the same text, so that counts per address balance.
        a->hook_ip = tested ? real : stored;
        c->address = a;
        // Whether the peer is this machine is a fact about the real address, masked or not.
        if (real == ns_detail::kLoopback) c->flags |= NS_F_LOCAL;
        if (ns_on_accepted != nullptr && !self) ns_on_accepted(ns_iptostr(a->hook_ip));
    }
    // The socket belongs to the record from here on, so that a handler that closes the record
    // from NS_EV_CREATED or NS_EV_ACCEPTED closes the socket (and balances the hooks) too.
    c->fd = fd;
    deliver(c, NS_EV_CREATED, nullptr);
    if (ns_kind_of(l) == NS_KIND_UNIX) {
        ns_log(c, "accept connection on %s", static_cast<ns_unix_address *>(l->address)->path);
    } else {
        const auto *a = static_cast<ns_tcp_address *>(c->address);
        ns_log(c, "accept connection %s on port %u", a->host, a->local_port);
    }
    deliver(c, NS_EV_ACCEPTED, l);
    if (has(c, NS_F_CLOSED)) return;
    if (int rc = ns_detail::attach_socket(c); rc != 0) {
        ns_error(c, uint16_t(rc));
        return;
    }
    ns_detail::process_connect(c);
}

}  // namespace

namespace ns_detail {

void reserve_fd_open() {
    if (reserve_fd < 0) reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void reserve_fd_close() {
    if (reserve_fd >= 0) close(reserve_fd);
    reserve_fd = -1;
}

void accept_clients(ns_connection *l) {
    const bool tcp = ns_kind_of(l) == NS_KIND_TCP;
    while (!has(l, NS_F_CLOSED) && l->fd >= 0) {
        ns_stat_tcp_accept_requests++;
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        const int fd = accept4(l->fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            if (err == EINTR) continue;
            ns_log(l, "listener error: %s", strerror(err));
            if (err == EMFILE || err == ENFILE) turn_away_clients(l->fd);
            return;
        }
        const auto *sin = reinterpret_cast<const sockaddr_in *>(&ss);
        bool tested = false;
        bool self = false;
        if (tcp && !self_by_endpoint.empty()) {
            // The kernel may give one local port to connects towards different destinations:
            // only a record that connected to this listener's port is the client here.
            const auto own = self_by_endpoint.find(
                endpoint_key(ntohl(sin->sin_addr.s_addr), ntohs(sin->sin_port)));
            if (own != self_by_endpoint.end() &&
                static_cast<const ns_tcp_address *>(own->second->address)->port ==
                    static_cast<const ns_tcp_address *>(l->address)->local_port) {
                own->second->flags2 |= NS_F_SELF;
                self = true;
            }
        }
        if (tcp) {
            const char *list = static_cast<ns_tcp_address *>(l->address)->allowed_ip;
            if (list == nullptr) list = ns_param_allowed_ip;
            // A buffer of its own: the accept hook may format addresses into the shared one.
            char text[16];
            ns_iptostr_ex(text, ntohl(sin->sin_addr.s_addr));
            if (list != nullptr && list[0] != '*') {
                tested = true;
                if (!ns_is_allowed_ip(list, text)) {
                    ns_log(nullptr, "accept not allowed from %s", text);
                    close(fd);
                    continue;
                }
            }
            if (ns_on_accept != nullptr && !self) {
                tested = true;
                if (ns_on_accept(text) != 0) {
                    ns_log(nullptr, "accept blocked from %s", text);
                    close(fd);
                    continue;
                }
            }
        }
        adopt(l, fd, sin, tested, self);
    }
}

void self_enter(ns_connection *c) {
    if (c->fd < 0 || c->address == nullptr ||
        !is_loopback(static_cast<const ns_tcp_address *>(c->address)->ip))
        return;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(c->fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) return;
    self_leave(c);
    const uint64_t key = endpoint_key(ntohl(local.sin_addr.s_addr), ntohs(local.sin_port));
    self_by_endpoint[key] = c;
    self_keys[c] = key;
}

void self_leave(ns_connection *c) {
    const auto it = self_keys.find(c);
    if (it == self_keys.end()) return;
    const auto own = self_by_endpoint.find(it->second);
    if (own != self_by_endpoint.end() && own->second == c) self_by_endpoint.erase(own);
    self_keys.erase(it);
}

}  // namespace ns_detail

int ns_is_allowed_ip(const char *list, const char *address) {
    if (list == nullptr || list[0] == 0 || strcmp(list, "*") == 0) return 1;
    if (address == nullptr) return 0;
    for (const char *p = list;;) {
        const char *comma = strchr(p, ',');
        const size_t n = comma != nullptr ? size_t(comma - p) : strlen(p);
        if (entry_allows(p, n, address)) return 1;
        if (comma == nullptr) return 0;
        p = comma + 1;
    }
}

ns_connection *ns_tcp_listen(uint16_t port, int ssl, ns_handler handler, void *user) {
    require_inited();
    ns_connection *c = ns_detail::create_record(NS_KIND_TCP);
    c->flags |= NS_F_LISTENER;
    if (ssl & 1) c->flags |= NS_F_SSL;
    c->handler = handler;
    c->user = user;
    auto *a = static_cast<ns_tcp_address *>(ns_detail::zalloc(sizeof(ns_tcp_address)));
    a->local_port = port;
    a->local_ip = ns_detail::kLoopback;
    c->address = a;
    ns_log(c, "listen tcp port: %u (%s)", port, (ssl & 1) ? "SSL enabled" : "SSL disabled");
    deliver(c, NS_EV_CREATED, nullptr);
    uint16_t p = port;
    deliver(c, NS_EV_LISTENING, &p);
    if (has(c, NS_F_CLOSED)) return c;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ns_error(c, uint16_t(errno));
        return c;
    }
    const int on = 1;
    int rc = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ? errno : 0;
    if (rc == 0) rc = ns_detail::set_nodelay(fd);
    if (rc != 0) {
        c->fd = fd;  // closed with the record
        ns_error(c, uint16_t(rc));
        return c;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    listen_ex(c, fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    // Port 0 takes the port the kernel gave, so that the listener and every record it accepts
    // name the port their clients reach.
    if (port == 0 && c->fd >= 0 && c->pending_error == 0) a->local_port = bound_port(c);
    return c;
}

ns_connection *ns_unix_listen(const char *path, ns_handler handler, void *user) {
    require_inited();
    if (path == nullptr) path = "unix.socket";
    ns_connection *c = ns_detail::create_record(NS_KIND_UNIX);
    c->flags |= NS_F_LISTENER;
    c->handler = handler;
    c->user = user;
    auto *a = static_cast<ns_unix_address *>(ns_detail::zalloc(sizeof(ns_unix_address)));
    a->path = str_dup(path);
    c->address = a;
    ns_log(c, "listen unix socket: %s", path);
    deliver(c, NS_EV_CREATED, nullptr);
    deliver(c, NS_EV_LISTENING, nullptr);
    if (has(c, NS_F_CLOSED)) return c;
    if (path[0] == 0) {
        ns_error(c, NS_ERROR_UNIX_PATH);
        return c;
    }
    sockaddr_un sun;
    if (int rc = ns_detail::unix_address(path, &sun); rc != 0) {
        ns_error(c, uint16_t(rc));
        return c;
    }
    unlink(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ns_error(c, uint16_t(errno));
        return c;
    }
    listen_ex(c, fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun);
    return c;
}
