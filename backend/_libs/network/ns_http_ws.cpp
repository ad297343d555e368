// WebSocket on HTTP connections: the server's upgrade, the client's handshake over its own
// record, frames parsed and unmasked in place in the read buffer, fragments joined into one
// contiguous payload, native and soft ("PING"/"PONG") keep-alive, and sending.
#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "err.h"
#include "mem.h"
#include "ns_http.h"
#include "ns_http_internal.h"
#include "ns_internal.h"
#include "sha1.h"
#include "str.h"
#include "utf.h"

uint32_t ns_http_param_ws_max_message_size = 16u << 20;

void (*ns_http_ws_on_log)(const char *text) = nullptr;
void (*ns_http_ws_on_inc_frame)(ns_http_conn *conn) = nullptr;
void (*ns_http_ws_on_out_frame)(ns_http_conn *conn) = nullptr;

using ns_http_detail::call;
using ns_http_detail::has;

namespace {

constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The status codes of a close sent for a frame beyond the message bound, for a frame that breaks
// the framing rules (or bytes that do not hold what the parser's state says they hold), and for a
// text message that is not UTF-8.
constexpr uint16_t kTooBig = 1009;
constexpr uint16_t kProtocolError = 1002;
constexpr uint16_t kInvalidPayload = 1007;

// Masking keys and handshake keys come from the kernel's CSPRNG; a pool keeps that to one call
// per few hundred frames.
struct RandomPool {
    uint8_t bytes[512];
    uint32_t pos = sizeof bytes;
} pool;

// The connection whose parse holds more frames behind the message being handed over: what is
// sent meanwhile is only queued, and goes out in one write once the read is parsed.
ns_http_conn *deferring = nullptr;

void random_bytes(uint8_t *out, uint32_t n) {
    while (n > 0) {
        if (pool.pos >= sizeof pool.bytes) {
            for (size_t got = 0; got < sizeof pool.bytes;) {
                const ssize_t r = getrandom(pool.bytes + got, sizeof pool.bytes - got, 0);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0)
                    mem_die("ns_http", "getrandom failed");  // no kernel since 3.17 fails here
                got += size_t(r);
            }
            pool.pos = 0;
        }
        const uint32_t take = std::min<uint32_t>(n, uint32_t(sizeof pool.bytes) - pool.pos);
        memcpy(out, pool.bytes + pool.pos, take);
        pool.pos += take;
        out += take;
        n -= take;
    }
}

// XORs n bytes with the key, eight bytes at a time: byte i with key[(from + i) % 4], where from is
// the offset of p in the payload.
void apply_mask(uint8_t *p, uint64_t n, const uint8_t key[4], uint64_t from = 0) {
    uint8_t k8[8];
    for (int i = 0; i < 8; i++) k8[i] = key[(from + uint64_t(i)) & 3];
    uint64_t k;
    memcpy(&k, k8, 8);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        memcpy(&v, p + i, 8);
        v ^= k;
        memcpy(p + i, &v, 8);
    }
    for (; i < n; i++) p[i] ^= key[(from + i) & 3];
}

void out_frame(ns_http_conn *hc) {
    if (ns_http_ws_on_out_frame != nullptr) ns_http_ws_on_out_frame(hc);
}
void inc_frame(ns_http_conn *hc) {
    if (ns_http_ws_on_inc_frame != nullptr) ns_http_ws_on_inc_frame(hc);
}

// Clears the current frame's fields.
void ws_close_frame(ws_state *ws) {
    ws->header_len = 0;
    ws->mask_offset = 0;
    ws->fin = 0;
    ws->frame_opcode = 0;
    ws->masked = 0;
    ws->length7 = 0;
    ws->header_parsed = 0;
    ws->frame_complete = 0;
    ws->payload_length = 0;
    ws->unmasked = 0;
}

void clear_message(ws_state *ws) {
    ws->data = nullptr;
    ws->length = 0;
    ws->message_opcode = 0;
    ws->message_complete = 0;
    ws->first_header_len = 0;
}

bool known_opcode(int op) {
    return op == NS_HTTP_WS_OPCODE_TEXT || op == NS_HTTP_WS_OPCODE_BINARY ||
           op == NS_HTTP_WS_OPCODE_CLOSE || op == NS_HTTP_WS_OPCODE_PING ||
           op == NS_HTTP_WS_OPCODE_PONG;
}

// Control frames and soft pongs follow the masking rule of every other frame: a server that
// keeps to the standard drops a client that sends it one unmasked.
void send_control(ns_http_conn *hc, int opcode, const void *payload, uint32_t length) {
    ns_http_ws_send(hc, opcode, length > 0 ? payload : "", length);
}

