// JSON-RPC links: attaching to the BNRY and WebSocket transports, the translation of their
// events, connect and disconnect handling, the layer's poll handler, its start and end, and the log
// channels.
#include "ns_rpc.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "err.h"
#include "mem.h"
#include "ns_bnry.h"
#include "ns_http.h"
#include "ns_rpc_internal.h"
#include "str.h"

using namespace ns_rpc_detail;

uint8_t ns_rpc_param_log_api_connection_id = 1;
uint32_t ns_rpc_param_max_batch = 1000;
uint32_t ns_rpc_param_max_tokens = 1u << 20;
int ns_rpc_max_tokens_code = NS_RPC_ERROR_PARAMS;
uint32_t ns_rpc_param_turn_dispatch = 32;
uint32_t ns_rpc_param_turn_own = 16;
uint8_t ns_rpc_param_log_app_connection_id = 1;
void (*ns_rpc_on_log)(const char *text) = nullptr;
void (*ns_rpc_on_log_api)(ns_rpc_connection *rpc, const char *text) = nullptr;
void (*ns_rpc_on_log_app)(ns_rpc_connection *rpc, const char *text) = nullptr;

namespace ns_rpc_detail {
// Hooks of the upper layer (link down, link deleted, sweeps, free); every use in this file checks
// its hook for null first, so a hook left empty is skipped.
upper_layer upper = {};
bool inited = false;
// Set when links need the poll walk (ns_rpc_close sets it); poll_handler clears it before walking,
// so a set made during the walk brings another full walk at the next pass.
bool links_need_poll = false;
// Nonzero makes poll_handler walk the records even without links_need_poll, then visiting only
// those flagged NS_F_PINNED.
uint32_t pinned_links = 0;
}  // namespace ns_rpc_detail

