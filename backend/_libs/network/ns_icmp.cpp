// ICMP echo records: the raw socket, the host's address (through the resolver for a name), the
// echo request, and matching replies to the request in flight.
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ns.h"
#include "ns_internal.h"
#include "str.h"

using ns_detail::deliver;
using ns_detail::has;

namespace {

constexpr uint8_t kEchoReply = 0, kEchoRequest = 8;
constexpr uint32_t kRequestSize = sizeof(ns_icmp_address::request);
static_assert(kRequestSize == 64);
// The largest datagram taken: the IPv4 header and the echo message.
constexpr uint32_t kMaxDatagram = 128;

ns_icmp_address *address_of(ns_connection *c) {
    return static_cast<ns_icmp_address *>(c->address);
}

// The Internet checksum (RFC 1071) of the message, whose checksum field is 0.
uint16_t internet_checksum(const uint8_t *p, uint32_t n) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// Type 8, code 0, the identifier (the record id's low 16 bits), the sequence, the bytes 0x61...
// 0x98, and the checksum over it all.
void build_request(ns_connection *c) {
    auto *a = address_of(c);
    uint8_t *r = a->request;
    memset(r, 0, kRequestSize);
    r[0] = kEchoRequest;
    r[4] = uint8_t(c->id >> 8);
    r[5] = uint8_t(c->id);
    r[6] = uint8_t(a->sequence >> 8);
    r[7] = uint8_t(a->sequence);
    for (uint32_t i = 8; i < kRequestSize; i++) r[i] = uint8_t(0x61 + i - 8);
    const uint16_t sum = internet_checksum(r, kRequestSize);
    r[2] = uint8_t(sum >> 8);
    r[3] = uint8_t(sum);
}

void resolve_host(ns_connection *c) {
    auto *a = address_of(c);
    a->ip = ns_strtoip(a->host);
    if (a->ip != 0) {
        ns_detail::icmp_setup_address(c);
        return;
    }
    ns_log(c, "ICMP resolve %s", a->host);
    c->flags |= NS_F_RESOLVING;
    ns_detail::dns_resolve(a->host);
}

// The echo reply to the request in flight: from its address, with its identifier and sequence.
bool answers(ns_connection *c, const sockaddr_in &from, const uint8_t *m, uint32_t n) {
    const auto *a = address_of(c);
    return has(c, NS_F_WAITING) && n >= 8 && ntohl(from.sin_addr.s_addr) == a->ip &&
           m[0] == kEchoReply && m[1] == 0 && memcmp(m + 4, a->request + 4, 4) == 0;
}

}  // namespace

namespace ns_detail {

void icmp_create_socket(ns_connection *c) {
    ns_log(c, "create socket");
    c->fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (c->fd < 0) {
        ns_error(c, uint16_t(errno));
        return;
    }
    resolve_host(c);
}

void icmp_setup_address(ns_connection *c) {
    auto *a = address_of(c);
    char ip[16];
    ns_log(c, "setup address: %s", ns_iptostr_ex(ip, a->ip));
    if (int rc = attach_socket(c); rc != 0) {
        ns_error(c, uint16_t(rc));
        return;
    }
    build_request(c);
    a->destination = sockaddr_in{};
    a->destination.sin_family = AF_INET;
    a->destination.sin_addr.s_addr = htonl(a->ip);
    deliver(c, NS_EV_ICMP_READY, nullptr);
}

void icmp_read(ns_connection *c) {
    uint8_t buf[kMaxDatagram];
    while (c->fd >= 0 && !has(c, NS_F_CLOSED)) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(c->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        const uint32_t header = n > 0 ? uint32_t(buf[0] & 0x0F) * 4 : 0;
        if (header < 20 || header > uint32_t(n)) continue;
        const uint8_t *m = buf + header;
        const uint32_t size = uint32_t(n) - header;
        ns_stat_received += size;
        log_data(c, "->", m, std::min(size, kRequestSize));
        if (!answers(c, from, m, size)) continue;
        c->flags &= ~NS_F_WAITING;
        uint32_t ms = uint32_t(ns_clock() - int64_t(c->last_send));
        ns_log(c, "pong %s (%u ms)", address_of(c)->host, ms);
        deliver(c, NS_EV_PONG, &ms);
    }
}

void icmp_free_address(ns_connection *c) {
    if (c->address != nullptr) free(address_of(c)->host);
    free(c->address);
}

}  // namespace ns_detail

ns_connection *ns_icmp_create(const char *host, ns_handler handler, void *user) {
    ns_connection *c = ns_detail::create_record(NS_KIND_ICMP);
    c->handler = handler;
    c->user = user;
    auto *a = static_cast<ns_icmp_address *>(ns_detail::zalloc(sizeof(ns_icmp_address)));
    a->host = str_dup(host != nullptr ? host : "127.0.0.1");
    // Every raw ICMP socket of the machine sees every reply, and the identifier is only the
    // record id, which the records of other processes share: a sequence that starts anywhere
    // keeps their requests apart. A failed draw leaves 0, which still works within the process.
    if (getrandom(&a->sequence, sizeof a->sequence, GRND_NONBLOCK) != ssize_t(sizeof a->sequence))
        a->sequence = 0;
    c->address = a;
    deliver(c, NS_EV_CREATED, nullptr);
    if (!has(c, NS_F_CLOSED)) ns_detail::icmp_create_socket(c);
    return c;
}

void ns_icmp_ping(ns_connection *conn, uint16_t timeout) {
    if (has(conn, NS_F_CLOSED) || has(conn, NS_F_WAITING)) return;
    auto *a = address_of(conn);
    ns_log(conn, "ping %s", a->host);
    deliver(conn, NS_EV_PING_SENT, nullptr);
    if (has(conn, NS_F_CLOSED)) return;
    if (a->ip == 0) {
        ns_error(conn, NS_ERROR_DNS_RESOLVE);
        return;
    }
    conn->timeout = timeout;
    conn->flags |= NS_F_WAITING;
    conn->last_send = uint64_t(ns_clock());
    const timeval tv{timeout / 1000, (timeout % 1000) * 1000};
    setsockopt(conn->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A reply that comes late must not pass for the answer to the next request.
    a->sequence++;
    build_request(conn);
    const ssize_t n =
        sendto(conn->fd, a->request, kRequestSize, 0,
               reinterpret_cast<const sockaddr *>(&a->destination), sizeof a->destination);
    if (n < 0) {
        ns_error(conn, uint16_t(errno));
        return;
    }
    ns_stat_sent += uint64_t(n);
    ns_detail::log_data(conn, "<-", a->request, kRequestSize);
}
