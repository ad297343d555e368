// The connection core of the HTTP layer: start and stop, listeners, the network callback with
// the keep-alive rule, requests' life, the output queue and the log channel. Parsing is in
// ns_http_parse.cpp.
#include "ns_http.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"
#include "mem.h"
#include "ns_http_internal.h"
#include "str.h"

const char *ns_http_param_root_dir = "html";
const char *ns_http_param_index_file = "index.html";
const char *ns_http_param_index_dir = nullptr;
const char *ns_http_param_server_name = nullptr;
uint32_t ns_http_param_allow_cache_time = 600;
uint32_t ns_http_param_keepalive_time = 30000;
uint16_t ns_http_param_redirect_to_ssl_port = 0;
const char *ns_http_param_no_redirect_path = "/.well-known/acme-challenge/*";
uint32_t ns_http_param_max_header_size = 80 * 1024;
uint32_t ns_http_param_max_body_size = 64u << 20;

void (*ns_http_on_log)(const char *text) = nullptr;
void (*ns_http_on_request)(ns_http_conn *conn, http_request *request) = nullptr;
void (*ns_http_on_response)(ns_http_conn *conn, http_request *request) = nullptr;
int (*ns_http_on_body_wanted)(ns_http_conn *conn, http_request *request) = nullptr;
bool (*ns_http_on_session_token)(const char *text, size_t n) = nullptr;

using ns_http_detail::call;
using ns_http_detail::has;
using ns_http_detail::http_free_request;
using ns_http_detail::http_free_response;
using ns_http_detail::of;