namespace {

// Payloads of the listen calls, alive until ns_rpc_free (their addresses are user data below).
std::vector<payload *> payloads;

// The link whose messages are queued without a write until release_output.
ns_rpc_connection *held_output = nullptr;

// Names of the layer's result codes, registered once by ns_rpc_init so errstr can render 2450 to
// 2457 in log lines.
const err_name kNames[] = {
    {NS_RPC_ERROR_DISCONNECTED, "NS_RPC_ERROR_DISCONNECTED"},
    {NS_RPC_ERROR_TIMEOUT, "NS_RPC_ERROR_TIMEOUT"},
    {NS_RPC_ERROR_SUBSCRIPTION_EVENT, "NS_RPC_ERROR_SUBSCRIPTION_EVENT"},
    {NS_RPC_ERROR_PARSER, "NS_RPC_ERROR_PARSER"},
    {NS_RPC_ERROR_REQUEST, "NS_RPC_ERROR_REQUEST"},
    {NS_RPC_ERROR_METHOD, "NS_RPC_ERROR_METHOD"},
    {NS_RPC_ERROR_PARAMS, "NS_RPC_ERROR_PARAMS"},
    {NS_RPC_ERROR_INTERNAL, "NS_RPC_ERROR_INTERNAL"},
};

// Heap payload for a listener, whose records are accepted long after the listen call returns; the
// list keeps it so ns_rpc_free can delete it after the transports are freed.
payload *lasting_payload(ns_rpc_handler handler, void *user) {
    auto *p = new payload{handler, user, nullptr, nullptr};
    payloads.push_back(p);
    return p;
}

// Only ever sets the link flag, never clears it, so it relies on the zeroed record of create_link.
void copy_flag(ns_rpc_connection *rpc, const ns_connection *nc, uint32_t from, uint16_t to) {
    if (nc->flags & from) rpc->flags |= to;
}

ns_rpc_connection *create_link(ns_connection *nc, void *transport, uint16_t kind,
                               const payload *p) {
    // mem_calloc zeroes the record, so queue, counters and subscription fields start null or 0,
    // and a null payload leaves handler null, which makes emit do nothing for this link.
    auto *rpc =
        static_cast<ns_rpc_connection *>(mem_calloc("ns_rpc", 1, sizeof(ns_rpc_connection)));
    rpc->transport = transport;
    rpc->flags = kind;
    if (p != nullptr) {
        rpc->handler = p->handler;
        rpc->user = p->user;
    }
    rpc->id = nc->id;
    copy_flag(rpc, nc, NS_F_INCOMING, NS_RPC_F_INCOMING);
    copy_flag(rpc, nc, NS_F_OUTGOING, NS_RPC_F_OUTGOING);
    copy_flag(rpc, nc, NS_F_TCP, NS_RPC_F_TCP);
    copy_flag(rpc, nc, NS_F_UNIX, NS_RPC_F_UNIX);
    const bool incoming = rpc->flags & NS_RPC_F_INCOMING;
    // Used only by the log lines; kind is NS_RPC_F_WS or NS_RPC_F_BNRY as passed by the two
    // transport handlers.
    const char *name = kind == NS_RPC_F_WS ? "WS" : "BNRY";
    // The path is borrowed from the record's address, not copied, so it stays valid only as long
    // as that record.
    if ((rpc->flags & NS_RPC_F_UNIX) && nc->address != nullptr) {
        rpc->unix_path = static_cast<ns_unix_address *>(nc->address)->path;
        ns_rpc_log(rpc,
                   incoming ? "create incoming BNRY connection on %s"
                            : "create outgoing BNRY connection to %s",
                   rpc->unix_path);
    } else if ((rpc->flags & NS_RPC_F_TCP) && nc->address != nullptr) {
        const auto *a = static_cast<ns_tcp_address *>(nc->address);
        rpc->host = a->host;
        // An incoming link reports the listening port (local_port), an outgoing one the remote
        // port: a client that dialed host:8080 logs "to host:8080".
        if (incoming) {
            rpc->port = a->local_port;
            ns_rpc_log(rpc, "create incoming %s connection on localhost:%u", name, rpc->port);
        } else {
            rpc->port = a->port;
            ns_rpc_log(rpc, "create outgoing %s connection to %s:%u", name, rpc->host, rpc->port);
        }
    }
    // A record already connected when the link is made takes the flag and one connect here;
    // EV_CONNECTED and the message callbacks come only from connect_handling.
    if (nc->flags & NS_F_CONNECTED) {
        rpc->flags |= NS_RPC_F_CONNECTED;
        rpc->connects++;
    }
    // Emitted last, so the owner's handler sees id, flags, host and port already filled.
    emit(rpc, NS_RPC_EV_CREATED, nullptr);
    return rpc;
}

// Message callback of a BNRY record: -1 when the record carries no link, 0 after asking the
// network layer to hold reading while the owner holds the link, else what read_message returns.
int bnry_parser(ns_bnry_connection *bnry, uint8_t *payload_bytes, uint32_t length) {
    auto *rpc =
        bnry->attach == NS_BNRY_ATTACH_RPC ? static_cast<ns_rpc_connection *>(bnry->user) : nullptr;
    if (rpc == nullptr) return -1;
    // Offered again once the owner lets the link go on (ns_rpc_hold_link).
    if (rpc->flags & NS_RPC_F_HELD) {
        ns_hold_read(bnry->connection);
        return 0;
    }
    return read_message(rpc, reinterpret_cast<char *>(payload_bytes), length);
}

// The tag of an HTTP record that carries a link in its user slot.
constexpr uint32_t kHttpAttachRpc = 1;

// Null for a null record and for any HTTP record not tagged kHttpAttachRpc, so a user slot holding
// something else is never taken for a link.
ns_rpc_connection *ws_link(const ns_http_conn *hc) {
    return hc != nullptr && hc->attached == kHttpAttachRpc
               ? static_cast<ns_rpc_connection *>(hc->user)
               : nullptr;
}

// Message callback of a WebSocket record: -1 when the record carries no link, else the hold answer
// or read_message's result.
int32_t ws_parser(ns_http_conn *hc, uint8_t *data, uint32_t length) {
    ns_rpc_connection *rpc = ws_link(hc);
    if (rpc == nullptr) return -1;
    // While earlier requests of the link wait for their turns, its next messages wait unread in
    // the read buffer, which the WebSocket layer bounds: a client cannot pile up parsed calls.
    if (has_waiting(rpc) || (rpc->flags & NS_RPC_F_HELD)) return NS_HTTP_WS_HOLD;
    // The WebSocket layer hands the message NUL-terminated, so the reader may write past it.
    return read_message(rpc, reinterpret_cast<char *>(data), length);
}

// Runs at every connect, reconnects of client links included: flag, count and the transport's
// message callback are set before the owner hears EV_CONNECTED, and only after that event does
// send_held send what waited for the link.
void connect_handling(ns_rpc_connection *rpc) {
    rpc->flags |= NS_RPC_F_CONNECTED;
    rpc->connects++;
    // A WebSocket record whose ws state is still null gets no message callback here.
    if (rpc->flags & NS_RPC_F_BNRY)
        static_cast<ns_bnry_connection *>(rpc->transport)->parser = bnry_parser;
    else if (ws_state *ws = static_cast<ns_http_conn *>(rpc->transport)->ws; ws != nullptr)
        ws->message_handler = ws_parser;
    ns_rpc_log(rpc, "connected");
    emit(rpc, NS_RPC_EV_CONNECTED, nullptr);
    send_held(rpc);
}

// code must point to a valid code. A second disconnect, or one with no connect before it, returns
// at the guard, so EV_DISCONNECTED fires once per up period.
void disconnect_handling(ns_rpc_connection *rpc, uint16_t *code) {
    if (!(rpc->flags & NS_RPC_F_CONNECTED)) return;
    rpc->flags &= ~NS_RPC_F_CONNECTED;
    ns_rpc_log(rpc, "disconnected, error: %s", errstr(*code));
    emit(rpc, NS_RPC_EV_DISCONNECTED, code);
    // Received requests that a handler took stay: it may still be waiting for a sibling to
    // answer one. Those still waiting for their turn go: nobody would read the answers, and
    // while queued they would keep the record, with its read buffer, from being freed.
    forget_waiting(rpc);
    clean_queue(rpc, false);
    // The upper layer hears of the loss only after the owner's EV_DISCONNECTED ran and the queue
    // was handled.
    if (upper.link_down != nullptr) upper.link_down(rpc);
}

void delete_link(ns_rpc_connection *rpc, const char *name) {
    // A link freed while its output is held must leave held_output, or the next release_output
    // would reach through the freed record.
    if (held_output == rpc) held_output = nullptr;
    // The owner gets EV_DELETED while the record and its queue are still whole; upper.link_deleted
    // runs after the queue is gone, and free comes last.
    emit(rpc, NS_RPC_EV_DELETED, nullptr);
    ns_rpc_log(rpc, "delete %s connection", name);
    // Records are freed only with an empty queue, unless the network layer is being ended
    // under a link that still has requests: their callbacks must still run once.
    forget_waiting(rpc);
    drop_queue(rpc);
    if (upper.link_deleted != nullptr) upper.link_deleted(rpc);
    free(rpc);
}

// A transport's numbers for the events that both transports have.
struct link_events {
    // One transport's event numbers, so that on_link_event serves both transports with the same
    // code.
    int poll, connected, disconnected, error;
};
constexpr link_events kBnryEvents = {NS_BNRY_EV_POLL, NS_BNRY_EV_CONNECTED, NS_BNRY_EV_DISCONNECTED,
                                     NS_BNRY_EV_ERROR};
constexpr link_events kWsEvents = {NS_HTTP_EV_WS_POLL, NS_HTTP_EV_WS_CONNECTED,
                                   NS_HTTP_EV_WS_DISCONNECTED, NS_HTTP_EV_WS_ERROR};

// Handles one of those; false for any other event.
bool on_link_event(ns_rpc_connection *rpc, const link_events &n, int event, void *data) {
    if (event == n.poll) {
        emit(rpc, NS_RPC_EV_POLL, nullptr);
    } else if (event == n.connected) {
        connect_handling(rpc);
    } else if (event == n.disconnected) {
        disconnect_handling(rpc, static_cast<uint16_t *>(data));
    } else if (event == n.error) {
        // For the disconnect and error events data must point to a uint16_t code: it is read for
        // the log line before the owner sees it.
        ns_rpc_log(rpc, "ERROR: %s", errstr(*static_cast<uint16_t *>(data)));
        emit(rpc, NS_RPC_EV_ERROR, data);
    } else {
        return false;
    }
    return true;
}

// user is the payload of the listen or connect call at EV_CREATED and the link itself afterwards;
// the NS_BNRY_ATTACH_RPC tag lets bnry_link and link_of find the link through the user slot.
int bnry_handler(ns_bnry_connection *bnry, int event, void *data, void *user) {
    if (event == NS_BNRY_EV_CREATED) {
        ns_rpc_connection *rpc =
            create_link(bnry->connection, bnry, NS_RPC_F_BNRY, static_cast<payload *>(user));
        bnry->user = rpc;
        bnry->attach = NS_BNRY_ATTACH_RPC;
        return 0;
    }
    // Records not tagged as links, or whose link is already gone, get no further handling.
    if (bnry->attach != NS_BNRY_ATTACH_RPC || user == nullptr) return 0;
    auto *rpc = static_cast<ns_rpc_connection *>(user);
    // EV_DELETED is not one of the four shared events, so on_link_event returns false for it; the
    // slots are cleared before the link is freed so nothing later reads them.
    if (!on_link_event(rpc, kBnryEvents, event, data) && event == NS_BNRY_EV_DELETED) {
        bnry->user = nullptr;
        bnry->handler = nullptr;
        bnry->attach = 0;
        delete_link(rpc, "BNRY");
    }
    return 0;
}

// Two roles: on a record tagged kHttpAttachRpc, user is the link; on any other, user is the
// payload of ns_rpc_ws_listen or ns_rpc_ws_connect, and a link is made only for an upgrade the
// HTTP layer offers (NS_HTTP_F_OFFER).
int ws_handler(ns_http_conn *hc, int event, void *data, void *user) {
    if (hc->attached == kHttpAttachRpc) {
        auto *rpc = static_cast<ns_rpc_connection *>(user);
        if (rpc != nullptr && !on_link_event(rpc, kWsEvents, event, data) &&
            event == NS_HTTP_EV_WS_DELETED) {
            hc->user = nullptr;
            hc->handler = nullptr;
            hc->attached = 0;
            delete_link(rpc, "WS");
        }
        return 0;
    }
    auto *p = static_cast<payload *>(user);
    // A taken-over listener's own handler still sees everything of its connections until a
    // link rides on one, so it may answer requests or take an upgrade for itself.
    if (p != nullptr && p->chained_handler != nullptr && hc->connection != nullptr &&
        (hc->connection->flags & NS_F_INCOMING))
        p->chained_handler(hc, event, data, p->chained_user);
    // Once tagged here, the record's later events take the first branch, so the chained handler no
    // longer sees them.
    if (event == NS_HTTP_EV_WS_CREATED && (hc->flags & NS_HTTP_F_OFFER) &&
        hc->connection != nullptr) {
        ns_rpc_connection *rpc = create_link(hc->connection, hc, NS_RPC_F_WS, p);
        hc->user = rpc;
        hc->attached = kHttpAttachRpc;
    }
    return 0;
}

ns_rpc_connection *bnry_link(ns_bnry_connection *bnry) {
    return bnry != nullptr && bnry->attach == NS_BNRY_ATTACH_RPC
               ? static_cast<ns_rpc_connection *>(bnry->user)
               : nullptr;
}

// Each periodic pass: local sweep first, then the walk of records for time-outs, deferred closes
// and remote subscription sweeps, then fail_orphans.
void poll_handler() {
    if (upper.sweep_local != nullptr) upper.sweep_local();
    // One clock reading serves every link of this pass, so all requests are expired against the
    // same now.
    const int64_t now = ns_clock();
    // A link's queued requests keep its record pinned; anything else that needs the walk sets
    // the flag. Work that callbacks add during the walk sets it again for the next pass.
    const bool every_link = links_need_poll;
    links_need_poll = false;
    ns_connection *next;
    for (ns_connection *c = every_link || pinned_links != 0 ? ns_connections : nullptr;
         c != nullptr; c = next) {
        // next is read before the body, whose closes and callbacks run for c, so the walk goes on
        // without reading c again.
        next = c->next;
        if (!every_link && !(c->flags & NS_F_PINNED)) continue;
        ns_rpc_connection *rpc = link_of(c);
        if (rpc == nullptr) continue;
        expire_requests(rpc, now);
        // When both close flags are set the soft close is chosen and both bits are cleared, so the
        // close is asked only once.
        if (rpc->flags & NS_RPC_F_CLOSE_SOFT) {
            rpc->flags &= ~(NS_RPC_F_CLOSE_SOFT | NS_RPC_F_CLOSE);
            ns_close_softly(c);
        } else if (rpc->flags & NS_RPC_F_CLOSE) {
            rpc->flags &= ~NS_RPC_F_CLOSE;
            ns_close(c);
        }
        if (rpc->remote != nullptr && upper.sweep_remote != nullptr) upper.sweep_remote(rpc);
    }
    fail_orphans();
}

// Visits every record whose link direction matches; ns_rpc_free calls it for outgoing links first,
// then incoming ones.
void clean_links(bool outgoing) {
    ns_connection *next;
    for (ns_connection *c = ns_connections; c != nullptr; c = next) {
        next = c->next;
        ns_rpc_connection *rpc = link_of(c);
        if (rpc != nullptr && bool(rpc->flags & NS_RPC_F_OUTGOING) == outgoing)
            clean_queue(rpc, true);
    }
}

// "[%09u] " of id, or "[---------] " for -1, written without printf (a line is logged per
// call); the characters written, at most 13.
int id_tag(char *out, int64_t id) {
    char digits[10];
    int k = 0;
    if (id < 0) {
        while (k < 9) digits[k++] = '-';
    } else {
        // Digits go in reversed, are zero-padded to 9 and copied back in order: id 42 gives "24",
        // then "240000000", written "[000000042] " (12 characters); an id past 999999999 keeps all
        // ten digits, "[1234567890] " (13). The k == 0 test writes one '0' for id 0.
        for (auto v = uint32_t(id); v != 0 || k == 0; v /= 10) digits[k++] = char('0' + v % 10);
        while (k < 9) digits[k++] = '0';
    }
    int n = 0;
    out[n++] = '[';
    while (k > 0) out[n++] = digits[--k];
    out[n++] = ']';
    out[n++] = ' ';
    return n;
}

void vlog_with_id(void (*hook)(ns_rpc_connection *, const char *), uint8_t with_id,
                  ns_rpc_connection *rpc, const char *fmt, va_list ap) {
    // The 256-byte buffer cuts tag plus message at 255 characters.
    char line[256];
    int n = 0;
    // The tag is skipped for an empty format; a link-less line gets the dashes.
    if (with_id && fmt[0] != 0) n = rpc != nullptr ? id_tag(line, rpc->id) : id_tag(line, -1);
    // The API lines come as "%s": a copy, not a pass of vsnprintf.
    if (str_vformat_plain(line + n, sizeof line - size_t(n), fmt, ap) < 0)
        vsnprintf(line + n, sizeof line - size_t(n), fmt, ap);
    hook(rpc, line);
}

}  // namespace

