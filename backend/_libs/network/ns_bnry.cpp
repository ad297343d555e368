// BNRY framing: the frame parser, the translation of the network layer's events, pings and the
// service command, and the send calls.
#include "ns_bnry.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "err.h"
#include "mem.h"
#include "ns_internal.h"

// Default bound that attach copies into each new record's max_payload, clamped there to
// NS_BNRY_MAX_PAYLOAD; 64u << 20 is 67108864 bytes.
uint32_t ns_bnry_param_max_payload = 64u << 20;
// While null, ns_bnry_log returns before any formatting.
void (*ns_bnry_on_log)(const char *text) = nullptr;
// Raised in attach and lowered in detach, so it counts records between NS_BNRY_EV_CREATED and
// NS_BNRY_EV_DELETED.
uint32_t ns_bnry_stat_active_connections = 0;

namespace {

// What a connect call or a listener hands to the created event of each record.
struct pair {
    ns_bnry_handler handler;
    void *user;
};

// Listen pairs live until ns_bnry_free; their addresses are the listeners' user data, so each is
// allocated on its own.
std::vector<pair *> payloads;
// Makes ns_bnry_init and ns_bnry_free each run their body once per cycle.
bool inited = false;

constexpr uint8_t kMagic[4] = {'B', 'N', 'R', 'Y'};

// A record without a handler drops its events; for NS_BNRY_EV_DATA this leaves d.length nonzero,
// so the frame counts as consumed.
void deliver(ns_bnry_connection *b, int event, void *data) {
    if (b->handler != nullptr) b->handler(b, event, data, b->user);
}

// Magic, then the word big-endian: word 256 (0x00000100) gives bytes 00 00 01 00 at out[4..7].
void put_header(uint8_t out[NS_BNRY_HEADER_SIZE], uint32_t word) {
    memcpy(out, kMagic, 4);
    out[4] = uint8_t(word >> 24);
    out[5] = uint8_t(word >> 16);
    out[6] = uint8_t(word >> 8);
    out[7] = uint8_t(word);
}

// Header-only frames (pings and service commands) go out at once with ns_send instead of being
// queued.
void send_word(ns_bnry_connection *b, uint32_t word) {
    uint8_t h[NS_BNRY_HEADER_SIZE];
    put_header(h, word);
    ns_send(b->connection, h, NS_BNRY_HEADER_SIZE);
}

// The stored time is what the NS_EV_POLL check counts ping_interval from.
void send_ping(ns_bnry_connection *b) {
    send_word(b, 0);
    b->last_ping = uint64_t(ns_clock());
}

// Returns 0 to wait for more bytes, -1 on a framing error, or the bytes consumed: 8 for pings and
// commands, 8 + W for a payload frame.
int frame_parser(ns_connection *conn, uint8_t *data, uint32_t length) {
    auto *b = static_cast<ns_bnry_connection *>(conn->user);
    // Fewer than 8 bytes, or a record without framed state: nothing is consumed yet.
    if (b == nullptr || length < NS_BNRY_HEADER_SIZE) return 0;
    if (memcmp(data, kMagic, 4) != 0) {
        ns_bnry_log(b, "error header");
        return -1;
    }
    // The big-endian decode that mirrors put_header.
    const uint32_t w = uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 |
                       uint32_t(data[7]);
    if (w & NS_BNRY_COMMAND) {
        // The mask drops the command bit: W = 0x800003E8 gives command 0 and value 1000, so
        // ping_interval becomes 1000 ms.
        const uint32_t command = (w >> 24) & 0xF, value = w & 0xFFFFFF;
        ns_bnry_log(b, "service command: %u, data: %u", command, value);
        if (command == 0) b->ping_interval = value;
        return NS_BNRY_HEADER_SIZE;
    }
    // Only an incoming record answers a ping, with a ping of its own that also resets last_ping.
    if (w == 0) {
        if (conn->flags & NS_F_INCOMING) send_ping(b);
        return NS_BNRY_HEADER_SIZE;
    }
    // Checked on the header alone, so that an oversized frame is refused before its payload
    // fills the read buffer.
    if (b->max_payload != 0 && w > b->max_payload) {
        ns_bnry_log(b, "error data size: %u, max_size: %u", w, b->max_payload);
        ns_detail::end_line(conn, ns_detail::end_memory,
                            "BNRY frame of %u bytes past its bound %u: NS_ERROR_OVERFLOW", w,
                            b->max_payload);
        // The overflow code goes with the -1 result as the record's parser error.
        conn->parser_error = NS_ERROR_OVERFLOW;
        return -1;
    }
    // length >= 8 here, so the subtraction cannot wrap; with W = 100 and 50 bytes buffered, 42 <
    // 100 and the buffer is asked for 108 bytes.
    if (length - NS_BNRY_HEADER_SIZE < w) {
        // The header tells how long the frame is: the read buffer takes it in one growth.
        ns_expect_read(conn, NS_BNRY_HEADER_SIZE + w);
        return 0;
    }
    ns_bnry_log(b, "received %u bytes", w);
    uint8_t *payload = data + NS_BNRY_HEADER_SIZE;
    // A positive parser result is replaced by the whole frame size, so exactly header plus payload
    // is removed whatever the parser returned.
    if (b->parser != nullptr) {
        const int r = b->parser(b, payload, w);
        return r <= 0 ? r : int(NS_BNRY_HEADER_SIZE + w);
    }
    ns_bnry_data d{payload, w};
    deliver(b, NS_BNRY_EV_DATA, &d);
    // A handler that zeroed d.length gets 0 returned, which keeps the frame buffered for the next
    // pass.
    return d.length == 0 ? 0 : int(NS_BNRY_HEADER_SIZE + w);
}

// p may be null; handler and user are copied out of it, so p need only outlive this call.
ns_bnry_connection *attach(ns_connection *conn, const pair *p) {
    auto *b =
        static_cast<ns_bnry_connection *>(mem_calloc("ns_bnry", 1, sizeof(ns_bnry_connection)));
    b->connection = conn;
    b->handler = p != nullptr ? p->handler : nullptr;
    b->user = p != nullptr ? p->user : nullptr;
    // A setting of 0 stays 0, meaning no limit for this record.
    b->max_payload = ns_bnry_param_max_payload > NS_BNRY_MAX_PAYLOAD ? NS_BNRY_MAX_PAYLOAD
                                                                     : ns_bnry_param_max_payload;
    // net_handler and frame_parser read b back from this slot, and framed() returns it.
    conn->user = b;
    conn->proto = 1;
    conn->flags |= NS_F_WATCH;
    conn->parser = frame_parser;
    deliver(b, NS_BNRY_EV_CREATED, nullptr);
    ns_bnry_stat_active_connections++;
    ns_bnry_log(b, "create connection");
    return b;
}

// NS_BNRY_EV_DELETED is delivered while b is still whole; the slots are cleared before the free so
// that framed() no longer finds this record.
void detach(ns_connection *conn, ns_bnry_connection *b) {
    ns_bnry_stat_active_connections--;
    ns_bnry_log(b, "delete connection");
    deliver(b, NS_BNRY_EV_DELETED, nullptr);
    conn->user = nullptr;
    conn->handler = nullptr;
    free(b);
}

// user is read as a pair on NS_EV_CREATED and, for every later event, as the framed record that
// attach stored in conn->user.
int net_handler(ns_connection *conn, int event, void *data, void *user) {
    // Listeners are never framed: their user stays the lasting pair that each accepted record's
    // created event receives.
    if (conn->flags & NS_F_LISTENER) return 0;
    if (event == NS_EV_CREATED) {
        attach(conn, static_cast<const pair *>(user));
        return 0;
    }
    auto *b = static_cast<ns_bnry_connection *>(user);
    if (b == nullptr) return 0;
    switch (event) {
        case NS_EV_FREE:
            detach(conn, b);
            break;
        case NS_EV_CONNECTED:
            ns_bnry_log(b, "connected");
            if (conn->flags & NS_F_OUTGOING) {
                // Asks the accepting side to ping every third of our time-out, so that our
                // inactivity watch sees traffic in time.
                ns_bnry_log(b, "send service command");
                // A 3000 ms time-out sends 0x800003E8, service command 0 with value 1000, which
                // the peer stores as its ping_interval.
                send_word(b, NS_BNRY_COMMAND | (uint32_t(conn->timeout) / 3));
            }
            deliver(b, NS_BNRY_EV_CONNECTED, nullptr);
            break;
        case NS_EV_POLL:
            // With an interval of 1000 and the last ping at 5000 ms, the first pass at or after
            // 6000 ms pings.
            if ((conn->flags & NS_F_INCOMING) && (conn->flags & NS_F_CONNECTED) &&
                b->ping_interval != 0 &&
                uint64_t(ns_clock()) - b->last_ping >= uint64_t(b->ping_interval))
                send_ping(b);
            deliver(b, NS_BNRY_EV_POLL, nullptr);
            break;
        case NS_EV_DISCONNECTED:
            ns_bnry_log(b, "disconnected");
            deliver(b, NS_BNRY_EV_DISCONNECTED, data);
            break;
        case NS_EV_ERROR:
            // The error arrives as a pointer to a uint16_t code.
            ns_bnry_log(b, "error: %s", errstr(*static_cast<uint16_t *>(data)));
            deliver(b, NS_BNRY_EV_ERROR, data);
            break;
        case NS_EV_READABLE:
            deliver(b, NS_BNRY_EV_READABLE, nullptr);
            break;
        default:
            break;
    }
    return 0;
}

// Checking the handler rejects null records, records never framed and records detached, whose
// handler slot was cleared.
ns_bnry_connection *framed(ns_connection *conn) {
    return conn != nullptr && conn->handler == net_handler
               ? static_cast<ns_bnry_connection *>(conn->user)
               : nullptr;
}

// Each pair is allocated on its own, so the address given to the listener stays valid while
// payloads grows.
pair *lasting_pair(ns_bnry_handler handler, void *user) {
    auto *p = new pair{handler, user};
    payloads.push_back(p);
    return p;
}

// The header is always pushed first, then the payload is sent or pushed after it; with length 0,
// "hello" is framed as 5 bytes without its NUL.
void queue_frame(ns_bnry_connection *b, const void *data, uint32_t length, bool now,
                 const char *what) {
    if (b == nullptr || data == nullptr) return;
    if (length == 0) length = uint32_t(strlen(static_cast<const char *>(data)));
    ns_bnry_log(b, "%s %u bytes", what, length);
    uint8_t h[NS_BNRY_HEADER_SIZE];
    put_header(h, length);
    ns_push(b->connection, h, NS_BNRY_HEADER_SIZE);
    if (now)
        ns_send(b->connection, data, length);
    else
        ns_push(b->connection, data, length);
}

}  // namespace