namespace {

// The {handler, user} of a listener, which its accepted records take over.
using payload = ns_http_listener;

bool inited = false;
uint32_t request_count = 0;
std::vector<payload *> payloads;

// ---- Output queue ----

// One emptied memory chunk with its buffer is kept for the next answer of any connection, so that
// an answer that goes out at once costs no allocation.
http_out_chunk *spare = nullptr;
constexpr uint32_t kSpareMax = 16384;
// Most bytes a memory chunk holds: a long answer goes out as a run of chunks, each freed once
// sent, so that a slow reader holds at most one chunk of what it was sent.
constexpr uint32_t kChunkMax = 256u << 10;
// Room of a new memory chunk at least, so that the header lines of a typical answer and a short
// body do not grow it one by one.
constexpr uint32_t kChunkMin = 2048;

uint64_t chunk_memory(const http_out_chunk *k) {
    return k->buf.data != nullptr ? uint64_t(k->buf.capacity) : 0;
}

// The memory the queue takes for the record changes by change bytes (ns_hold_memory); 0 when
// taken, or NS_ERROR_OVERFLOW when the bounds refuse it.
int hold(ns_http_conn *hc, int64_t change) {
    ns_connection *c = hc->connection;
    return c != nullptr && change != 0 ? ns_hold_memory(c, change) : 0;
}

// A new chunk at the end of the queue.
http_out_chunk *chunk_new(ns_http_conn *hc, int fd) {
    auto *k = static_cast<http_out_chunk *>(mem_calloc("ns_http", 1, sizeof(http_out_chunk)));
    k->fd = fd;
    if (hc->out_tail != nullptr)
        hc->out_tail->next = k;
    else
        hc->out = k;
    hc->out_tail = k;
    return k;
}

// The queue's unsent bytes changed by memory in memory and files in files still to read: the
// record counts them as its unsent output (ns_set_queued), which holds its reads.
int account(ns_http_conn *hc, int64_t memory, int64_t files) {
    ns_connection *c = hc->connection;
    if (c == nullptr) return 0;
    return ns_set_queued(c, uint64_t(int64_t(c->queued) + memory),
                         uint64_t(int64_t(c->queued_files) + files));
}

// Whether the tail chunk takes more bytes: a memory chunk under kChunkMax none of whose bytes
// went out yet. One that began to go out is left to drain and be freed.
bool open_tail(const http_out_chunk *k) {
    return k != nullptr && k->fd < 0 && k->shared == nullptr && k->buf.data != nullptr &&
           k->buf.pos == 0 && k->buf.length < kChunkMax;
}

// Where length bytes of an answer go: into the open tail chunk, then into new chunks of at most
// kChunkMax each (the spare one when it is large enough). Returns the memory they take; with act
// the chunks are made and the bytes copied, else nothing changes.
uint64_t place(ns_http_conn *hc, const uint8_t *data, uint32_t length, bool act) {
    uint64_t grown = 0;
    uint32_t done = 0;
    if (http_out_chunk *k = hc->out_tail; open_tail(k)) {
        ns_buffer *b = &k->buf;
        done = std::min(length, kChunkMax - b->length);
        const uint32_t need = b->length + done;
        if (need > b->capacity) {
            const uint32_t cap = std::min(std::max(need, 2 * b->capacity), kChunkMax);
            grown += cap - b->capacity;
            if (act) {
                b->data = static_cast<uint8_t *>(mem_realloc("ns_http", b->data, size_t(cap) + 1));
                b->capacity = cap;
            }
        }
        if (act) {
            memcpy(b->data + b->length, data, done);
            b->length += done;
            b->data[b->length] = 0;
        }
    }
    bool spare_left = spare != nullptr;
    while (done < length) {
        const uint32_t n = std::min(length - done, kChunkMax);
        uint32_t cap = std::max(n, kChunkMin);
        const bool reuse = spare_left && spare->buf.capacity >= cap;
        spare_left = false;
        if (reuse) cap = spare->buf.capacity;
        grown += cap;
        if (act) {
            http_out_chunk *k = reuse ? spare : nullptr;
            if (reuse) {
                spare = nullptr;
                if (hc->out_tail != nullptr)
                    hc->out_tail->next = k;
                else
                    hc->out = k;
                hc->out_tail = k;
            } else {
                k = chunk_new(hc, -1);
                k->buf.data = static_cast<uint8_t *>(mem_alloc("ns_http", size_t(cap) + 1));
                k->buf.capacity = cap;
            }
            memcpy(k->buf.data, data + done, n);
            k->buf.length = n;
            k->buf.data[n] = 0;
        }
        done += n;
    }
    return grown;
}

// Removes the head chunk, closing its descriptor or letting its shared bytes go.
void delete_buffer(ns_http_conn *hc) {
    http_out_chunk *k = hc->out;
    if (k == nullptr) return;
    const bool ranged = k->fd >= 0 || k->shared != nullptr;
    const int64_t range_left = ranged && k->end > k->offset ? int64_t(k->end - k->offset) : 0;
    account(hc,
            -int64_t(k->buf.length - std::min(k->buf.pos, k->buf.length)) -
                (k->shared != nullptr ? range_left : 0),
            k->fd >= 0 ? -range_left : 0);
    hold(hc, -int64_t(chunk_memory(k)));
    hc->out = k->next;
    if (hc->out == nullptr) hc->out_tail = nullptr;
    if (k->fd >= 0) close(k->fd);
    if (k->shared != nullptr) ns_http_detail::shared_release(k->shared);
    if (k->fd < 0 && k->shared == nullptr && spare == nullptr && k->buf.data != nullptr &&
        k->buf.capacity <= kSpareMax) {
        k->buf.length = k->buf.pos = 0;
        k->next = nullptr;
        spare = k;
        return;
    }
    ns_free_buffer(&k->buf);
    free(k);
}

void drop_output(ns_http_conn *hc) {
    while (hc->out != nullptr) delete_buffer(hc);
}

// What reading the next piece of a file chunk came to.
enum class filled { ok, refused, failed };

// Reads the next piece of a file chunk behind the bytes it holds. failed when the read failed or
// the file ended first (errno 0); refused when the memory bounds refused the chunk's buffer.
filled fill(ns_http_conn *hc, http_out_chunk *k) {
    const uint64_t left = k->end - k->offset;
    const uint32_t step = ns_param_buffer_size != 0 ? ns_param_buffer_size : 65536;
    const uint32_t size = uint32_t(left < step ? left : step);
    if (k->buf.capacity < size) {
        if (hold(hc, int64_t(size) - int64_t(chunk_memory(k))) != 0) return filled::refused;
        auto *p = static_cast<uint8_t *>(mem_realloc("ns_http", k->buf.data, size_t(size) + 1));
        k->buf.data = p;
        k->buf.capacity = size;
    }
    const uint32_t room = k->buf.capacity - k->buf.length;
    const uint32_t n = uint32_t(left < room ? left : room);
    if (n == 0) return filled::ok;
    // pread keeps 64-bit offsets, so files past 2 GiB stream too. It leaves errno alone at the
    // end of the file.
    errno = 0;
    const ssize_t r = pread(k->fd, k->buf.data + k->buf.length, n, off_t(k->offset));
    if (r <= 0) return filled::failed;
    k->offset += uint64_t(r);
    k->buf.length += uint32_t(r);
    account(hc, r, -r);
    return filled::ok;
}

// ---- The network callback ----

void on_created(ns_connection *c, payload *pl) {
    auto *hc = static_cast<ns_http_conn *>(mem_calloc("ns_http", 1, sizeof(ns_http_conn)));
    if (pl != nullptr) {
        hc->handler = pl->handler;
        hc->user = pl->user;
    }
    hc->connection = c;
    hc->id = c->id;
    hc->flags = NS_HTTP_F_OFFER;
    c->user = hc;
    c->parser = ns_http_detail::http_parse;
    c->proto = 2;
    if (has(c, NS_F_INCOMING)) {
        // The read buffer holds at most a request of the largest size and as much again behind
        // it while its answer is awaited; a peer that sends more is cut off.
        const uint64_t room = 2 * (uint64_t(ns_http_param_max_header_size) +
                                   ns_http_param_max_body_size + ns_param_buffer_size);
        c->max_read = uint32_t(room < UINT32_MAX - 1 ? room : UINT32_MAX - 1);
        // While an answer is out, the peer lives by taking it (or by sending), not by what this
        // side manages to write.
        c->flags2 |= NS_F_ANSWERING;
        const char *ip = ns_ip(c);
        ns_http_log(hc, "create incoming connection from %s", ip != nullptr ? ip : "");
    } else {
        ns_http_log(hc, "create outgoing connection");
    }
    call(hc, NS_HTTP_EV_CREATED, nullptr);
}

void on_poll(ns_connection *c, ns_http_conn *hc) {
    call(hc, hc->ws != nullptr ? NS_HTTP_EV_WS_POLL : NS_HTTP_EV_POLL, nullptr);
    if (hc->ws != nullptr) ns_http_detail::ws_on_poll(hc);
    if (hc->ws == nullptr && has(c, NS_F_INCOMING) && has(c, NS_F_CONNECTED) && c->timeout != 0) {
        const int64_t now = ns_clock();
        const auto idle = [&](uint64_t t) {
            return int64_t(t) <= now && uint64_t(now) - t >= c->timeout;
        };
        if (idle(c->last_recv) && idle(c->last_send)) {
            ns_http_log(hc, "close after inactivity %u s", c->timeout / 1000u);
            hc->flags |= NS_HTTP_F_CLOSE;
        }
        // Each read restarts the idle time: a head that trickles in must still come whole within
        // the same time from its first byte.
        const http_request *r = hc->request;
        if (r != nullptr && ns_http_detail::low(r->state) == NS_HTTP_S_NEW && idle(r->start) &&
            !(hc->flags & NS_HTTP_F_CLOSE)) {
            ns_http_log(hc, "close: request head not whole within %u s", c->timeout / 1000u);
            hc->flags |= NS_HTTP_F_CLOSE;
        }
    }
    if (!has(c, NS_F_INCOMING)) ns_http_detail::client_poll(hc);
    if (hc->flags & NS_HTTP_F_CLOSE) ns_close(c);
}

void on_free(ns_connection *c, ns_http_conn *hc) {
    ns_http_log(hc, "delete connection");
    // The connection's end comes first; the WebSocket state goes after it, so a handler of
    // event 2 still finds the state, and the JSON-RPC link (freed with the state) outlives it.
    call(hc, NS_HTTP_EV_DELETED, nullptr);
    ns_http_detail::free_ws(hc);
    hc->connection = nullptr;
    c->user = nullptr;
    c->handler = nullptr;
    http_free_request(hc);
    http_free_response(hc);
    drop_output(hc);
    free(hc);
}

int net_cb(ns_connection *c, int event, void *data, void *user) {
    if (has(c, NS_F_LISTENER)) return 0;
    if (event == NS_EV_CREATED) {
        on_created(c, static_cast<payload *>(user));
        return 0;
    }
    ns_http_conn *hc = of(c);
    if (hc == nullptr) return 0;
    switch (event) {
        case NS_EV_CONNECTED:
            call(hc, NS_HTTP_EV_CONNECTED, nullptr);
            ns_http_detail::setup_parser(hc);
            if (hc->ws != nullptr) ns_http_detail::ws_on_connected(hc);
            ns_http_flush(hc);
            break;
        case NS_EV_WRITABLE:
            ns_http_flush(hc);
            break;
        case NS_EV_POLL:
            on_poll(c, hc);
            break;
        case NS_EV_ERROR:
            ns_http_log(hc, "ERROR: %s", errstr(*static_cast<uint16_t *>(data)));
            // The line of the keep-alive close, in the channel of the link.
            if (*static_cast<uint16_t *>(data) == NS_ERROR_INACTIVITY_TIMEOUT) {
                if (hc->ws != nullptr)
                    ns_http_ws_log(hc, "close after inactivity %u s", c->timeout / 1000u);
                else
                    ns_http_log(hc, "close after inactivity %u s", c->timeout / 1000u);
            }
            drop_output(hc);
            call(hc, hc->ws != nullptr ? NS_HTTP_EV_WS_ERROR : NS_HTTP_EV_ERROR, data);
            if (!has(c, NS_F_INCOMING) && !(hc->flags & NS_HTTP_F_WS))
                ns_http_detail::client_error(hc, *static_cast<uint16_t *>(data));
            break;
        case NS_EV_DISCONNECTED:
            if (hc->ws != nullptr) {
                ns_http_detail::ws_on_disconnected(hc, static_cast<uint16_t *>(data));
                http_free_request(hc);
                http_free_response(hc);
            }
            call(hc, NS_HTTP_EV_DISCONNECTED, data);
            break;
        case NS_EV_FREE:
            on_free(c, hc);
            break;
        case NS_EV_BUFFER_MOVED: {
            // An upgraded request keeps its texts in a copy of its own.
            if (hc->flags & NS_HTTP_F_WS) break;
            const auto *old = static_cast<const uint8_t *>(data);
            ns_http_detail::rebase(hc, old, c->rbuf.data, c->rbuf.length);
            break;
        }
        default:
            break;
    }
    return 0;
}

void init_errors() {
    static const err_name kNames[] = {
        {NS_HTTP_ERROR_URI, "NS_HTTP_ERROR_URI"},
        {NS_HTTP_ERROR_RESPONSE, "NS_HTTP_ERROR_RESPONSE"},
        {NS_HTTP_ERROR_SAVE_FILE, "NS_HTTP_ERROR_SAVE_FILE"},
    };
    err_register(kNames, sizeof kNames / sizeof kNames[0], "backend/_libs/ns_http",
                 "ns_http_init_errors");
}

}  // namespace