namespace ns_rpc_detail {

ns_rpc_connection *link_of(ns_connection *conn) {
    // Protocol 1 records carry an ns_bnry_connection in their user slot and protocol 3 records an
    // ns_http_conn; each helper then checks the attachment tag, so any other record gives null.
    if (conn->proto == 1) return bnry_link(static_cast<ns_bnry_connection *>(conn->user));
    if (conn->proto == 3) return ws_link(static_cast<ns_http_conn *>(conn->user));
    return nullptr;
}

void transport_send(ns_rpc_connection *rpc, const char *text, uint32_t len) {
    // While this link's output is held, messages are pushed onto the transport without a write,
    // and release_output's flush sends them together.
    const bool held = rpc == held_output;
    if (rpc->flags & NS_RPC_F_BNRY) {
        auto *bnry = static_cast<ns_bnry_connection *>(rpc->transport);
        if (held)
            ns_bnry_push(bnry, text, len);
        else
            ns_bnry_send(bnry, text, len);
    } else if ((rpc->flags & NS_RPC_F_WS) && len != 0) {
        auto *hc = static_cast<ns_http_conn *>(rpc->transport);
        if (held)
            ns_http_ws_push(hc, NS_HTTP_WS_OPCODE_TEXT, text, len);
        else
            ns_http_ws_send_text(hc, text, len);
    }
}

void hold_output(ns_rpc_connection *rpc) {
    // Only one link is held at a time: the previous one is flushed first.
    release_output();
    held_output = rpc;
}

void release_output() {
    ns_rpc_connection *rpc = held_output;
    held_output = nullptr;
    // With nothing held, ns_rpc_get_nc(nullptr) gives null and nothing is flushed.
    if (ns_connection *nc = ns_rpc_get_nc(rpc); nc != nullptr) ns_flush(nc);
}

void emit(ns_rpc_connection *rpc, int event, void *data) {
    // A link made without a handler drops every event.
    if (rpc->handler != nullptr) rpc->handler(rpc, event, data, rpc->user);
}

}  // namespace ns_rpc_detail