// A text or binary message that is a soft ping (answered) or pong (dropped); false for any other.
bool soft_check(ns_http_conn *hc, ws_state *ws, const uint8_t *data, uint32_t n) {
    if (ws->ping_text != nullptr) {
        if (ws->ping_length == 0) ws->ping_length = uint8_t(strlen(ws->ping_text));
        if (memcmp(data, ws->ping_text, std::min<uint32_t>(n, ws->ping_length)) == 0) {
            ns_http_ws_log(hc, "-> PING (soft)");
            ns_http_ws_log(hc, "<- PONG (soft)");
            const char *pong = ws->pong_text != nullptr ? ws->pong_text : "";
            if (ws->pong_length == 0) ws->pong_length = uint8_t(strlen(pong));
            send_control(hc, ws->message_opcode, pong, ws->pong_length);
            return true;
        }
    }
    if (ws->pong_text != nullptr) {
        if (ws->pong_length == 0) ws->pong_length = uint8_t(strlen(ws->pong_text));
        if (memcmp(data, ws->pong_text, std::min<uint32_t>(n, ws->pong_length)) == 0) {
            ns_http_ws_log(hc, "-> PONG (soft)");
            return true;
        }
    }
    return false;
}

enum class taken { yes, refused, held };

// Hands over a complete text or binary message.
taken deliver(ns_http_conn *hc, ws_state *ws) {
    if (soft_check(hc, ws, ws->data, ws->length)) return taken::yes;
    const bool text = ws->message_opcode == NS_HTTP_WS_OPCODE_TEXT;
    ns_http_ws_log(hc, "-> %s: %u bytes", text ? "text" : "data", ws->length);
    uint8_t *end = ws->data + ws->length;
    const uint8_t saved = *end;
    *end = 0;
    taken result = taken::yes;
    if (ws->message_handler != nullptr) {
        const int32_t r = ws->message_handler(hc, ws->data, ws->length);
        if (r == NS_HTTP_WS_HOLD)
            result = taken::held;
        else if (r != int32_t(ws->length))
            result = taken::refused;
    } else {
        call(hc, NS_HTTP_EV_WS_MESSAGE, ws);
    }
    *end = saved;
    return result;
}

// A control frame's action. False for a close, which ends the connection. A ping's pong carries
// the ping's payload back, as peers match the two by it (read_header let in no more than 125
// bytes).
bool control(ns_http_conn *hc, int opcode, const uint8_t *payload, uint32_t length) {
    if (opcode == NS_HTTP_WS_OPCODE_CLOSE) {
        ns_http_ws_log(hc, "-> NS_HTTP_WS_OPCODE_CLOSE");
        return false;
    }
    if (opcode == NS_HTTP_WS_OPCODE_PING) {
        ns_http_ws_log(hc, "-> PING (native)");
        ns_http_ws_log(hc, "<- PONG (native)");
        send_control(hc, NS_HTTP_WS_OPCODE_PONG, payload, length);
    } else {
        ns_http_ws_log(hc, "-> PONG (native)");
    }
    return true;
}

// Removes n bytes at p (offset bytes into the parse's length bytes) from the read buffer, moving
// what follows back over them. The caller has checked that offset + n is within length.
void cut(ns_connection *c, uint8_t *p, uint32_t n, uint32_t *length, uint32_t offset) {
    memmove(p, p + n, *length - offset - n);
    c->rbuf.length -= n;
    *length -= n;
}

uint16_t be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

uint64_t be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | p[i];
    return v;
}

// The server's answer to the client's handshake, read from its head: its status, and the values
// of the two headers that matter.
struct Answer {
    std::string field, upgrade, accept;
    bool in_upgrade = false, in_accept = false;
};

int answer_field(http_parser *p, const char *at, size_t n) {
    auto *a = static_cast<Answer *>(p->data);
    a->field.assign(at, n);
    a->in_upgrade = strcasecmp(a->field.c_str(), "Upgrade") == 0;
    a->in_accept = strcasecmp(a->field.c_str(), "Sec-WebSocket-Accept") == 0;
    return 0;
}

int answer_value(http_parser *p, const char *at, size_t n) {
    auto *a = static_cast<Answer *>(p->data);
    if (a->in_upgrade) a->upgrade.assign(at, n);
    if (a->in_accept) a->accept.assign(at, n);
    return 0;
}

// A tunnel's browser side keeps its frames unread until the upstream has upgraded; they go out
// now, in the order they came.
void release_held(ns_http_conn *browser, ns_connection *upstream) {
    ns_connection *b = browser->connection;
    if (b == nullptr || b->rbuf.pos >= b->rbuf.length) return;
    ns_send(upstream, b->rbuf.data + b->rbuf.pos, b->rbuf.length - b->rbuf.pos);
    ns_walk_buffer(&b->rbuf, b->rbuf.length - b->rbuf.pos);
}

