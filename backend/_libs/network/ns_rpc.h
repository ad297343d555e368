// ns_rpc_: JSON-RPC 2.0 between a service process, its browsers and its sibling services. Rides on
// two transports, BNRY frames (ns_bnry.h) and WebSocket text messages, and keeps one
// ns_rpc_connection ("link") per transport record, in that record's user slot. Ids are texts and
// are always written back as JSON strings; a batch is read element by element; every request of
// either direction waits in its link's queue until it is answered, and the callback of an own
// request runs exactly once: with the answer, 2451 after the link's time-out, or 2450 when the
// link is or goes down. Owns the links, their queues and its scratch writers; the sockets stay
// the network layer's. The method registry and subscriptions build on this module.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "json.h"
#include "ns.h"

struct ns_rpc_connection;
struct ns_rpc_req;
struct ns_rpc_resp;
struct ns_rpc_notify;
struct ns_rpc_subscription;  // the subscriptions' record
struct ns_bnry_connection;

// ---- Result codes (registered by ns_rpc_init) ----
enum {
    NS_RPC_ERROR_DISCONNECTED = 2450,  // the link is or went down, or the layer ended
    NS_RPC_ERROR_TIMEOUT = 2451,       // no answer within the link's time-out
    NS_RPC_ERROR_SUBSCRIPTION_EVENT = 2452,
    NS_RPC_ERROR_PARSER = 2453,
    NS_RPC_ERROR_REQUEST = 2454,  // a request id that is already queued on the link
    NS_RPC_ERROR_METHOD = 2455,
    NS_RPC_ERROR_PARAMS = 2456,
    NS_RPC_ERROR_INTERNAL = 2457,
};

// ---- Events of ns_rpc_handler ----
enum ns_rpc_event {
    NS_RPC_EV_POLL = 1,                   // once per periodic pass and link; null
    NS_RPC_EV_CONNECTED = 2,              // the link came up; null
    NS_RPC_EV_DISCONNECTED = 3,           // the link went down (once per up period); uint16_t *
    NS_RPC_EV_ERROR = 4,                  // the transport reported an error; uint16_t *
    NS_RPC_EV_REQUEST_RECEIVED = 5,       // a request arrived and was queued; ns_rpc_req *
    NS_RPC_EV_RESPONSE_RECEIVED = 6,      // an answer to an own request; ns_rpc_resp *
    NS_RPC_EV_NOTIFICATION_RECEIVED = 7,  // ns_rpc_notify *
    NS_RPC_EV_REQUEST_SENT = 8,           // an own request is being sent; ns_rpc_req *
    NS_RPC_EV_RESPONSE_SENT = 9,          // an answer is being sent; ns_rpc_resp *
    NS_RPC_EV_NOTIFICATION_SENT = 10,     // ns_rpc_notify *
    NS_RPC_EV_CREATED = 11,               // the link record was made; null
    NS_RPC_EV_DELETED = 12,               // the link record is about to be freed; null
    NS_RPC_EV_SUBSCRIBED = 13,            // ns_rpc_subscription *
    NS_RPC_EV_UNSUBSCRIBED = 14,          // ns_rpc_subscription *
};

// Event callback of a link: fn(link, event, data, user); the result is not used. Runs on the
// loop thread. The link stays valid for the whole callback; a request handed in event 5 may be
// answered in the event or later, from any callback, for as long as it is queued.
typedef int (*ns_rpc_handler)(ns_rpc_connection *rpc, int event, void *data, void *user);
// Receives the answer to an own request: the answer's error token when set, else its result.
// Tokens and both records are valid during the call only. Runs exactly once per request.
typedef void (*ns_rpc_response_cb)(ns_rpc_req *req, ns_rpc_resp *resp, void *user);

