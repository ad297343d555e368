// Records, buffers, the error names, the log channel and the small utilities of the layer.
#include <arpa/inet.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include "err.h"
#include "mem.h"
#include "ns.h"
#include "ns_internal.h"
#include "str.h"

ns_connection *ns_connections = nullptr;
uint32_t ns_next_id = 1;
char ns_temp_buf[1024];

uint64_t ns_stat_sent = 0;
uint64_t ns_stat_received = 0;
uint64_t ns_stat_tcp_accept_requests = 0;
uint32_t ns_stat_active_tcp_connections = 0;
uint64_t ns_stat_memory = 0;

uint16_t ns_param_timeout = 10000;
uint32_t ns_param_buffer_size = 65536;
uint32_t ns_param_max_unsent = 64u << 20;
uint32_t ns_param_max_unsent_read = 1u << 20;
uint64_t ns_param_max_unsent_total = 256u << 20;
uint32_t ns_param_write_budget = 128u << 10;
uint16_t ns_param_poll_interval = 100;
uint16_t ns_param_listen_queue_size = 4096;
uint16_t ns_param_max_events = 32;
uint16_t ns_param_dns_timeout = 3000;
uint16_t ns_param_dns_cashetime = 60000;
const char *ns_param_dns_servers = nullptr;
const char *ns_param_allowed_ip = nullptr;
uint32_t ns_param_ip_obfuscate = 0;
uint8_t ns_param_exit_on_listen_port_error = 0;
uint8_t ns_param_ssl_create_self_signed = 1;
const char *ns_param_ssl_protocols = "TLSv1.2,TLSv1.3";
const char *ns_param_ssl_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
const char *ns_param_ssl_key_file = nullptr;
const char *ns_param_ssl_cert_file = nullptr;
const char *ns_param_ssl_chain_file = nullptr;
const char *ns_param_ssl_root_file = nullptr;

int64_t ns_clock_offset = 0;

void (*ns_on_log)(const char *text) = nullptr;
void (*ns_on_log_data)(const char *text) = nullptr;
int (*ns_on_accept)(const char *address) = nullptr;
void (*ns_on_accepted)(const char *address) = nullptr;
void (*ns_on_decepted)(const char *address) = nullptr;
void (*ns_on_recv)(ns_connection *conn, const uint8_t *data, uint32_t length) = nullptr;
void (*ns_on_send)(ns_connection *conn, const uint8_t *data, uint32_t length) = nullptr;

