// Header-only, shared by the WebSocket split harness and the WebSocket fuzz target: the waiting
// turns of a message handler as the JSON-RPC layer makes them for a link whose requests wait
// (the message stays whole in the read buffer and is parsed again once the turns are over), and
// the check that the parser's state lies within the bytes its record holds.
#pragma once

#include <cstdint>

#include "ns.h"
#include "ns_http.h"

namespace test {

struct WsHold {
    int turns = 0;     // turns each message waits before it is taken
    int held_for = 0;  // turns the held message has waited so far
    bool held = false;
};

// For a message handler: true when the message waits (the handler answers NS_HTTP_WS_HOLD),
// false when it is taken now.
inline bool ws_hold_message(WsHold *h) {
    if (h->held_for < h->turns) {
        h->held = true;
        return true;
    }
    h->held = false;
    h->held_for = 0;
    return false;
}

// For a turn handler: one more turn for a held message of hc. Once its turns are over the record
// is parsed again and, with nothing held any more, its socket read on, as the JSON-RPC layer does
// when the link's waiting requests are done. Returns whether a message still waits.
inline bool ws_hold_turn(WsHold *h, ns_http_conn *hc) {
    if (!h->held || hc == nullptr || hc->connection == nullptr) return false;
    if (++h->held_for < h->turns) return true;
    ns_connection *nc = hc->connection;
    if (!(nc->flags & NS_F_CLOSED) && nc->rbuf.pos < nc->rbuf.length)
        if (const int rc = ns_parse(nc); rc != 0) ns_error(nc, uint16_t(rc));
    if (!h->held && !(nc->flags & NS_F_CLOSED) && nc->pending_error == 0) ns_resume_read(nc);
    return h->held;
}

// How the parser's state of an upgraded connection runs past the bytes its record holds (the
// first frame's header, the payload gathered so far and the header of a frame under way must
// all lie within them), or null when it does not.
inline const char *ws_state_fault(const ns_http_conn *hc) {
    if (hc == nullptr || hc->ws == nullptr || hc->connection == nullptr) return nullptr;
    const ns_connection *c = hc->connection;
    const ws_state *ws = hc->ws;
    if (c->flags & NS_F_CLOSED) return nullptr;
    if (c->rbuf.pos > c->rbuf.length) return "the read position is past the length";
    uint64_t need = uint64_t(ws->first_header_len) + ws->length;
    if (ws->header_parsed && !ws->message_complete) need += ws->header_len;
    if (need > c->rbuf.length - c->rbuf.pos) return "the parser's state runs past its bytes";
    if (ws->first_header_len == 0 && (ws->length != 0 || ws->message_complete))
        return "a payload without a first frame";
    return nullptr;
}

}  // namespace test