// ---- Link flags (ns_rpc_connection.flags) ----
enum : uint16_t {
    NS_RPC_F_CONNECTED = 0x1,
    NS_RPC_F_INCOMING = 0x2,  // accepted from a listener
    NS_RPC_F_OUTGOING = 0x4,  // made by this process
    NS_RPC_F_WS = 0x8,        // carried by WebSocket text messages
    NS_RPC_F_BNRY = 0x10,     // carried by BNRY frames
    NS_RPC_F_TCP = 0x20,
    NS_RPC_F_UNIX = 0x40,
    NS_RPC_F_CLOSE = 0x80,        // close the socket at the layer's next poll
    NS_RPC_F_CLOSE_SOFT = 0x100,  // close it softly at the layer's next poll
    NS_RPC_F_HOLD = 0x200,        // requests made while down wait for the link to come up
};

// One link.
struct ns_rpc_connection {
    // Set by the owner.
    ns_rpc_handler handler;  // may be null
    void *user;              // passed back with every event
    uint16_t flags;          // the owner may set NS_RPC_F_HOLD; the rest is the layer's
    // Read by callers, kept by the layer.
    void *transport;     // the ns_bnry_connection or the WebSocket's HTTP record; the first field
                         // of either is its ns_connection
    uint32_t id;         // id of the ns_connection underneath, copied at creation
    uint16_t connects;   // times the link was seen connected
    uint32_t last_id;    // last id given to an own request ("1", "2", ... per link)
    ns_rpc_req *queue;   // requests of both directions, newest first
    uint32_t queue_len;  //
    const char *unix_path;        // unix links: the socket path (borrowed from the record)
    const char *host;             // TCP links: the remote host, or the peer's dotted address
    uint16_t port;                // TCP links: remote port (outgoing) or listening port (incoming)
    uint16_t subscriptions;       // local subscriptions of this link
    ns_rpc_subscription *remote;  // remote subscriptions, newest first
};

// ---- Requests (ns_rpc_req.flags) ----
enum : uint8_t {
    NS_RPC_REQ_F_RECEIVED = 0x1,
    NS_RPC_REQ_F_OWN = 0x2,
    NS_RPC_REQ_F_PARSED = 0x4,
    NS_RPC_REQ_F_OWNS = 0x8,       // owns text and its parse
    NS_RPC_REQ_F_SENT = 0x10,      // own request handed to the transport
    NS_RPC_REQ_F_DISPATCH = 0x20,  // to be dispatched to the method registry
    NS_RPC_REQ_F_HELD = 0x40,      // own request waiting for the link to come up
};

// One request in a link's queue, of either direction.
struct ns_rpc_req {
    ns_rpc_connection *rpc;  // null for a request made without a link
    char *text;              // own: private copy of the text sent (len bytes); received: the
                             // received text (in the receive buffer, later a private copy)
    uint32_t len;
    json_token *json;       // root of the parsed message; null until parsed
    char *id;               // the id, unescaped and NUL-terminated (own: a private copy)
    uint32_t id_len;        // its length: ids may hold any byte
    char *method;           // own: a private copy; received: into the parsed text
    json_token *params;     // null when absent or null
    uint64_t queued;        // ns_clock ms when it entered the queue
    uint64_t uid;           // received: unique in the process (1, 2, ...)
    ns_rpc_response_cb cb;  // own: receives the answer; may be null
    void *user;             // passed to cb
    uint8_t flags;          // NS_RPC_REQ_F_*; 0x80 is private
    json_token *answer;     // received, answered by a relay: the sibling's parsed answer
    char *log_request;      // own: API-log selection of the request line
    char *log_response;     // own: API-log selection of the answer line
    ns_rpc_req *next, *prev;
};

// ---- Answers and notifications while they are delivered or sent ----
enum : uint8_t {
    NS_RPC_RESP_F_RECEIVED = 0x1,
    NS_RPC_RESP_F_SENDING = 0x2,
    NS_RPC_RESP_F_PARSED = 0x4,
    NS_RPC_RESP_F_OWNS = 0x8,  // owns text and parse
    NS_RPC_RESP_F_API = 0x10,  // the answer to a received (API) request
};

struct ns_rpc_resp {
    ns_rpc_connection *rpc;
    ns_rpc_req *request;  // the request answered
    json_token *json;     // root of the parsed answer, when parsed
    const char *text;
    uint32_t len;
    const char *method;  // of the request answered
    json_token *error;   // the "error" member, or null
    json_token *result;  // the "result" member, or null
    uint64_t time;       // ns_clock ms when made
    uint8_t flags;
};

