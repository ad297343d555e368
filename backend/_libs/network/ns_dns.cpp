// The resolver: the DNS server records, the A query, the answer parser, and the cache ring that
// hands each name's answer to the records waiting for it.
#include <strings.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file.h"
#include "mem.h"
#include "ns.h"
#include "ns_internal.h"
#include "str.h"

dns_name *dns_names[256];
uint8_t dns_names_count = 0;
uint16_t dns_names_size = 0;
ns_connection *dns_servers[256];
uint8_t dns_servers_count = 0;
uint16_t dns_txnid = 0;
const char *ns_dns_resolv_conf = "/etc/resolv.conf";
uint16_t ns_dns_port = 53;

using ns_detail::deliver;
using ns_detail::has;

namespace {

constexpr uint32_t kHeader = 12;
// Queries ask for no more (no EDNS), so a longer answer is not one of ours.
constexpr uint32_t kMaxDatagram = 512;
constexpr uint16_t kTypeA = 1, kClassIn = 1;
// Pointers followed within one name; a further one makes the name unreadable.
constexpr int kMaxPointers = 5;

uint16_t be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// A query ID an off-path sender cannot guess, from the kernel's CSPRNG.
uint16_t random_id() {
    uint16_t id;
    for (;;) {
        const ssize_t n = getrandom(&id, sizeof id, 0);
        if (n == ssize_t(sizeof id)) return id;
        if (n < 0 && errno != EINTR) mem_die("ns_dns", "getrandom failed");
    }
}

const char *host_text(const ns_connection *c) {
    return c != nullptr ? static_cast<ns_udp_address *>(c->address)->host : "";
}

ns_connection *server_of(const dns_name *e) {
    return e->server < dns_servers_count ? dns_servers[e->server] : nullptr;
}

void dns_create(const char *address) {
    if (dns_servers_count == 255) return;
    ns_connection *c = ns_detail::create_record(NS_KIND_DNS);
    c->flags |= NS_F_UDP;
    auto *a = static_cast<ns_udp_address *>(ns_detail::zalloc(sizeof(ns_udp_address)));
    a->host = str_dup(ns_strtoip(address) != 0 ? address : "127.0.0.1");
    a->port = ns_dns_port;
    c->address = a;
    c->parser = ns_detail::dns_parser;
    dns_servers[dns_servers_count++] = c;
    ns_detail::udp_restart(c);
}

// The "nameserver" lines of the resolv.conf file, in order.
void servers_from_resolv_conf() {
    char *text = file_read_text(ns_dns_resolv_conf);
    if (text == nullptr) return;
    for (char *line = text; line != nullptr && *line != 0;) {
        char *end = strchr(line, '\n');
        if (end != nullptr) *end = 0;
        if (line[0] != '#' && strncmp(line, "nameserver", 10) == 0) {
            char *p = line + strcspn(line, " \t");
            p += strspn(p, " \t");
            p[strcspn(p, " \t")] = 0;
            str_trim(p);
            if (*p != 0) dns_create(p);
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    free(text);
}

// The question of an answer is ours when it names the entry as asked (a final dot and the case
// of the letters aside, as DNS names go).
bool same_name(const char *asked, const char *question) {
    size_t n = strlen(asked);
    if (n > 0 && asked[n - 1] == '.') n--;
    return strlen(question) == n && strncasecmp(asked, question, n) == 0;
}

template <class Address>
bool point_at(void *address, const char **host, uint32_t **ip) {
    auto *a = static_cast<Address *>(address);
    *host = a->host;
    *ip = &a->ip;
    return true;
}

// Where a record that asks the resolver keeps the name it asks for and the address it learns;
// false for kinds that never ask.
bool waiting_for(ns_connection *c, const char **host, uint32_t **ip) {
    switch (ns_kind_of(c)) {
        case NS_KIND_TCP:
            return point_at<ns_tcp_address>(c->address, host, ip);
        case NS_KIND_UDP:
            return point_at<ns_udp_address>(c->address, host, ip);
        case NS_KIND_ICMP:
            return point_at<ns_icmp_address>(c->address, host, ip);
        default:
            return false;
    }
}

void fail_at_once(dns_name *e, uint16_t code) {
    ns_log(nullptr, "lookup failed: %s", e->name);
    e->resolved = 1;
    e->pending = 0;
    e->ip = 0;
    e->error = code;
    e->expiry = uint64_t(ns_clock()) + ns_param_dns_timeout;
    ns_detail::dns_process_resolved(e);
}

void dns_send_request(dns_name *e) {
    if (e->error != 0 && dns_servers_count > 0)
        e->server = uint8_t((e->server + 1) % dns_servers_count);
    uint8_t query[kMaxDatagram];
    e->query_id = dns_txnid = random_id();
    const uint32_t n = ns_detail::dns_query(query, e->name, e->query_id);
    if (n == 0) {
        fail_at_once(e, NS_ERROR_DNS_RESOLVE);
        return;
    }
    e->expiry = uint64_t(ns_clock()) + ns_param_dns_timeout;
    e->pending = 1;
    ns_connection *server = server_of(e);
    if (server == nullptr) return;
    ns_log(server, "request %s on %s", e->name, host_text(server));
    ns_send(server, query, n);
}

dns_name *find_or_add(const char *host) {
    for (uint32_t i = 0; i < dns_names_size; i++)
        if (strcmp(dns_names[i]->name, host) == 0) return dns_names[i];
    dns_name *&slot = dns_names[dns_names_count];
    if (slot != nullptr) {
        free(slot->name);
        free(slot);
    }
    slot = static_cast<dns_name *>(ns_detail::zalloc(sizeof(dns_name)));
    slot->name = str_dup(host);
    dns_names_count++;  // 8 bits: wraps from 255 to 0, the oldest slot
    if (dns_names_size < 256) dns_names_size++;
    return slot;
}

// The address of the first A record among the answers (0 when none), or false when the
// datagram cannot be read. Sets *question to the entry it answers, or null.
bool read_answer(ns_connection *conn, const uint8_t *d, uint32_t len, dns_name **question,
                 uint32_t *ip) {
    *question = nullptr;
    *ip = 0;
    if (len < kHeader || len > kMaxDatagram || be16(d + 4) > 1) return false;
    if (be16(d + 4) == 0) return true;
    char qname[256] = "";
    uint32_t used = 0;
    const int qn = ns_detail::dns_parse_name_depth(d, len, kHeader, qname, &used, 0);
    if (qn < 0 || kHeader + uint32_t(qn) + 4 > len) return false;
    uint32_t off = kHeader + uint32_t(qn);
    const bool is_a_in = be16(d + off) == kTypeA && be16(d + off + 2) == kClassIn;
    off += 4;
    const uint16_t answers = be16(d + 6);
    for (uint32_t i = 0; i < answers; i++) {
        char name[256] = "";
        uint32_t name_used = 0;
        const int n = ns_detail::dns_parse_name_depth(d, len, off, name, &name_used, 0);
        if (n < 0 || off + uint32_t(n) + 10 > len) return false;
        off += uint32_t(n);
        const uint16_t type = be16(d + off), cls = be16(d + off + 2), size = be16(d + off + 8);
        off += 10;
        if (off + size > len) return false;
        if (type == kTypeA && cls == kClassIn && size == 4) {
            *ip = uint32_t(d[off]) << 24 | uint32_t(d[off + 1]) << 16 | uint32_t(d[off + 2]) << 8 |
                  d[off + 3];
            break;
        }
        off += size;
    }
    // Only the answer to a query in flight counts: its ID, the answer bit, the same question,
    // and the server the query went to (whose socket takes no other sender).
    const uint16_t id = be16(d);
    const bool is_answer = (d[2] & 0x80) != 0;
    for (uint32_t i = 0; i < dns_names_size && is_answer && is_a_in; i++) {
        dns_name *e = dns_names[i];
        if (e->pending && e->query_id == id && server_of(e) == conn && same_name(e->name, qname)) {
            *question = e;
            break;
        }
    }
    if (*question == nullptr) ns_log(conn, "answer ignored: %s", qname);
    return true;
}

}  // namespace

namespace ns_detail {

uint32_t dns_query(uint8_t *out, const char *name, uint16_t id) {
    size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '.') n--;
    if (n == 0) return 0;
    static constexpr uint8_t kHead[kHeader] = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    memcpy(out, kHead, kHeader);
    out[0] = uint8_t(id >> 8);
    out[1] = uint8_t(id);
    uint32_t p = kHeader;
    for (size_t start = 0; start <= n;) {
        size_t end = start;
        while (end < n && name[end] != '.') end++;
        const size_t part = end - start;
        // A name takes at most 255 bytes on the wire, its parts 63 each.
        if (part == 0 || part > 63 || p - kHeader + 1 + part + 1 > 255) return 0;
        out[p++] = uint8_t(part);
        memcpy(out + p, name + start, part);
        p += uint32_t(part);
        start = end + 1;
    }
    out[p++] = 0;
    out[p++] = 0;
    out[p++] = kTypeA;
    out[p++] = 0;
    out[p++] = kClassIn;
    return p;
}

int dns_parse_name_depth(const uint8_t *msg, uint32_t len, uint32_t off, char *out, uint32_t *used,
                         int depth) {
    for (uint32_t p = off;;) {
        if (p >= len) return int(p - off);
        const uint8_t b = msg[p];
        if (b == 0) return int(p + 1 - off);
        if ((b & 0xC0) == 0xC0) {
            if (p + 1 >= len) return -1;
            const uint32_t target = uint32_t(b & 0x3F) << 8 | msg[p + 1];
            // A pointer to a pointer, or out of the datagram, ends the name where it stands.
            if (target < len && (msg[target] & 0xC0) != 0xC0) {
                if (depth >= kMaxPointers) return -1;
                if (dns_parse_name_depth(msg, len, target, out, used, depth + 1) < 0) return -1;
            }
            return int(p + 2 - off);
        }
        if (b >= 64 || p + 1 + b >= len) return -1;
        const uint32_t dot = *used > 0 ? 1 : 0;
        if (*used + dot + b < 256) {
            if (dot) out[(*used)++] = '.';
            memcpy(out + *used, msg + p + 1, b);
            *used += b;
            out[*used] = 0;
        }
        p += 1 + b;
    }
}

int dns_parser(ns_connection *conn, uint8_t *data, uint32_t length) {
    dns_name *e;
    uint32_t ip;
    if (!read_answer(conn, data, length, &e, &ip)) {
        ns_log(conn, "error: not parsed");
        return int(length);
    }
    if (e == nullptr) return int(length);
    e->resolved = 1;
    e->pending = 0;
    e->ip = ip;
    const uint64_t now = uint64_t(ns_clock());
    if (ip != 0) {
        char text[16];
        ns_log(conn, "resolved: %s = %s", e->name, ns_iptostr_ex(text, ip));
        e->error = 0;
        e->expiry = now + ns_param_dns_cashetime;
    } else {
        ns_log(conn, "lookup failed: %s", e->name);
        e->error = NS_ERROR_DNS_RESOLVE;
        e->expiry = now + ns_param_dns_timeout;
    }
    dns_process_resolved(e);
    return int(length);
}

void dns_process_resolved(const dns_name *entry) {
    // A handler may ask for other names and so push this entry out of the ring: work on a copy.
    const std::string name = entry->name;
    const uint32_t ip = entry->ip;
    const uint16_t error = entry->error;
    ns_connection *next;
    for (ns_connection *c = ns_connections; c != nullptr; c = next) {
        next = c->next;
        if (!has(c, NS_F_RESOLVING) || c->address == nullptr) continue;
        const int kind = ns_kind_of(c);
        const char *host;
        uint32_t *learnt;
        if (!waiting_for(c, &host, &learnt) || host == nullptr || name != host) continue;
        c->flags &= ~NS_F_RESOLVING;
        if (error != 0) {
            ns_error(c, error);
            continue;
        }
        *learnt = ip;
        uint32_t event_ip = ip;
        deliver(c, NS_EV_RESOLVED, &event_ip);
        // The handler may have closed the record, or started it over (which resolved it again
        // already): only a record still where it was goes on.
        if (has(c, NS_F_CLOSED) || has(c, NS_F_RESOLVING) || has(c, NS_F_DISCONNECT)) continue;
        if (kind == NS_KIND_TCP) {
            if (c->fd >= 0 || !has(c, NS_F_CONNECTING)) continue;
            if (ip == kLoopback) c->flags |= NS_F_LOCAL;
            tcp_connect_resolved(c);
        } else if (c->fd >= 0) {
            if (kind == NS_KIND_ICMP)
                icmp_setup_address(c);
            else
                udp_setup_address(c);
        }
    }
}

void dns_init() {
    dns_servers_count = 0;
    if (ns_param_dns_servers != nullptr) {
        for (const char *p = ns_param_dns_servers; *p != 0;) {
            const size_t n = strcspn(p, ",");
            // An empty entry (an empty setting above all) names no server.
            if (n > 0) dns_create(std::string(p, n).c_str());
            p += n;
            if (*p == ',') p++;
        }
    }
    servers_from_resolv_conf();
    ns_log(nullptr, " DNS | %d dns-servers created:", int(dns_servers_count));
    for (uint32_t i = 0; i < dns_servers_count; i++)
        ns_log(nullptr, " DNS | - %s", host_text(dns_servers[i]));
}

void dns_free() {
    for (uint32_t i = 0; i < dns_names_size; i++) {
        free(dns_names[i]->name);
        free(dns_names[i]);
        dns_names[i] = nullptr;
    }
    dns_names_size = 0;
    dns_names_count = 0;
    for (auto &s : dns_servers) s = nullptr;
    dns_servers_count = 0;
}

void dns_expire(int64_t now) {
    for (uint32_t i = 0; i < dns_names_size; i++) {
        dns_name *e = dns_names[i];
        if (int64_t(e->expiry) > now) continue;
        e->resolved = 0;
        if (!e->pending) continue;
        e->pending = 0;
        e->error = NS_ERROR_DNS_TIMEOUT;
        dns_process_resolved(e);
    }
}

}  // namespace ns_detail

void dns_resolve(const char *host) {
    if (host == nullptr) return;
    dns_name *e = find_or_add(host);
    if (e->resolved) {
        ns_log(nullptr, "resolved from cache: %s", host);
        ns_detail::dns_process_resolved(e);
        return;
    }
    if (e->pending) {
        ns_log(server_of(e), "wait response: %s", host);
        return;
    }
    dns_send_request(e);
}