// ---- Life of the layer ----

void ns_rpc_init() {
    // Later calls return here. Error names are registered before anything can log them, and the
    // poll and turn handlers are added only after both transports are started.
    if (inited) return;
    inited = true;
    err_register(kNames, sizeof kNames / sizeof kNames[0], "backend/_libs/ns_rpc",
                 "ns_rpc_init_errors");
    scratch_init();
    attach_upper();
    ns_bnry_init();
    ns_http_init();
    ns_listen_poll(poll_handler);
    ns_listen_turn(dispatch_waiting);
}

void ns_rpc_free() {
    if (!inited) return;
    // Cleared first, so a second call returns at the guard.
    inited = false;
    forget_waiting(nullptr);
    // Outgoing links first, so failures their callbacks relay can still reach requests of incoming
    // links, which are cleaned next.
    clean_links(true);
    clean_links(false);
    fail_orphans();
    ns_bnry_free();
    ns_http_free();
    // Payloads go only after both transports are freed, since the listeners' handlers still
    // receive them as user during those frees.
    for (payload *p : payloads) delete p;
    payloads.clear();
    payloads.shrink_to_fit();
    if (upper.free != nullptr) upper.free();
    scratch_free();
}

// ---- Links ----

ns_rpc_connection *ns_rpc_bnry_tcp_connect(const char *host, uint16_t port, int ssl, int verify,
                                           uint16_t timeout, ns_rpc_handler handler, void *user) {
    // A stack payload suffices: EV_CREATED copies handler and user into the link inside the
    // connect call, and from then on the record's user slot holds the link.
    payload p{handler, user, nullptr, nullptr};
    return bnry_link(ns_bnry_tcp_connect(host, port, ssl, verify, timeout, 1, bnry_handler, &p));
}