enum : uint8_t {
    NS_RPC_NOTIFY_F_SENDING = 0x2,
    NS_RPC_NOTIFY_F_PARSED = 0x4,  // received, or parsed by ns_rpc_parse_outgoing_notify
    NS_RPC_NOTIFY_F_OWNS = 0x8,
};

struct ns_rpc_notify {
    ns_rpc_connection *rpc;
    json_token *json;
    const char *text;
    uint32_t len;
    const char *method;
    json_token *params;
    uint8_t flags;
};

// ---- Settings ----
extern uint8_t ns_rpc_param_log_api_connection_id;  // 1: API lines start "[%09u] "
extern uint8_t ns_rpc_param_log_app_connection_id;  // 1: application lines start "[%09u] "

// ---- Hooks: each null until the owner sets it ----
// Transport lines, "[%09u] <tag>" + message, cut to 255 characters.
extern void (*ns_rpc_on_log)(const char *text);
// API lines and application lines, with the link (or null).
extern void (*ns_rpc_on_log_api)(ns_rpc_connection *rpc, const char *text);
extern void (*ns_rpc_on_log_app)(ns_rpc_connection *rpc, const char *text);

// ---- Life of the layer ----
// Once per process (later calls do nothing): registers 2450-2457 (a code registered under
// another name stops the process), prepares the scratch writers, starts the BNRY and network
// layers and adds the layer's poll handler to the periodic pass.
void ns_rpc_init();
// Fails every own request still waiting with 2450 (outgoing links first, so that a callback can
// still relay the failure to a request of an incoming link), drops the unanswered received
// requests, then frees the BNRY and network layers (every record is closed; the handlers see the
// disconnect and delete events) and the scratch state. Nothing before ns_rpc_init.
void ns_rpc_free();

// ---- Links ----
// Client links, connected and reconnected after every loss by the transport. The time-out (ms)
// is the record's: connect time-out, reconnect interval and the time-out of every request sent
// on the link. Return the new link (event 11 has run), or null when none could be made.
ns_rpc_connection *ns_rpc_bnry_tcp_connect(const char *host, uint16_t port, int ssl, int verify,
                                           uint16_t timeout, ns_rpc_handler handler, void *user);
ns_rpc_connection *ns_rpc_bnry_unix_connect(const char *path, uint16_t timeout,
                                            ns_rpc_handler handler, void *user);
// Listeners; every accepted link gets handler and user. Return the listening record.
ns_connection *ns_rpc_bnry_tcp_listen(uint16_t port, int ssl, ns_rpc_handler handler, void *user);
ns_connection *ns_rpc_bnry_unix_listen(const char *path, ns_rpc_handler handler, void *user);

// WebSocket transport. These ride on the HTTP layer's WebSocket records (an ns_http_conn whose
// attachment tag is 1 carries the link in its user slot) and are defined with it.
struct ns_http_conn;
ns_rpc_connection *ns_rpc_ws_connect(const char *url, int verify, uint16_t timeout,
                                     ns_rpc_handler handler, void *user);
void ns_rpc_ws_listen(uint16_t port, int ssl, ns_rpc_handler handler, void *user);
// For an incoming WebSocket link: the URL-decoded cookie (new text, caller frees) and the
// header (the request's own text) of the upgrade request; null for every other link.
char *ns_rpc_get_cookie(ns_rpc_connection *rpc, const char *name);
const char *ns_rpc_get_header(ns_rpc_connection *rpc, const char *name);

// Control of a link. ns_rpc_close: the layer's next poll closes the socket (ns_close).
// ns_rpc_close_softly: closes it now, once its pending output is sent. ns_rpc_disconnect: the
// network layer drops the socket at the end of the pass; a client link connects again later.
void ns_rpc_close(ns_rpc_connection *rpc);
void ns_rpc_close_softly(ns_rpc_connection *rpc);
void ns_rpc_disconnect(ns_rpc_connection *rpc);
// Fail (2450) or drop the whole queue as ns_rpc_free does, then turn the link's direction:
// client_to_server marks it outgoing (the process sends requests on a link a peer opened) and
// gives the record timeout when it has none; server_to_client marks it incoming.
void ns_rpc_swap_client_to_server(ns_rpc_connection *rpc, uint16_t timeout);
void ns_rpc_swap_server_to_client(ns_rpc_connection *rpc);