namespace {

const err_name kNames[] = {
    {NS_ERROR_OVERFLOW, "NS_ERROR_OVERFLOW"},
    {NS_ERROR_PARSER, "NS_ERROR_PARSER"},
    {NS_ERROR_WRITE, "NS_ERROR_WRITE"},
    {NS_ERROR_READ, "NS_ERROR_READ"},
    {NS_ERROR_UNIX_PATH, "NS_ERROR_UNIX_PATH"},
    {NS_ERROR_DNS_TIMEOUT, "NS_ERROR_DNS_TIMEOUT"},
    {NS_ERROR_DNS_RESOLVE, "NS_ERROR_DNS_RESOLVE"},
    {NS_ERROR_CONNECT_TIMEOUT, "NS_ERROR_CONNECT_TIMEOUT"},
    {NS_ERROR_REQUEST_TIMEOUT, "NS_ERROR_REQUEST_TIMEOUT"},
    {NS_ERROR_BUSY, "NS_ERROR_BUSY"},
    {NS_ERROR_ICMP_RESPONSE, "NS_ERROR_ICMP_RESPONSE"},
    {NS_ERROR_CONNECTION_CLOSED, "NS_ERROR_CONNECTION_CLOSED"},
    {NS_ERROR_INACTIVITY_TIMEOUT, "NS_ERROR_INACTIVITY_TIMEOUT"},
    {NS_ERROR_SSL_INIT_CERT_FILE, "NS_ERROR_SSL_INIT_CERT_FILE"},
    {NS_ERROR_SSL_INIT_KEY_FILE, "NS_ERROR_SSL_INIT_KEY_FILE"},
    {NS_ERROR_SSL_INIT_CHAIN_FILE, "NS_ERROR_SSL_INIT_CHAIN_FILE"},
    {NS_ERROR_SSL_INIT, "NS_ERROR_SSL_INIT"},
    {NS_ERROR_SSL_HANDSHAKE, "NS_ERROR_SSL_HANDSHAKE"},
    {NS_ERROR_SSL_READ, "NS_ERROR_SSL_READ"},
    {NS_ERROR_SSL_WRITE, "NS_ERROR_SSL_WRITE"},
    {NS_ERROR_SSL_HANDSHAKE_TIMEOUT, "NS_ERROR_SSL_HANDSHAKE_TIMEOUT"},
};

const char *transport_tag(const ns_connection *c) {
    using ns_detail::has;
    if (has(c, NS_F_ICMP)) return "ICMP | ";
    if (has(c, NS_F_DNS)) return " DNS | ";
    if (has(c, NS_F_SSL)) return " SSL | ";
    if (has(c, NS_F_UDP)) return " UDP | ";
    if (has(c, NS_F_TCP)) return " TCP | ";
    if (has(c, NS_F_UNIX)) return "UNIX | ";
    if (has(c, NS_F_SERIAL)) return " SER | ";
    return "";
}

constexpr char kHex[] = "0123456789ABCDEF";

// Blocks past kKeepWriteBlock that no buffer needs any more. The kernel takes a step for every
// page given back, so freeing a block of tens of mebibytes at once would hold the turn that ends
// its link for milliseconds: the pages go back a slice a turn, and the block, with hardly a page
// of its own left, once they all have.
struct Retired {
    void *block;
    uintptr_t next, end;  // the whole pages inside the block not given back yet
    bool mapping;         // a read block mapped on its own: its pages are unmapped, not freed
};
std::deque<Retired> retired;
constexpr uintptr_t kReleaseSlice = 4u << 20;
// Their pages not given back yet: they left the records' memory, not the process's.
uint64_t retired_pages = 0;

// Memory of records freed since the allocator last gave its free pages back. The allocator keeps
// the pages of freed blocks for the next ones, so a spike of many links would hold its peak for
// good: once the retired blocks are gone, the free pages go back to the system, at most once a
// second, since a trim walks the whole heap.
uint64_t freed_since_trim = 0;
int64_t last_trim = INT64_MIN / 2;
constexpr uint64_t kTrimAfter = 1u << 20;
constexpr int64_t kTrimInterval = 1000;

size_t page_size() {
    static const auto size = size_t(sysconf(_SC_PAGESIZE));
    return size;
}

// The bytes of the mapping of a read block of cap bytes: they, the NUL and the rest of the page.
size_t mapping_of(uint32_t cap) {
    return (size_t(cap) + page_size()) & ~(page_size() - 1);
}

// A block past kKeepWriteBlock that no buffer needs any more joins the retired ones.
void retire(void *block, uint32_t cap, bool mapping) {
    const auto at = reinterpret_cast<uintptr_t>(block);
    if (mapping) {
        retired.push_back({block, at, at + mapping_of(cap), true});
    } else {
        // The pages wholly inside the block: the one it starts in and the one it ends in may hold
        // the allocator's own words.
        const uintptr_t page = page_size();
        retired.push_back(
            {block, (at + page - 1) & ~(page - 1), (at + cap + 1) & ~(page - 1), false});
    }
    retired_pages += retired.back().end - retired.back().next;
}

// Gives back up to budget bytes of the retired blocks' pages, the oldest block first, and frees
// the blocks whose pages are all back. With all, every block goes: a mapping is unmapped whole,
// and an allocator's block is freed without its pages given back one by one first.
void give_back(uintptr_t budget, bool all) {
    while (!retired.empty()) {
        Retired &r = retired.front();
        if (!all || r.mapping) {
            const uintptr_t n =
                all ? r.end - r.next : std::min(budget, r.end > r.next ? r.end - r.next : 0);
            if (n != 0 && r.mapping) munmap(reinterpret_cast<void *>(r.next), n);
            if (n != 0 && !r.mapping) madvise(reinterpret_cast<void *>(r.next), n, MADV_DONTNEED);
            r.next += n;
            retired_pages -= n;
            budget -= std::min(budget, n);
            if (r.next < r.end) break;
        }
        if (r.end > r.next) retired_pages -= r.end - r.next;
        if (!r.mapping) free(r.block);
        retired.pop_front();
    }
}

int64_t clock_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// ---- Error names ----

void ns_init_errors() {
    err_register(kNames, sizeof kNames / sizeof kNames[0], "backend/_libs/ns", "ns_init_errors");
}

// ---- Records ----

namespace ns_detail {

void *zalloc(size_t n) {
    void *p = mem_calloc("ns", 1, n);
    return p;
}

void deliver(ns_connection *c, int event, void *data) {
    if (c->handler != nullptr) c->handler(c, event, data, c->user);
}

ns_connection *create_record(int kind) {
    static constexpr uint32_t kKindBits[] = {
        0, NS_F_TCP, NS_F_UDP, NS_F_UNIX | NS_F_LOCAL, NS_F_ICMP, NS_F_DNS, NS_F_SERIAL};
    auto *c = static_cast<ns_connection *>(zalloc(sizeof(ns_connection)));
    if (ns_next_id == 0) ns_next_id = 1;
    c->id = ns_next_id;
    ns_next_id = ns_next_id == UINT32_MAX ? 1 : ns_next_id + 1;
    c->fd = -1;
    c->flags = uint32_t(kind) << NS_F_KIND_SHIFT;
    if (kind > 0 && kind <= NS_KIND_SERIAL) c->flags |= kKindBits[kind];
    if (kind == NS_KIND_TCP) ns_stat_active_tcp_connections++;
    c->parser = std_parser;
    c->next = ns_connections;
    if (ns_connections != nullptr) ns_connections->prev = c;
    ns_connections = c;
    enlist(c);
    ns_log(c, "create connection");
    return c;
}

void free_record(ns_connection *c) {
    ns_log(c, "delete connection");
    if (c->prev != nullptr) c->prev->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    if (ns_connections == c) ns_connections = c->next;
    c->prev = c->next = nullptr;
    delist(c);
    forget_big_read(c);
    deliver(c, NS_EV_FREE, nullptr);
    ns_log(c, "free");
    self_leave(c);
    // The socket was closed with the record; a TLS state can only be left when a TLS part
    // forgot it, and must not leak then either.
    if (c->tls != nullptr) tls_drop(c);
    switch (ns_kind_of(c)) {
        case NS_KIND_TCP:
            ns_stat_active_tcp_connections--;
            if (c->address != nullptr) free(static_cast<ns_tcp_address *>(c->address)->host);
            free(c->address);
            break;
        case NS_KIND_UNIX:
            if (c->address != nullptr) free(static_cast<ns_unix_address *>(c->address)->path);
            free(c->address);
            break;
        case NS_KIND_UDP:
        case NS_KIND_DNS:
            udp_free_address(c);
            break;
        case NS_KIND_ICMP:
            icmp_free_address(c);
            break;
        case NS_KIND_SERIAL:
            serial_free_address(c);
            break;
        default:
            free(c->address);
            break;
    }
    drop_read_block(&c->rbuf);
    drop_block(&c->wbuf);
    // What the layers above held went with NS_EV_FREE, whether or not they said so.
    freed_since_trim += c->memory;
    ns_stat_memory -= c->memory;
    free(c);
}

void release_drained(ns_buffer *b) {
    if (b->pos < b->length || b->capacity <= kKeepWriteBlock) return;
    drop_block(b);
}

void drop_block(ns_buffer *b) {
    if (b->data == nullptr || b->capacity <= kKeepWriteBlock)
        free(b->data);
    else
        retire(b->data, b->capacity, false);
    *b = ns_buffer{};
}

bool mapped_read(uint32_t cap) {
    return cap > kKeepWriteBlock;
}

uint8_t *alloc_read_block(uint32_t cap) {
    if (!mapped_read(cap)) return static_cast<uint8_t *>(mem_alloc("ns", size_t(cap) + 1));
    void *p =
        mmap(nullptr, mapping_of(cap), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) mem_out_of_memory("ns");
    // Large pages where the system lends them: reads fill such a block a page at a time, and a
    // fault for every 4 KiB of a message of megabytes costs the loop more than its copy did.
    madvise(p, mapping_of(cap), MADV_HUGEPAGE);
    return static_cast<uint8_t *>(p);
}

uint8_t *remap_read_block(uint8_t *p, uint32_t cap, uint32_t new_cap) {
    void *q = mremap(p, mapping_of(cap), mapping_of(new_cap), MREMAP_MAYMOVE);
    if (q == MAP_FAILED) mem_out_of_memory("ns");
    return static_cast<uint8_t *>(q);
}

void free_read_block(uint8_t *p, uint32_t cap) {
    if (p != nullptr && mapped_read(cap))
        retire(p, cap, true);
    else
        free(p);
}

void drop_read_block(ns_buffer *b) {
    free_read_block(b->data, b->capacity);
    *b = ns_buffer{};
}

void give_back_retired(uint64_t keep) {
    // Whole pages: a slice must end where the next one can start.
    const uintptr_t page = page_size();
    if (retired_pages > keep)
        give_back((uintptr_t(retired_pages - keep) + page - 1) & ~(page - 1), false);
}

bool release_retired(bool all) {
    give_back(kReleaseSlice, all);
    if (!retired.empty()) return true;
    if (freed_since_trim < kTrimAfter) return false;
    const int64_t now = ns_clock();
    if (!all && now - last_trim < kTrimInterval) return false;
    malloc_trim(0);
    freed_since_trim = 0;
    last_trim = now;
    return false;
}

void log_data(ns_connection *c, const char *dir, const void *data, uint32_t n) {
    if (ns_on_log_data == nullptr) return;
    char head[64];
    const int h = snprintf(head, sizeof head, "[%09u] %s %u B | ", c->id, dir, n);
    std::string line(head, size_t(h));
    line.resize(size_t(h) + 2 * size_t(n));
    str_hex(line.data() + h, data, int32_t(n));
    ns_on_log_data(line.c_str());
}

}  // namespace ns_detail

using ns_detail::deliver;
using ns_detail::has;

int std_parser(ns_connection *conn, uint8_t *data, uint32_t length) {
    ns_data d{data, length};
    deliver(conn, NS_EV_DATA, &d);
    return int(length);
}

ns_connection *ns_tcp_create(const char *host, uint16_t port, int ssl, int verify, uint16_t timeout,
                             uint8_t reconnect, ns_handler handler, void *user) {
    ns_connection *c = ns_detail::create_record(NS_KIND_TCP);
    c->handler = handler;
    c->user = user;
    c->timeout = timeout != 0 ? timeout : 1000;
    c->flags |= NS_F_OUTGOING;
    if (ssl & 1) c->flags |= NS_F_SSL;
    if (verify & 1) c->flags |= NS_F_VERIFY;
    if (reconnect & 1) c->flags |= NS_F_RECONNECT | NS_F_KEEP;
    auto *a = static_cast<ns_tcp_address *>(ns_detail::zalloc(sizeof(ns_tcp_address)));
    a->host = str_dup(host != nullptr ? host : "127.0.0.1");
    a->port = port;
    c->address = a;
    deliver(c, NS_EV_CREATED, nullptr);
    return c;
}

ns_connection *ns_unix_create(const char *path, uint16_t timeout, int reconnect, ns_handler handler,
                              void *user) {
    ns_connection *c = ns_detail::create_record(NS_KIND_UNIX);
    c->handler = handler;
    c->user = user;
    c->timeout = timeout != 0 ? timeout : 1000;
    c->flags |= NS_F_OUTGOING;
    if (reconnect & 1) c->flags |= NS_F_RECONNECT | NS_F_KEEP;
    auto *a = static_cast<ns_unix_address *>(ns_detail::zalloc(sizeof(ns_unix_address)));
    a->path = str_dup(path);
    c->address = a;
    deliver(c, NS_EV_CREATED, nullptr);
    return c;
}

uint16_t ns_error(ns_connection *conn, uint16_t code) {
    const uint16_t was = conn->pending_error;
    if (was == 0) conn->pending_error = code;
    ns_wake(conn);
    return was;
}

ns_connection *ns_get_connection(uint32_t id) {
    for (ns_connection *c = ns_connections; c != nullptr; c = c->next)
        if (c->id == id && !has(c, NS_F_CLOSED)) return c;
    return nullptr;
}

const char *ns_ip(ns_connection *conn) {
    if (conn == nullptr || ns_kind_of(conn) != NS_KIND_TCP || conn->address == nullptr)
        return nullptr;
    return ns_iptostr(static_cast<ns_tcp_address *>(conn->address)->ip);
}

uint16_t ns_port(ns_connection *conn) {
    if (conn == nullptr || ns_kind_of(conn) != NS_KIND_TCP || conn->address == nullptr) return 0;
    return static_cast<ns_tcp_address *>(conn->address)->local_port;
}

// ---- Buffers ----

int ns_write_buffer(ns_buffer *buf, const void *data, int64_t length) {
    if (data == nullptr) return 0;
    if (length < 0) length = int64_t(strlen(static_cast<const char *>(data)));
    // Computed in 64 bits: the sum must leave room for the NUL in a 32-bit capacity.
    uint64_t need = uint64_t(buf->length) + uint64_t(length);
    const uint32_t left = buf->length - std::min(buf->pos, buf->length);
    if (need > buf->capacity && buf->pos != 0 && buf->pos >= left) {
        // The bytes taken from the front are reclaimed once they are at least as many as those
        // still held: each move costs no more than what was consumed since the last one.
        memmove(buf->data, buf->data + buf->pos, left);
        buf->length = left;
        buf->pos = 0;
        buf->data[left] = 0;
        need = uint64_t(left) + uint64_t(length);
    }
    if (need >= UINT32_MAX) return NS_ERROR_OVERFLOW;
    if (need > buf->capacity || buf->data == nullptr) {
        // Twice the capacity at least, so that a stream of small pushes costs a number of
        // reallocations that grows with the logarithm of what is held, not one push each.
        const uint64_t cap = std::min<uint64_t>(
            std::max<uint64_t>(need, 2 * uint64_t(buf->capacity)), UINT32_MAX - 1);
        auto *p = static_cast<uint8_t *>(mem_realloc("ns", buf->data, size_t(cap) + 1));
        buf->data = p;
        buf->capacity = uint32_t(cap);
    }
    if (length > 0) memcpy(buf->data + buf->length, data, size_t(length));
    buf->length = uint32_t(need);
    buf->data[buf->length] = 0;
    return 0;
}

uint32_t ns_walk_buffer(ns_buffer *buf, uint32_t n) {
    const uint32_t left = buf->length > buf->pos ? buf->length - buf->pos : 0;
    buf->pos += n < left ? n : left;
    if (buf->pos >= buf->length) {
        buf->pos = buf->length = 0;
        if (buf->data != nullptr) buf->data[0] = 0;
    }
    return left;
}

void ns_shift_buffer(ns_buffer *buf) {
    if (buf->pos == 0 || buf->pos >= buf->length) return;
    buf->length -= buf->pos;
    memmove(buf->data, buf->data + buf->pos, buf->length);
    buf->pos = 0;
    buf->data[buf->length] = 0;
}

void ns_trim_buffer(ns_buffer *buf, uint32_t n) {
    buf->length -= n < buf->length ? n : buf->length;
    if (buf->pos > buf->length) buf->pos = buf->length;
    if (buf->data != nullptr) buf->data[buf->length] = 0;
}

void ns_free_buffer(ns_buffer *buf) {
    if (buf != nullptr) free(buf->data);
}

// ---- Addresses, byte order, clocks ----

uint32_t ns_strtoip(const char *text) {
    if (text == nullptr) return 0;
    if (strcmp(text, "localhost") == 0) return ns_detail::kLoopback;
    uint32_t ip = 0, part = 0;
    int dots = 0, digits = 0;
    for (const char *p = text; *p != 0; p++) {
        if (*p >= '0' && *p <= '9') {
            part = part * 10 + uint32_t(*p - '0');
            if (part > 255) return 0;
            digits++;
        } else if (*p == '.') {
            if (digits == 0 || ++dots > 3) return 0;
            ip = ip << 8 | part;
            part = 0;
            digits = 0;
        } else {
            return 0;
        }
    }
    if (digits == 0 || dots != 3) return 0;
    return ip << 8 | part;
}

char *ns_iptostr_ex(char *buf, uint32_t ip) {
    snprintf(buf, 16, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    return buf;
}

char *ns_iptostr(uint32_t ip) {
    return ns_iptostr_ex(ns_temp_buf, ip);
}

uint32_t ns_ntohl(uint32_t v) {
    return ntohl(v);
}
uint16_t ns_ntohs(uint16_t v) {
    return ntohs(v);
}

int64_t (*ns_clock_source)() = clock_ns;

int64_t ns_clock() {
    return ns_clock_source() / 1000000 + ns_clock_offset;
}
int64_t ns_clock_us() {
    return ns_clock_source() / 1000 + ns_clock_offset * 1000;
}

// ---- Diagnostics ----

int ns_hexbuf(char *out, size_t size, const void *data, int n, char sep) {
    if (out == nullptr || size == 0) return 0;
    out[0] = 0;
    if (data == nullptr) return 0;
    const auto *p = static_cast<const uint8_t *>(data);
    const size_t count = n > 0 ? size_t(n) : strlen(static_cast<const char *>(data));
    if (count == 0) return 0;
    const size_t room = size - 1;
    const size_t full = count * (sep != 0 ? 3 : 2) - (sep != 0 ? 1 : 0);
    const size_t dots = full <= room ? 0 : (room < 3 ? room : 3);
    const size_t limit = room - dots;
    size_t w = 0;
    for (size_t i = 0; i < count; i++) {
        if (w + 2 > limit) break;
        out[w++] = kHex[p[i] >> 4];
        out[w++] = kHex[p[i] & 15];
        if (sep != 0 && i + 1 < count) {
            if (w + 1 > limit) break;
            out[w++] = sep;
        }
    }
    for (size_t i = 0; i < dots; i++) out[w++] = '.';
    out[w] = 0;
    return int(w);
}

const char *ns_hexstr(const void *data, int n, char sep) {
    ns_hexbuf(ns_temp_buf, sizeof ns_temp_buf, data, n, sep);
    return ns_temp_buf;
}

void ns_printhex(const void *data, int n) {
    printf("\n%s\n", ns_hexstr(data, n, ' '));
}

uint32_t ns_rps(const char *fmt, ...) {
    static uint32_t calls = 0, stored = 0;
    static int64_t last = 0;
    calls++;
    const int64_t now = ns_clock();
    if (last == 0 || now - last >= 1000) {
        stored = calls;
        calls = 0;
        last = now;
        if (fmt != nullptr) {
            char text[1024];
            va_list ap;
            va_start(ap, fmt);
            vsnprintf(text, sizeof text, fmt, ap);
            va_end(ap);
            printf("NS_RPS: %u | %s\n", stored, text);
        }
    }
    return stored;
}

// ---- Log channel ----

void ns_vlog(void (*hook)(const char *text), ns_connection *conn, const char *fmt, va_list ap) {
    if (hook == nullptr || fmt == nullptr) return;
    char line[256];
    int n = conn != nullptr
                ? snprintf(line, sizeof line, "[%09u] %s", conn->id, transport_tag(conn))
                : snprintf(line, sizeof line, "[---------] ");
    if (n < 0) n = 0;
    if (size_t(n) < sizeof line) vsnprintf(line + n, sizeof line - size_t(n), fmt, ap);
    hook(line);
}

void ns_log(ns_connection *conn, const char *fmt, ...) {
    if (ns_on_log == nullptr || fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    ns_vlog(ns_on_log, conn, fmt, ap);
    va_end(ap);
}