void ns_bnry_init() {
    if (inited) return;
    inited = true;
    ns_init();
}

// The network layer is freed before the listen pairs its listeners point at are deleted.
void ns_bnry_free() {
    if (!inited) return;
    inited = false;
    ns_free();
    for (pair *p : payloads) delete p;
    payloads.clear();
    // Releases the vector's storage as well, not only its elements.
    payloads.shrink_to_fit();
}

ns_bnry_connection *ns_bnry_tcp_connect(const char *host, uint16_t port, int ssl, int verify,
                                        uint16_t timeout, uint8_t reconnect,
                                        ns_bnry_handler handler, void *user) {
    // p lives only for this call; attach copies its fields.
    pair p{handler, user};
    ns_connection *c = ns_tcp_create(host, port, ssl, verify, timeout, reconnect, net_handler, &p);
    ns_connect(c);
    return framed(c);
}

ns_bnry_connection *ns_bnry_unix_connect(const char *path, uint16_t timeout, int reconnect,
                                         ns_bnry_handler handler, void *user) {
    pair p{handler, user};
    ns_connection *c = ns_unix_create(path, timeout, reconnect, net_handler, &p);
    ns_connect(c);
    return framed(c);
}

ns_connection *ns_bnry_tcp_listen(uint16_t port, int ssl, ns_bnry_handler handler, void *user) {
    // Only bit 0 of ssl picks the logged word; the full value goes to ns_tcp_listen.
    ns_bnry_log(nullptr, "listen %u, ssl: %s", port, (ssl & 1) ? "enabled" : "disabled");
    return ns_tcp_listen(port, ssl, net_handler, lasting_pair(handler, user));
}