// An answer other than the upgrade is an ordinary answer to the handshake request: the handler
// gets it as event 8, and the connection is closed after it.
int client_refused(ns_http_conn *hc, uint8_t *data, uint32_t length) {
    hc->parser_ready = false;  // a new answer: the parser forgets what it read before
    ns_http_detail::setup_parser(hc);
    hc->flags = uint8_t((hc->flags & ~NS_HTTP_F_PHASE) | NS_HTTP_F_SENT);
    return ns_http_detail::client_parse(hc, data, length);
}

// Reads the answer to the handshake. Returns the bytes of its head, 0 while it is incomplete.
int read_answer(ns_http_conn *hc, ns_connection *c, uint8_t *data, uint32_t length) {
    const void *end = memmem(data, length, "\r\n\r\n", 4);
    if (end == nullptr) {
        if (length <= ns_http_param_max_header_size) return 0;
        ns_disconnect(c);
        return int(length);
    }
    const auto head = uint32_t(static_cast<const uint8_t *>(end) - data) + 4;
    http_parser parser;
    http_parser_init(&parser, HTTP_RESPONSE);
    Answer a;
    parser.data = &a;
    http_parser_settings s{};
    s.on_header_field = answer_field;
    s.on_header_value = answer_value;
    http_parser_execute(&parser, &s, reinterpret_cast<const char *>(data), head);
    if (!parser.upgrade || parser.status_code != 101) {
        ns_http_log(hc, "   code: %u", parser.status_code);
        return client_refused(hc, data, length);
    }
    ns_http_log(hc, "upgrade: %s", a.upgrade.c_str());
    const char *key = hc->request != nullptr
                          ? ns_http_get_header_str(&hc->request->headers, "Sec-WebSocket-Key")
                          : nullptr;
    char expected[32];
    if (key != nullptr) get_sec_websocket_accept(expected, key);
    if (key == nullptr || a.accept.empty() || a.accept != expected) {
        ns_http_ws_log(hc, "invalid Sec-WebSocket-Key");
        ns_disconnect(c);
        return int(length);
    }
    hc->flags |= NS_HTTP_F_WS;
    c->proto = 3;
    ws_state *ws = hc->ws;
    ws->heartbeat = ws->tunnel_peer != nullptr ? 0 : uint16_t(c->timeout / 2);
    ws->last_heartbeat = uint64_t(ns_clock());
    ns_http_ws_log(hc, "connected");
    call(hc, NS_HTTP_EV_WS_CONNECTED, nullptr);
    if (ws->tunnel_peer != nullptr) release_held(ws->tunnel_peer, c);
    return int(head);
}

// Sends what answers to earlier messages of this read left queued. Returns 0 (wait for more).
int flush_queued(ns_connection *c) {
    if (c->wbuf.length > c->wbuf.pos) ns_flush(c);
    return 0;
}

// Ends the connection with a close frame that tells the peer it broke the protocol.
int protocol_error(ns_http_conn *hc, ns_connection *c, const char *why) {
    ns_http_ws_log(hc, "%s", why);
    ns_http_ws_close_ex(hc, kProtocolError, nullptr);
    c->parser_error = NS_ERROR_PARSER;
    return -1;
}

// The message under way, as the state tells it, is not in the bytes handed to the parser.
// Computing on would read and move memory past them.
int disagrees(ns_http_conn *hc, ns_connection *c) {
    return protocol_error(hc, c, "frame state past the bytes held");
}

// Ends the connection with a close frame: a frame that would take the message past its bound
// (max). Its line goes out with the shipped log switches, as every link ended for memory does.
int too_big(ns_http_conn *hc, ns_connection *c, uint64_t length, uint32_t max) {
    ns_http_ws_log(hc, "message too big");
    ns_detail::end_line(c, ns_detail::end_memory,
                        "WebSocket message of %llu bytes past its bound %u: NS_ERROR_OVERFLOW",
                        (unsigned long long)length, max);
    ns_http_ws_close_ex(hc, kTooBig, nullptr);
    c->parser_error = NS_ERROR_OVERFLOW;
    return -1;
}