namespace ns_http_detail {

// ---- Shared bytes ----

ns_http_shared *shared_new(uint64_t size) {
    auto *sh = static_cast<ns_http_shared *>(mem_calloc("ns_http", 1, sizeof(ns_http_shared)));
    sh->refs = 1;
    sh->size = size;
    sh->data = static_cast<uint8_t *>(mem_alloc("ns_http", size_t(size) + 1));
    return sh;
}

void shared_release(ns_http_shared *sh) {
    if (sh == nullptr || --sh->refs != 0) return;
    free(sh->data);
    free(sh);
}

uint64_t push_shared(ns_http_conn *conn, ns_http_shared *sh, uint64_t start, uint64_t end) {
    if (start >= end) return 0;
    if (account(conn, int64_t(end - start), 0) != 0) return 0;
    http_out_chunk *k = chunk_new(conn, -1);
    k->shared = sh;
    sh->refs++;
    k->offset = start;
    k->end = end;
    return end - start;
}

// ---- Requests and responses ----

http_request *http_init_request(ns_http_conn *hc) {
    // The URI parts live in the same block, so that a request costs one allocation less.
    auto *r = static_cast<http_request *>(mem_calloc("ns_http", 1, sizeof(request_block)));
    r->id = ++request_count;
    if (r->id == 0) r->id = ++request_count;
    r->connection = hc;
    r->major = 1;
    r->minor = 1;
    r->download_fd = -1;
    r->cache_time = ns_http_param_allow_cache_time;
    r->mtime_offset = ns_http_detail::if_modified_random;
    hc->request = r;
    return r;
}

void http_free_request(ns_http_conn *hc) {
    http_request *r = hc->request;
    if (r == nullptr) return;
    hc->request = nullptr;
    free(r->url);
    free(r->query_copy);
    if (r->uri != &reinterpret_cast<request_block *>(r)->uri) free(r->uri);
    kv_free(&r->headers);
    if (r->query != nullptr) {
        kv_free(r->query);
        free(r->query);
    }
    hold(hc, -int64_t(r->body_held));
    free(r->body);
    free(r->cookie_copy);
    client_drop_download(r);
    free(r->download_path);
    if (r->download_fd >= 0) close(r->download_fd);
    free(r);
}

void http_free_response(ns_http_conn *hc) {
    http_response *r = hc->response;
    if (r == nullptr) return;
    hc->response = nullptr;
    kv_free(&r->headers);
    hold(hc, -int64_t(r->body_held));
    free(r->body);
    free(r);
}

void call(ns_http_conn *conn, int event, void *data) {
    if (conn->handler != nullptr) conn->handler(conn, event, data, conn->user);
}

void finish_request(http_request *request, bool close) {
    ns_http_conn *hc = request->connection;
    set_low(&request->state, NS_HTTP_S_FINISHED);
    const uint32_t consumed = request->parsed;
    if (hc->ws == nullptr && hc->request == request) http_free_request(hc);
    if (close) {
        hc->close_after = true;
        if (hc->out == nullptr) hc->flags |= NS_HTTP_F_CLOSE;
    }
    if (hc->in_parse) {
        hc->done_bytes = consumed;
        return;
    }
    ns_connection *c = hc->connection;
    if (c == nullptr || hc->request != nullptr) return;
    ns_walk_buffer(&c->rbuf, consumed);
    if ((hc->flags & NS_HTTP_F_CLOSE) || has(c, NS_F_CLOSED) || c->rbuf.pos >= c->rbuf.length)
        return;
    if (const int rc = ns_parse(c); rc != 0) ns_error(c, uint16_t(rc));
}

bool secret_header(const char *name) {
    if (name == nullptr) return false;
    for (const char *h : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"})
        if (strcasecmp(name, h) == 0) return true;
    return ns_http_secret_key(name, strlen(name));
}

bool path_is_safe(const char *path) {
    for (const char *seg = path; seg != nullptr;) {
        const char *slash = strchr(seg, '/');
        const size_t n = slash != nullptr ? size_t(slash - seg) : strlen(seg);
        if (n == 2 && seg[0] == '.' && seg[1] == '.') return false;
        seg = slash != nullptr ? slash + 1 : nullptr;
    }
    return true;
}

}  // namespace ns_http_detail

int ns_http_init() {
    if (inited) return 0;
    if (const int rc = ns_init(); rc != 0) return rc;
    ns_http_log(nullptr, "init");
    init_errors();
    // The process generator is seeded once, from the kernel, and never again; the offset makes
    // every start change the validators of every file.
    str_random_seed();
    ns_http_detail::if_modified_random = uint32_t(random() % 1000000000);
    http_parser_set_max_header_size(ns_http_param_max_header_size);
    ns_http_detail::files_init();
    inited = true;
    return 0;
}

void ns_http_free() {
    if (!inited) return;
    ns_http_log(nullptr, "free");
    ns_free();
    for (payload *p : payloads) free(p);
    payloads.clear();
    if (spare != nullptr) {
        ns_free_buffer(&spare->buf);
        free(spare);
        spare = nullptr;
    }
    ns_http_detail::files_free();
    inited = false;
}

ns_connection *ns_http_listen(uint16_t port, int ssl, ns_http_handler handler, void *user) {
    ns_http_log(nullptr, "listen %u, ssl: %s", port, (ssl & 1) ? "enabled" : "disabled");
    auto *pl = static_cast<payload *>(mem_alloc("ns_http", sizeof(payload)));
    *pl = {handler, user};
    payloads.push_back(pl);
    return ns_tcp_listen(port, ssl, net_cb, pl);
}

namespace ns_http_detail {

ns_http_conn *create_outgoing(const char *host, uint16_t port, int tls, int verify,
                              uint16_t timeout, uint8_t reconnect, ns_http_handler handler,
                              void *user) {
    // The record's HTTP state takes the pair over while it is created.
    payload pl{handler, user};
    return of(ns_tcp_create(host, port, tls, verify, timeout, reconnect, net_cb, &pl));
}

}  // namespace ns_http_detail

void ns_http_close(ns_http_conn *conn) {
    conn->flags |= NS_HTTP_F_CLOSE;
    // The pass acts on the flag; a quiet link would otherwise wait for its next due time.
    if (conn->connection != nullptr) ns_wake(conn->connection);
}

void ns_http_log(ns_http_conn *conn, const char *fmt, ...) {
    if (ns_http_on_log == nullptr || fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    ns_vlog(ns_http_on_log, conn != nullptr ? conn->connection : nullptr, fmt, ap);
    va_end(ap);
}

uint32_t ns_http_push_data(ns_http_conn *conn, const void *data, uint32_t length) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    // The memory is judged before any of it is taken, so that a refused answer leaves nothing of
    // itself in the queue.
    if (hold(conn, int64_t(place(conn, bytes, length, false))) != 0) return 0;
    if (account(conn, length, 0) != 0) return 0;
    place(conn, bytes, length, true);
    return length;
}

uint64_t ns_http_push_file(ns_http_conn *conn, int fd, uint64_t start, uint64_t end) {
    if (account(conn, 0, int64_t(end - start)) != 0) {
        close(fd);
        return 0;
    }
    http_out_chunk *k = chunk_new(conn, fd);
    k->offset = start;
    k->end = end;
    return end - start;
}

namespace {

// Most chunks one write takes together.
constexpr int kGather = 16;

// The bytes a chunk has ready to go out now: a memory or file chunk's held bytes, a shared
// chunk's next piece.
iovec ready(const http_out_chunk *k) {
    if (k->shared != nullptr)
        return {k->shared->data + k->offset,
                size_t(std::min<uint64_t>(k->end - k->offset, kChunkMax))};
    return {k->buf.data + k->buf.pos, size_t(k->buf.length - std::min(k->buf.pos, k->buf.length))};
}

// The head chunks' ready bytes, up to kGather chunks and kChunkMax bytes: a file chunk ends the
// run, since its next bytes are read only once these went out. The count of pieces.
int gather(const http_out_chunk *k, iovec *iov) {
    int n = 0;
    size_t bytes = 0;
    for (; k != nullptr && n < kGather && bytes < kChunkMax; k = k->next) {
        const iovec piece = ready(k);
        if (piece.iov_len == 0) break;
        iov[n++] = piece;
        bytes += piece.iov_len;
        if (k->fd >= 0) break;
    }
    return n;
}

// The head chunks gave w bytes to the socket: each moves on by its share, and those sent whole
// leave the queue (a file chunk stays while its file has more to read).
void sent(ns_http_conn *conn, size_t w) {
    while (w > 0 && conn->out != nullptr) {
        http_out_chunk *k = conn->out;
        const size_t m = std::min(w, ready(k).iov_len);
        w -= m;
        account(conn, -int64_t(m), 0);
        if (k->shared != nullptr) {
            k->offset += m;
            if (k->offset < k->end) return;
        } else {
            ns_walk_buffer(&k->buf, uint32_t(m));
            if (k->buf.pos < k->buf.length || (k->fd >= 0 && k->offset < k->end)) return;
        }
        delete_buffer(conn);
    }
}

}  // namespace

void ns_http_flush(ns_http_conn *conn) {
    ns_connection *c = conn->connection;
    // A record with a pending error is done with: the pass drops its queue and closes it.
    if (c == nullptr || !has(c, NS_F_CONNECTED) || c->pending_error != 0) return;
    while (http_out_chunk *k = conn->out) {
        if (k->fd >= 0 && k->offset < k->end && k->buf.pos >= k->buf.length) {
            k->buf.pos = k->buf.length = 0;
            const filled f = fill(conn, k);
            if (f == filled::refused) {
                drop_output(conn);
                return;
            }
            if (f == filled::failed) {
                // The file ended before the length its answer named (it was cut short while it
                // went out). Only the end of the connection tells the client that the answer is
                // incomplete, and nothing queued behind may be taken for the rest of it.
                ns_http_log(conn, "file read error: %s",
                            errno != 0 ? strerror(errno) : "the file is shorter than its answer");
                drop_output(conn);
                ns_error(c, NS_ERROR_READ);
                return;
            }
        }
        iovec iov[kGather];
        const int n = gather(k, iov);
        if (n == 0) {
            delete_buffer(conn);
            continue;
        }
        const int w = ns_writev(c, iov, n);
        if (w < 1) return;
        // A send hook may have closed the record and with it this queue.
        if (conn->out != k) return;
        sent(conn, size_t(w));
    }
    if (conn->close_after) ns_http_close(conn);
}

void copy_headers_to_request(http_request *request, const kv_list *list) {
    if (list == nullptr) return;
    for (int32_t i = 0; i < list->count; i++) {
        const kv_item &it = list->items[i];
        if (it.name == nullptr || it.value == nullptr) continue;
        kv_set(&request->headers, str_dup(it.name), str_dup(it.value), KV_OWN_NAME | KV_OWN_VALUE);
    }
}

namespace {

// The words that name a credential when a key ends in one of them; "api" "key" as two words too.
constexpr std::string_view kCredentialWords[] = {"password", "passwd", "pass",  "pwd",
                                                 "apikey",   "token",  "secret"};

bool credential_word(std::string_view w) {
    // A plural names the same kind of value: "tokens", "secrets".
    const std::string_view one = w.ends_with('s') ? w.substr(0, w.size() - 1) : w;
    for (const std::string_view c : kCredentialWords)
        if (w == c || one == c) return true;
    return false;
}

}  // namespace

bool ns_http_secret_key(const char *key, size_t n) {
    if (key == nullptr) return false;
    const char *slash = static_cast<const char *>(memrchr(key, '/', n));
    if (slash != nullptr) {
        n -= size_t(slash + 1 - key);
        key = slash + 1;
    }
    // The key's last two words, lower-cased: a word is a run of letters and digits, and a capital
    // after a small letter or a digit begins one ("newPassword").
    std::string words[2];
    bool in_word = false;
    for (size_t i = 0; i < n; i++) {
        const auto c = static_cast<unsigned char>(key[i]);
        if (!isalnum(c)) {
            in_word = false;
            continue;
        }
        const bool hump = i > 0 && isupper(c) &&
                          (islower(static_cast<unsigned char>(key[i - 1])) ||
                           isdigit(static_cast<unsigned char>(key[i - 1])));
        if (!in_word || hump) {
            words[0] = std::move(words[1]);
            words[1].clear();
            in_word = true;
        }
        words[1].push_back(char(tolower(c)));
    }
    return credential_word(words[1]) ||
           (words[0] == "api" && (words[1] == "key" || words[1] == "keys"));
}

const char *ns_http_mask_token(char *out, const char *text, size_t n) {
    if (text == nullptr || ns_http_on_session_token == nullptr ||
        !ns_http_on_session_token(text, n))
        return nullptr;
    constexpr int kShown = 6;
    static_assert(NS_HTTP_MASKED_SIZE == 2 * kShown + 4);
    // A text too short to show a part of it shows none.
    if (n <= 2 * kShown)
        snprintf(out, NS_HTTP_MASKED_SIZE, "***");
    else
        snprintf(out, NS_HTTP_MASKED_SIZE, "%.*s...%.*s", kShown, text, kShown, text + n - kShown);
    return out;
}
