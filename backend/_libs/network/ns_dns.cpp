// Name resolution and UDP records. The resolver is not part of this build yet: every host name
// other than a dotted address or "localhost" fails as an unresolvable name (NS_ERROR_DNS_RESOLVE).
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "ns.h"
#include "ns_internal.h"

namespace ns_detail {

void dns_init() {}

void dns_free() {}

void dns_resolve(const char *host) {
    if (host == nullptr) return;
    ns_log(nullptr, "lookup failed: %s", host);
    ns_connection *next;
    for (ns_connection *c = ns_connections; c != nullptr; c = next) {
        next = c->next;
        if (!has(c, NS_F_RESOLVING) || ns_kind_of(c) != NS_KIND_TCP || c->address == nullptr)
            continue;
        const char *h = static_cast<ns_tcp_address *>(c->address)->host;
        if (h == nullptr || strcmp(h, host) != 0) continue;
        c->flags &= ~NS_F_RESOLVING;
        ns_error(c, NS_ERROR_DNS_RESOLVE);
    }
}

void dns_expire(int64_t) {}

void udp_restart(ns_connection *) {}

ssize_t udp_recv(ns_connection *c, uint8_t *buf, uint32_t n) {
    return recv(c->fd, buf, n, 0);
}

ssize_t udp_send(ns_connection *c, const void *data, uint32_t n) {
    return send(c->fd, data, n, MSG_NOSIGNAL);
}

void udp_free_address(ns_connection *c) {
    free(c->address);
}

}  // namespace ns_detail