// Reads the current frame's header once all its bytes are held (frame: its first byte, held: the
// bytes from there). Returns 1 when it is read, 0 to wait for more bytes, -1 when the frame ends
// the connection.
int read_header(ns_http_conn *hc, ns_connection *c, const uint8_t *frame, uint32_t held,
                bool under_way) {
    ws_state *ws = hc->ws;
    if (held < 2) return 0;
    ws->frame_opcode = frame[0] & 0x0F;
    ws->fin = frame[0] >> 7;
    ws->masked = frame[1] >> 7;
    ws->length7 = frame[1] & 0x7F;
    if (ws->message_opcode == 0) ws->message_opcode = ws->frame_opcode;
    // The frame's own opcode is checked: inside a fragmented message the message's is a known
    // one, and a reserved control opcode would be taken for a pong.
    const bool continuation = under_way && ws->frame_opcode == NS_HTTP_WS_OPCODE_CONTINUATION;
    if (!continuation && !known_opcode(ws->frame_opcode))
        return protocol_error(hc, c, "unknown opcode");
    // Within a fragmented message only continuations and control frames may come.
    if (under_way && ws->frame_opcode != NS_HTTP_WS_OPCODE_CONTINUATION &&
        ws->frame_opcode < NS_HTTP_WS_OPCODE_CLOSE)
        return protocol_error(hc, c, "new message inside a fragmented one");
    // A control frame must fit one frame of at most 125 bytes: a peer may not stretch a ping
    // over fragments, nor make the pong that echoes it as long as it likes.
    if (ws->frame_opcode >= NS_HTTP_WS_OPCODE_CLOSE && (!ws->fin || ws->length7 > 125))
        return protocol_error(hc, c, "control frame fragmented or over 125 bytes");
    uint32_t hl = ws->length7 == 126 ? 4 : ws->length7 == 127 ? 10 : 2;
    ws->mask_offset = uint8_t(hl);
    if (ws->masked) hl += 4;
    if (held < hl) return 0;
    uint64_t pl = ws->length7;
    if (ws->length7 == 126) pl = be16(frame + 2);
    if (ws->length7 == 127) pl = be64(frame + 2);
    // Checked before a byte of the frame is kept or unmasked; the difference cannot wrap since
    // the message so far is within the bound.
    const uint32_t max = ws->max_message != 0
                             ? std::min(ws->max_message, ns_http_param_ws_max_message_size)
                             : ns_http_param_ws_max_message_size;
    if (pl > max || pl > max - std::min(ws->length, max))
        return too_big(hc, c, uint64_t(ws->length) + pl, max);
    ws->header_len = uint8_t(hl);
    ws->payload_length = pl;
    ws->header_parsed = 1;
    return 1;
}

// Acts on a message whose final frame is in (data: the parse's bytes, length: their count).
// Returns the bytes it took, or -1 when it ends the connection.
int hand_over(ns_http_conn *hc, ns_connection *c, uint8_t *data, uint32_t length) {
    ws_state *ws = hc->ws;
    if (uint64_t(ws->first_header_len) + ws->length > length) return disagrees(hc, c);
    ws->message_complete = 1;
    ws->data = data + ws->first_header_len;
    const int consumed = int(ws->first_header_len + ws->length);
    const bool more = uint32_t(consumed) < length;
    if (more) deferring = hc;
    bool ok = true;
    bool not_utf8 = false;
    if (ws->message_opcode >= NS_HTTP_WS_OPCODE_CLOSE) {
        ok = control(hc, ws->message_opcode, ws->data, ws->length);
    } else {
        const taken t = deliver(hc, ws);
        if (t == taken::held) {
            // Kept whole, unmasked and joined, for the next parse to hand over again; what
            // follows waits in the socket until the holder takes it.
            ns_hold_read(c);
            deferring = nullptr;
            return flush_queued(c);
        }
        ok = t == taken::yes;
        // Looked at only once the text was refused, so that a message taken costs no second
        // pass over its bytes.
        not_utf8 = !ok && ws->message_opcode == NS_HTTP_WS_OPCODE_TEXT &&
                   !utf8_valid(reinterpret_cast<const char *>(ws->data), ws->length);
    }
    deferring = nullptr;
    if (not_utf8) {
        ns_http_ws_log(hc, "text not UTF-8");
        ns_http_ws_close_ex(hc, kInvalidPayload, nullptr);
    } else if (!more) {
        flush_queued(c);
    }
    clear_message(ws);
    ws_close_frame(ws);
    inc_frame(hc);
    return ok ? consumed : -1;
}