ns_rpc_connection *ns_rpc_bnry_unix_connect(const char *path, uint16_t timeout,
                                            ns_rpc_handler handler, void *user) {
    payload p{handler, user, nullptr, nullptr};
    return bnry_link(ns_bnry_unix_connect(path, timeout, 1, bnry_handler, &p));
}

ns_rpc_connection *ns_rpc_ws_connect(const char *url, int verify, uint16_t timeout,
                                     ns_rpc_handler handler, void *user) {
    payload p{handler, user, nullptr, nullptr};
    ns_http_conn *hc = ns_http_ws_connect(url, verify, timeout, ws_handler, &p);
    ns_rpc_connection *rpc = ws_link(hc);
    // Such a record would still hold the address of the stack payload p; clearing handler and user
    // keeps its later events from reading it.
    if (hc != nullptr && rpc == nullptr) {
        // No link was made (a URL that cannot be read): the payload dies with this call.
        hc->handler = nullptr;
        hc->user = nullptr;
    }
    return rpc;
}

void ns_rpc_ws_listen(uint16_t port, int ssl, ns_rpc_handler handler, void *user) {
    ns_rpc_log(nullptr, "listen WS port %u, ssl: %s", port, (ssl & 1) ? "enabled" : "disabled");
    payload *p = lasting_payload(handler, user);
    // Looks for a TCP listener already on the port; its handler and user become the payload's
    // chained pair and ws_handler takes their place, so one port serves both.
    for (ns_connection *c = ns_connections; c != nullptr; c = c->next) {
        if ((c->flags & (NS_F_LISTENER | NS_F_TCP)) != (NS_F_LISTENER | NS_F_TCP) ||
            c->address == nullptr || c->user == nullptr ||
            static_cast<ns_tcp_address *>(c->address)->local_port != port)
            continue;
        auto *pair = static_cast<ns_http_listener *>(c->user);
        p->chained_handler = pair->handler;
        p->chained_user = pair->user;
        pair->handler = ws_handler;
        pair->user = p;
        return;
    }
    // No listener on the port: the HTTP layer makes one with ws_handler.
    ns_http_listen(port, ssl, ws_handler, p);
}