ns_connection *ns_bnry_unix_listen(const char *path, ns_bnry_handler handler, void *user) {
    if (path == nullptr) path = "unix.socket";
    ns_bnry_log(nullptr, "listen %s", path);
    return ns_unix_listen(path, net_handler, lasting_pair(handler, user));
}

ns_bnry_connection *ns_bnry_switch_to_bnry(ns_connection *conn, ns_bnry_handler handler,
                                           void *user) {
    const pair p{handler, user};
    // The handler is taken over before attach installs frame_parser, so ns_parse frames the bytes
    // already buffered under the old handling.
    conn->handler = net_handler;
    ns_bnry_connection *b = attach(conn, &p);
    if (const int rc = ns_parse(conn); rc != 0) {
        ns_bnry_log(b, "parser error");
        // A nonzero parse result is narrowed to the 16-bit error code ns_error takes.
        ns_error(conn, uint16_t(rc));
    }
    return framed(conn);
}

void ns_bnry_send(ns_bnry_connection *bnry, const void *data, uint32_t length) {
    queue_frame(bnry, data, length, true, "send");
}

void ns_bnry_push(ns_bnry_connection *bnry, const void *data, uint32_t length) {
    queue_frame(bnry, data, length, false, "push");
}

// Writes only the header; the payload must follow through ns_bnry_push_data until length bytes are
// queued.
void ns_bnry_push_header(ns_bnry_connection *bnry, uint32_t length) {
    uint8_t h[NS_BNRY_HEADER_SIZE];
    put_header(h, length);
    ns_push(bnry->connection, h, NS_BNRY_HEADER_SIZE);
}

void ns_bnry_push_data(ns_bnry_connection *bnry, const void *data, uint32_t length) {
    if (data == nullptr) return;
    // The same NUL rule as queue_frame: length 0 takes the text's length.
    if (length == 0) length = uint32_t(strlen(static_cast<const char *>(data)));
    ns_bnry_log(bnry, "push data %u bytes", length);
    ns_push(bnry->connection, data, length);
}

void ns_bnry_flush(ns_bnry_connection *bnry) {
    ns_bnry_log(bnry, "flush data");
    ns_flush(bnry->connection);
}

void ns_bnry_disconnect(ns_bnry_connection *bnry) {
    ns_bnry_log(bnry, "disconnect");
    ns_disconnect(bnry->connection);
}

void ns_bnry_close(ns_bnry_connection *bnry) {
    ns_bnry_log(bnry, "close");
    ns_close(bnry->connection);
}

// A null bnry logs with no record, which ns_vlog is handed as a null connection.
void ns_bnry_log(ns_bnry_connection *bnry, const char *fmt, ...) {
    if (ns_bnry_on_log == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    ns_vlog(ns_bnry_on_log, bnry != nullptr ? bnry->connection : nullptr, fmt, ap);
    va_end(ap);
}