// ---- Lookups ----
// The record under a link; null for a null link.
ns_connection *ns_rpc_get_nc(ns_rpc_connection *rpc);
// The link whose id matches, among the records that carry one; null when none.
ns_rpc_connection *ns_rpc_get_connection(uint32_t id);
// The peer's dotted address of a TCP link (ns_temp_buf, valid until the next such call); null
// for a unix link.
const char *ns_rpc_get_remote_ip(ns_rpc_connection *rpc);

// ---- Own requests ----
// Writes {"jsonrpc":"2.0","id":<next id>,"method":..,"params":..} ("params" only for a
// non-empty text, inserted as it is; params_len 0 = up to the NUL) and sends it with
// ns_rpc_send_request. A null link: cb gets 2450 at the next periodic pass.
void ns_rpc_request(ns_rpc_connection *rpc, const char *method, const char *params,
                    int64_t params_len, ns_rpc_response_cb cb, void *user);
// Queues and sends a ready request text (len <= 0: up to the NUL) whose "id" and "method" are
// JSON strings written as '"id":"' and '"method":"' within its first 256 bytes. On a link that
// is down the request waits when the link holds requests (NS_RPC_F_HOLD), else it fails with
// 2450 at the next pass. A text without a scannable id or method is not sent and cb never runs.
void ns_rpc_send_request(ns_rpc_connection *rpc, const char *text, int64_t len,
                         ns_rpc_response_cb cb, void *user);
// Sends method with params to the link's peer and answers the received request req with the
// peer's result or error (or 2450, 2451) when it comes. req may be answered or dropped in the
// meantime; the relay then answers nothing.
void ns_rpc_request_back(ns_rpc_connection *rpc, const char *method, const char *params,
                         int64_t params_len, ns_rpc_req *req);
// The same with req's own params (re-serialised; none when it had none).
void ns_rpc_request_proxy(ns_rpc_connection *rpc, const char *method, ns_rpc_req *req);
// Raises the link's last_id and returns its decimal text in jstr_itoa's buffer (valid until the
// next number conversion). A null link counts on a counter of its own.
const char *ns_rpc_rid(ns_rpc_connection *rpc);

// ---- Answers and notifications ----
// Sends a ready answer text (len <= 0: up to the NUL) for the received request whose id it
// carries, and takes that request out of the queue. An answer whose request is not queued (a
// second answer, an unknown id) is dropped.
void ns_rpc_send_response(ns_rpc_connection *rpc, const char *text, int64_t len);
// Answers req with "result" (or "error") = the JSON text as it is; a null text writes null, an
// empty one leaves the member out. len <= 0: up to the NUL.
void ns_rpc_response_raw_result(ns_rpc_req *req, const char *json, int64_t len);
void ns_rpc_response_raw_error(ns_rpc_req *req, const char *json, int64_t len);
// Sends a ready notification text.
void ns_rpc_send_notify(ns_rpc_connection *rpc, const char *text, int64_t len);
// Writes {"jsonrpc":"2.0","method":..,"params":..} ("params":null without a text) and sends it.
void ns_rpc_notify_raw(ns_rpc_connection *rpc, const char *method, const char *params,
                       int64_t params_len);

// ---- Reading own messages back (each parses once; a second call does nothing) ----
// Parses a private copy of an own request's text (the stored text still goes out unchanged) and
// sets json and params.
void ns_rpc_parse_outgoing_request(ns_rpc_req *req);
// Parses a private copy of an answer or notification being sent, which the record then owns, and
// sets json and result/error (params).
void ns_rpc_parse_outgoing_response(ns_rpc_resp *resp);
void ns_rpc_parse_outgoing_notify(ns_rpc_notify *notify);

// ---- Log channels ----
void ns_rpc_log(ns_rpc_connection *rpc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ns_rpc_log_api(ns_rpc_connection *rpc, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void ns_rpc_log_app(ns_rpc_connection *rpc, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