ns_connection *ns_rpc_bnry_tcp_listen(uint16_t port, int ssl, ns_rpc_handler handler, void *user) {
    ns_rpc_log(nullptr, "listen BNRY TCP port %u, ssl: %s", port,
               (ssl & 1) ? "enabled" : "disabled");
    return ns_bnry_tcp_listen(port, ssl, bnry_handler, lasting_payload(handler, user));
}

ns_connection *ns_rpc_bnry_unix_listen(const char *path, ns_rpc_handler handler, void *user) {
    ns_rpc_log(nullptr, "listen BNRY UNIX %s", path != nullptr ? path : "unix.socket");
    return ns_bnry_unix_listen(path, bnry_handler, lasting_payload(handler, user));
}

void ns_rpc_set_max_message(ns_rpc_connection *rpc, uint32_t bytes) {
    // Only WebSocket links with a transport take the bound; every other link, and a null one, is
    // left as it is.
    if (rpc == nullptr || !(rpc->flags & NS_RPC_F_WS) || rpc->transport == nullptr) return;
    if (ws_state *ws = static_cast<ns_http_conn *>(rpc->transport)->ws; ws != nullptr)
        ws->max_message = bytes;
}

void ns_rpc_close(ns_rpc_connection *rpc) {
    ns_rpc_log(rpc, "close");
    // Only marked here: the next poll closes it, and links_need_poll makes that poll walk every
    // record.
    rpc->flags |= NS_RPC_F_CLOSE;
    links_need_poll = true;
}