// The frames of an upgraded connection; ws_parse's part once the connection is no tunnel.
int parse_frames(ns_http_conn *hc, ns_connection *c, uint8_t *data, uint32_t length) {
    ws_state *ws = hc->ws;
    // A message its handler held is still whole at the start of the bytes.
    if (ws->message_complete) return hand_over(hc, c, data, length);
    for (;;) {
        // The hooks of the frame before may have closed the connection, which emptied its read
        // buffer and cleared the message: nothing of these bytes is left to parse.
        if (!(hc->flags & NS_HTTP_F_WS)) return int(length);
        if (uint64_t(ws->length) + ws->first_header_len > length) return disagrees(hc, c);
        const uint32_t start = ws->length + ws->first_header_len;
        const bool under_way = ws->first_header_len != 0;
        uint8_t *frame = data + start;
        const uint32_t held = length - start;
        if (!ws->header_parsed) {
            const int r = read_header(hc, c, frame, held, under_way);
            if (r <= 0) return r < 0 ? r : flush_queued(c);
        }
        const uint32_t hl = ws->header_len;
        uint8_t *payload = frame + hl;
        // The payload is unmasked as it comes, while its bytes are fresh from the socket, so that
        // the read that completes a large frame does not go over all of it once more.
        const auto have =
            uint32_t(std::min<uint64_t>(held > hl ? held - hl : 0, ws->payload_length));
        if (ws->masked && have > ws->unmasked) {
            apply_mask(payload + ws->unmasked, have - ws->unmasked, frame + ws->mask_offset,
                       ws->unmasked);
            ws->unmasked = have;
        }
        if (held < hl + ws->payload_length) {
            // The frame's header tells how far it runs: the read buffer takes it in one growth.
            if (const uint64_t end = uint64_t(start) + hl + ws->payload_length; end < UINT32_MAX)
                ns_expect_read(c, uint32_t(end));
            return flush_queued(c);
        }
        const auto pl = uint32_t(ws->payload_length);
        ws->frame_complete = 1;
        if (under_way && ws->frame_opcode >= NS_HTTP_WS_OPCODE_CLOSE) {
            // A control frame between fragments acts at once and leaves the message as it was.
            const int op = ws->frame_opcode;
            const bool ok = control(hc, op, payload, pl);
            if (!(hc->flags & NS_HTTP_F_WS)) return int(length);  // closed by the pong's hooks
            cut(c, frame, hl + pl, &length, start);
            ws_close_frame(ws);
            inc_frame(hc);
            if (!ok) return -1;
            continue;
        }
        ws->length += pl;
        if (under_way)
            cut(c, frame, hl, &length, start);
        else
            ws->first_header_len = uint8_t(hl);
        if (!ws->fin) {
            ws_close_frame(ws);
            inc_frame(hc);
            continue;
        }
        return hand_over(hc, c, data, length);
    }
}

}  // namespace