void ns_rpc_close_softly(ns_rpc_connection *rpc) {
    ns_rpc_log(rpc, "close softly");
    if (ns_connection *nc = ns_rpc_get_nc(rpc); nc != nullptr) ns_close_softly(nc);
}

void ns_rpc_disconnect(ns_rpc_connection *rpc) {
    ns_rpc_log(rpc, "disconnect");
    if (ns_connection *nc = ns_rpc_get_nc(rpc); nc != nullptr) ns_disconnect(nc);
}

void ns_rpc_swap_client_to_server(ns_rpc_connection *rpc, uint16_t timeout) {
    // The queue is handled before the direction flips, so requests of the old direction do not
    // stay behind.
    clean_queue(rpc, true);
    // The cast is needed because ~ and | promote to int: an incoming link (0x2) becomes outgoing
    // (0x4), its other bits kept.
    rpc->flags = uint16_t((rpc->flags | NS_RPC_F_OUTGOING) & ~NS_RPC_F_INCOMING);
    ns_connection *nc = ns_rpc_get_nc(rpc);
    // A record that already has a time-out keeps it; the argument applies only to one without.
    if (nc != nullptr && nc->timeout == 0) {
        nc->timeout = timeout;
        ns_wake(nc);  // a quiet record's watch starts with the time-out
    }
}