namespace ns_http_detail {

void init_ws(ns_http_conn *hc, http_request *request) {
    auto *ws = static_cast<ws_state *>(mem_calloc("ns_http", 1, sizeof(ws_state)));
    ws->ping_text = str_dup("PING");
    ws->pong_text = str_dup("PONG");
    hc->ws = ws;
    if (ns_connection *c = hc->connection; c != nullptr) {
        c->flags |= NS_F_WATCH | NS_F_RECV_ONLY;
        c->flags2 &= ~NS_F_ANSWERING;
    }
    ns_http_ws_log(hc, "created");
    call(hc, NS_HTTP_EV_WS_CREATED, request);
}

void free_ws(ns_http_conn *hc) {
    ws_state *ws = hc->ws;
    if (ws == nullptr) return;
    ns_http_ws_log(hc, "deleted");
    call(hc, NS_HTTP_EV_WS_DELETED, nullptr);
    // The other end of a tunnel must not relay into this one once it is gone.
    if (ns_http_conn *peer = ws->tunnel_peer;
        peer != nullptr && peer->ws != nullptr && peer->ws->tunnel_peer == hc)
        peer->ws->tunnel_peer = nullptr;
    hc->ws = nullptr;
    free(ws->url);
    free(ws->ping_text);
    free(ws->pong_text);
    free(ws->head);
    free(ws);
}

void ws_send_native_pong(ns_http_conn *hc) {
    ns_http_ws_log(hc, "<- PONG (native)");
    hc->ws->last_heartbeat = uint64_t(ns_clock());
    send_control(hc, NS_HTTP_WS_OPCODE_PONG, nullptr, 0);
}

int ws_accept(ns_http_conn *hc, http_request *r) {
    ns_connection *c = hc->connection;
    const uint32_t held = c->rbuf.length - c->rbuf.pos;
    const char *upgrade = ns_http_get_header_str(&r->headers, "Upgrade");
    ns_http_log(hc, "upgrade: %s", upgrade != nullptr ? upgrade : "");
    if (ns_http_get_header_str(&r->headers, "Sec-WebSocket-Key") == nullptr) {
        // Whatever follows the head was meant for a WebSocket, so the connection ends here.
        r->state &= uint8_t(~NS_HTTP_S_KEEPALIVE);
        ns_http_respond_code(r, 400, nullptr);
        return int(held);
    }
    // The request lives on while the read buffer carries frames: its texts move to a copy of
    // its head.
    auto *head = static_cast<uint8_t *>(mem_alloc("ns_http", size_t(r->parsed) + 1));
    memcpy(head, r->base, r->parsed);
    head[r->parsed] = 0;
    rebase(hc, r->base, head, r->parsed);
    init_ws(hc, r);
    ws_state *ws = hc->ws;
    ws->head = head;
    hc->flags |= NS_HTTP_F_WS;
    c->proto = 3;
    // A message may take the whole bound and a read's worth behind it; the read buffer grows by
    // doubling, so the last growth may ask for twice that.
    const uint64_t room = 2 * (uint64_t(ns_http_param_ws_max_message_size) + 14 +
                               uint64_t(ns_param_buffer_size != 0 ? ns_param_buffer_size : 65536));
    c->max_read = uint32_t(room < UINT32_MAX - 1 ? room : UINT32_MAX - 1);
    char accept[32];
    get_sec_websocket_accept(accept, ns_http_get_header_str(&r->headers, "Sec-WebSocket-Key"));
    kv_list headers;
    ns_http_init_headers(&headers, 4);
    ns_http_set_header_str(&headers, "Connection", "Upgrade");
    ns_http_set_header_str(&headers, "Upgrade", "websocket");
    ns_http_set_header_str(&headers, "Sec-WebSocket-Accept", accept);
    r->state |= NS_HTTP_S_KEEPALIVE;
    ns_http_respond_ex(r, 101, &headers, nullptr, 0, 1);
    ns_http_free_headers(&headers);
    ws->last_heartbeat = uint64_t(ns_clock());
    // The peer's value is held to what the 16-bit fields can carry, so that it cannot wrap into
    // a short inactivity time. A tunnel leaves keep-alive to its two ends.
    const int64_t v = ns_http_get_header_int(&r->headers, "X-WebSocket-Heartbeat");
    if (v > 0 && ws->tunnel_peer == nullptr) {
        ws->heartbeat = uint16_t(std::min<int64_t>(v, UINT16_MAX));
        c->timeout = uint16_t(std::min<int64_t>(2 * v, UINT16_MAX));
    }
    const char *tunnel_ip = ns_http_get_header_str(&r->headers, "X-WebSocket-Tunnel-IP");
    if (tunnel_ip != nullptr && has(c, NS_F_LOCAL) && ns_kind_of(c) == NS_KIND_TCP)
        static_cast<ns_tcp_address *>(c->address)->ip = ns_strtoip(tunnel_ip);
    ns_http_ws_log(hc, "connected");
    call(hc, NS_HTTP_EV_WS_CONNECTED, nullptr);
    return int(held);
}

void ws_on_connected(ns_http_conn *hc) {
    ws_state *ws = hc->ws;
    ns_connection *c = hc->connection;
    ns_http_ws_log(hc, "connect to %s", ws->url);
    http_free_request(hc);
    http_request *r = http_init_request(hc);
    r->url = str_dup(ws->url);
    r->method = HTTP_GET;
    // The parts point into a copy of the URL kept behind them, so that one free releases both.
    const size_t n = strlen(ws->url);
    auto *parts = static_cast<uri_parts *>(mem_alloc("ns_http", sizeof(uri_parts) + n + 1));
    char *text = reinterpret_cast<char *>(parts + 1);
    memcpy(text, ws->url, n + 1);
    if (uri_parse(parts, text) != 0) memset(parts, 0, sizeof *parts);
    r->uri = parts;
    // The answer to the handshake is awaited as long as the record's own time-out.
    r->start = uint64_t(ns_clock());
    r->timeout = c->timeout;
    uint8_t raw[16];
    random_bytes(raw, sizeof raw);
    char key[32];
    str_base64_encode_buf(key, raw, sizeof raw);
    char tunnel[16];
    kv_list headers;
    ns_http_init_headers(&headers, 8);
    ns_http_set_header_str(&headers, "Host", parts->host != nullptr ? parts->host : "");
    ns_http_set_header_str(&headers, "Connection", "Upgrade");
    ns_http_set_header_str(&headers, "Upgrade", "websocket");
    ns_http_set_header_str(&headers, "Sec-WebSocket-Version", "13");
    ns_http_set_header_str(&headers, "Sec-WebSocket-Key", key);
    ns_http_set_header_int(&headers, "X-WebSocket-Heartbeat", c->timeout / 2);
    if (ws->tunnel_address != 0)
        ns_http_set_header_str(&headers, "X-WebSocket-Tunnel-IP",
                               ns_iptostr_ex(tunnel, ws->tunnel_address));
    copy_headers_to_request(r, &headers);
    ns_http_free_headers(&headers);
    char *target = compile_uri(nullptr, 0, parts);
    ns_http_push_method(hc, HTTP_GET, target, 1, 1);
    free(target);
    ns_http_push_headers(hc, &r->headers);
    ns_http_flush(hc);
}

static void send_heartbeat(ns_http_conn *hc, ws_state *ws, ns_connection *c) {
    if (ws->heartbeat == 0 || ws->tunnel_peer != nullptr || !(hc->flags & NS_HTTP_F_WS) ||
        !has(c, NS_F_CONNECTED))
        return;
    const int64_t now = ns_clock();
    if (now < int64_t(ws->last_heartbeat) + ws->heartbeat) return;
    if (has(c, NS_F_INCOMING)) {
        ws_send_native_pong(hc);
        return;
    }
    ns_http_ws_log(hc, "<- PING (native)");
    ws->last_heartbeat = uint64_t(now);
    send_control(hc, NS_HTTP_WS_OPCODE_PING, nullptr, 0);
}

void ws_on_poll(ns_http_conn *hc) {
    ws_state *ws = hc->ws;
    ns_connection *c = hc->connection;
    if (c == nullptr) return;
    // A tunnel's browser side has no inactivity watch, and a peer that hung up is otherwise
    // noticed only when something is written to it.
    if (ws->tunnel_peer != nullptr && peer_ended(c)) {
        ns_error(c, NS_ERROR_CONNECTION_CLOSED);
        return;
    }
    send_heartbeat(hc, ws, c);
    // An upgraded browser link needs the pass only for its heartbeat and what the network layer
    // keeps for it (its inactivity time, closing); a tunnel looks at its peer at every pass, and
    // a client at its handshake and reconnects.
    const bool quiet = has(c, NS_F_INCOMING) && (hc->flags & NS_HTTP_F_WS) &&
                       ws->tunnel_peer == nullptr && !(hc->flags & NS_HTTP_F_CLOSE);
    if (!quiet) {
        c->flags2 &= ~NS_F_QUIET;
        return;
    }
    c->flags2 |= NS_F_QUIET;
    if (ws->heartbeat != 0) ns_wake_at(c, int64_t(ws->last_heartbeat) + ws->heartbeat);
}

void ws_on_disconnected(ns_http_conn *hc, uint16_t *error) {
    ns_http_ws_log(hc, "disconnected, error: %s", errstr(error != nullptr ? *error : 0));
    call(hc, NS_HTTP_EV_WS_DISCONNECTED, error);
    // A client connects again: its next messages start afresh.
    clear_message(hc->ws);
    ws_close_frame(hc->ws);
    hc->flags &= uint8_t(~NS_HTTP_F_WS);
}

int ws_parse(ns_http_conn *hc, ns_connection *c, uint8_t *data, uint32_t length) {
    ws_state *ws = hc->ws;
    if (!(hc->flags & NS_HTTP_F_WS)) {
        // An incoming connection gets its state only with the upgrade, which sets the flag.
        if (has(c, NS_F_INCOMING)) return int(length);
        if (hc->flags & NS_HTTP_F_SENT) return client_parse(hc, data, length);
        return read_answer(hc, c, data, length);
    }
    if (ns_http_conn *peer = ws->tunnel_peer; peer != nullptr) {
        // Frames that reach the upstream before its 101 would be taken for HTTP: they wait.
        if (peer->ws == nullptr || !(peer->flags & NS_HTTP_F_WS)) return 0;
        if (length == 2 && data[0] == 0x8A && data[1] == 0) ns_http_ws_log(hc, "-> PONG (native)");
        if (peer->connection != nullptr) ns_send(peer->connection, data, length);
        return int(length);
    }
    ns_http_ws_log(hc, "received %d bytes", int(length));
    const int r = parse_frames(hc, c, data, length);
    // A failed parse may leave its bytes behind (the network layer drops them when they were
    // read into its shared block): nothing of the failed message is kept to refer to them.
    if (r < 0) {
        clear_message(ws);
        ws_close_frame(ws);
    }
    return r;
}

}  // namespace ns_http_detail