void ns_rpc_swap_server_to_client(ns_rpc_connection *rpc) {
    clean_queue(rpc, true);
    rpc->flags = uint16_t((rpc->flags | NS_RPC_F_INCOMING) & ~NS_RPC_F_OUTGOING);
}

// ---- Lookups ----

ns_connection *ns_rpc_get_nc(ns_rpc_connection *rpc) {
    if (rpc == nullptr || rpc->transport == nullptr) return nullptr;
    // WebSocket links reach the record through the HTTP record, every other link through the BNRY
    // record.
    if (rpc->flags & NS_RPC_F_WS) return static_cast<ns_http_conn *>(rpc->transport)->connection;
    return static_cast<ns_bnry_connection *>(rpc->transport)->connection;
}

ns_rpc_connection *ns_rpc_get_link(ns_connection *nc) {
    return nc != nullptr ? link_of(nc) : nullptr;
}

void ns_rpc_hold_link(ns_rpc_connection *rpc, int hold) {
    if (rpc != nullptr) hold_link(rpc, hold != 0);
}

int ns_rpc_spend_dispatch() {
    return spend_dispatch();
}

ns_rpc_req *ns_rpc_get_received(uint64_t uid) {
    return find_received(uid);
}

// A linear walk over every record of the network layer, matching the ids copied at creation; the
// first match is returned.
ns_rpc_connection *ns_rpc_get_connection(uint32_t id) {
    for (ns_connection *c = ns_connections; c != nullptr; c = c->next) {
        ns_rpc_connection *rpc = link_of(c);
        if (rpc != nullptr && rpc->id == id) return rpc;
    }
    return nullptr;
}

namespace {

// The upgrade request of an incoming WebSocket link, which lives as long as the link.
http_request *upgrade_request(const ns_rpc_connection *rpc) {
    // Only an incoming WebSocket link has an upgrade request; outgoing and BNRY links give null.
    constexpr uint16_t kBoth = NS_RPC_F_INCOMING | NS_RPC_F_WS;
    if (rpc == nullptr || (rpc->flags & kBoth) != kBoth || rpc->transport == nullptr)
        return nullptr;
    return static_cast<ns_http_conn *>(rpc->transport)->request;
}

}  // namespace

char *ns_rpc_get_cookie(ns_rpc_connection *rpc, const char *name) {
    http_request *r = upgrade_request(rpc);
    return r != nullptr && name != nullptr ? ns_http_get_request_cooikie(r, name) : nullptr;
}

const char *ns_rpc_get_header(ns_rpc_connection *rpc, const char *name) {
    http_request *r = upgrade_request(rpc);
    return r != nullptr && name != nullptr ? ns_http_get_header_str(&r->headers, name) : nullptr;
}

const char *ns_rpc_get_remote_ip(ns_rpc_connection *rpc) {
    ns_connection *nc = ns_rpc_get_nc(rpc);
    // Unix links give null, as does a link without a record.
    return nc != nullptr && (nc->flags & NS_F_TCP) ? ns_ip(nc) : nullptr;
}

// ---- Log channels ----

void ns_rpc_log(ns_rpc_connection *rpc, const char *fmt, ...) {
    // Returns before reading the arguments when no hook is set; ns_vlog gets the link's record, or
    // null for a null link.
    if (ns_rpc_on_log == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    ns_vlog(ns_rpc_on_log, ns_rpc_get_nc(rpc), fmt, ap);
    va_end(ap);
}

void ns_rpc_log_api(ns_rpc_connection *rpc, const char *fmt, ...) {
    if (ns_rpc_on_log_api == nullptr || fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    // The connection-id setting decides whether the line starts with the id tag.
    vlog_with_id(ns_rpc_on_log_api, ns_rpc_param_log_api_connection_id, rpc, fmt, ap);
    va_end(ap);
}

void ns_rpc_log_app(ns_rpc_connection *rpc, const char *fmt, ...) {
    if (ns_rpc_on_log_app == nullptr || fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    vlog_with_id(ns_rpc_on_log_app, ns_rpc_param_log_app_connection_id, rpc, fmt, ap);
    va_end(ap);
}