void ns_http_ws_log(ns_http_conn *conn, const char *fmt, ...) {
    if (ns_http_ws_on_log == nullptr || fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    ns_vlog(ns_http_ws_on_log, conn != nullptr ? conn->connection : nullptr, fmt, ap);
    va_end(ap);
}

void get_sec_websocket_accept(char *out, const char *key) {
    const void *parts[2] = {key, kGuid};
    const size_t lens[2] = {strlen(key), sizeof kGuid - 1};
    uint8_t digest[20];
    sha1_batch(2, parts, lens, digest);
    str_base64_encode_buf(out, digest, sizeof digest);
}

namespace {

void write_frame(ns_http_conn *conn, int opcode, const void *data, uint32_t length, bool flush) {
    ns_connection *c = conn->connection;
    if (data == nullptr || c == nullptr) return;
    if (length == 0) length = uint32_t(strlen(static_cast<const char *>(data)));
    if (opcode == NS_HTTP_WS_OPCODE_TEXT)
        ns_http_ws_log(conn, "<- text: %u bytes", length);
    else if (opcode == NS_HTTP_WS_OPCODE_BINARY)
        ns_http_ws_log(conn, "<- data: %u bytes", length);
    else if (opcode == NS_HTTP_WS_OPCODE_CLOSE)
        ns_http_ws_log(conn, "<- CLOSE: %u bytes", length);
    const bool masked = has(c, NS_F_OUTGOING) && !has(c, NS_F_LOCAL) && !has(c, NS_F_SSL);
    uint8_t head[14];
    uint32_t n = 2;
    head[0] = uint8_t(0x80 | (opcode & 0x0F));
    if (length < 126) {
        head[1] = uint8_t(length);
    } else if (length < 65536) {
        head[1] = 126;
        head[2] = uint8_t(length >> 8);
        head[3] = uint8_t(length);
        n = 4;
    } else {
        head[1] = 127;
        memset(head + 2, 0, 4);
        for (int i = 0; i < 4; i++) head[6 + i] = uint8_t(length >> (24 - 8 * i));
        n = 10;
    }
    uint8_t key[4];
    if (masked) {
        head[1] |= 0x80;
        random_bytes(key, 4);
        memcpy(head + n, key, 4);
        n += 4;
    }
    ns_push(c, head, n);
    const uint32_t held = c->wbuf.length - c->wbuf.pos;
    ns_push(c, data, length);
    // The push is refused past the send bound; then nothing of the payload is there to mask. A
    // push that was taken may have moved the held bytes to the start: the payload is the last
    // bytes of the buffer.
    if (masked && c->wbuf.length - c->wbuf.pos == uint64_t(held) + length)
        apply_mask(c->wbuf.data + c->wbuf.length - length, length, key);
    if (flush && deferring != conn) ns_flush(c);
    out_frame(conn);
}

}  // namespace

void ns_http_ws_send(ns_http_conn *conn, int opcode, const void *data, uint32_t length) {
    write_frame(conn, opcode, data, length, true);
}

void ns_http_ws_push(ns_http_conn *conn, int opcode, const void *data, uint32_t length) {
    write_frame(conn, opcode, data, length, false);
}

void ns_http_ws_send_text(ns_http_conn *conn, const void *data, uint32_t length) {
    ns_http_ws_send(conn, NS_HTTP_WS_OPCODE_TEXT, data, length);
}

void ns_http_ws_send_data(ns_http_conn *conn, const void *data, uint32_t length) {
    ns_http_ws_send(conn, NS_HTTP_WS_OPCODE_BINARY, data, length);
}

void ns_http_ws_close_ex(ns_http_conn *conn, uint16_t code, const char *reason) {
    // A control frame carries at most 125 bytes, and a peer refuses a longer one.
    uint8_t payload[2 + 123];
    payload[0] = uint8_t(code >> 8);
    payload[1] = uint8_t(code);
    const size_t n = reason != nullptr ? std::min<size_t>(strlen(reason), 123) : 0;
    if (n > 0) memcpy(payload + 2, reason, n);
    ns_http_ws_send(conn, NS_HTTP_WS_OPCODE_CLOSE, payload, uint32_t(2 + n));
    if (conn->connection != nullptr) ns_close_softly(conn->connection);
}

void ns_http_ws_close(ns_http_conn *conn) {
    ns_http_ws_close_ex(conn, 0, nullptr);
}

ns_http_conn *ns_http_ws_connect(const char *url, int verify, uint16_t timeout,
                                 ns_http_handler handler, void *user) {
    std::string copy = url != nullptr ? url : "";
    uri_parts parts;
    if (url == nullptr || uri_parse(&parts, copy.data()) != 0 || parts.host == nullptr) {
        // Not connected: the error is the one the handler learns.
        ns_http_conn *hc =
            ns_http_detail::create_outgoing(nullptr, 0, 0, 0, timeout, 0, handler, user);
        ns_error(hc->connection, NS_HTTP_ERROR_URI);
        return hc;
    }
    const bool tls = parts.scheme != nullptr && strcasecmp(parts.scheme, "wss") == 0;
    const uint16_t port = parts.port != 0 ? uint16_t(parts.port) : tls ? 443 : 80;
    ns_http_conn *hc =
        ns_http_connect(parts.host, port, tls ? 1 : 0, verify, timeout, 1, handler, user);
    ns_http_detail::init_ws(hc, nullptr);
    hc->ws->url = str_dup(url);
    return hc;
}
