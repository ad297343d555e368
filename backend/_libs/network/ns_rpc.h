// ns_rpc_: JSON-RPC 2.0 between a service process, its browsers and its sibling services. Rides on
// two transports, BNRY frames (ns_bnry.h) and WebSocket text messages, and keeps one
// ns_rpc_connection ("link") per transport record, in that record's user slot. Ids are texts and
// are always written back as JSON strings; a message received on an incoming link that is not
// exactly one JSON text (RFC 8259, blanks around it allowed), or that holds an object with a key
// written twice (a lookup would take the first, a browser the last), is a protocol error of its
// transport, and nothing of it runs, while links the process opened take what the tokenizer
// takes; a batch is read element by element; every request of
// either direction waits in its link's queue until it is answered, and the callback of an own
// request runs exactly once: with the answer, 2451 after the link's time-out, or 2450 when the
// link is or goes down. Owns the links, their queues and its scratch writers; the sockets stay
// the network layer's. The method registry and subscriptions build on this module.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "json.h"
#include "jstr.h"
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
    NS_RPC_EV_POLL = 1,                   // the transport's poll event; null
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
// answered in the event or later, from any callback, for as long as it is queued. A request left
// unanswered by its dispatch, or waiting for its turn, is copied out of the receive buffer, and
// the rest of a batch that waits keeps its parse: each copy counts in the memory of the link's
// record (ns_try_hold_memory) until it goes. One that would take the record past a bound of
// memory is not kept: the request is answered NS_ERROR_OVERFLOW at once (every request of a
// batch's rest), with the refusal's line (ns_on_log_end), and the link stays.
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
    NS_RPC_F_HELD = 0x400,  // its owner holds it (ns_rpc_hold_link): nothing read or dispatched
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
    // Private: the loop turn that turn_dispatched counts the dispatches of, and the own
    // requests among queue_len.
    uint64_t turn;
    uint32_t turn_dispatched;
    uint64_t waited;  // the last loop turn in which requests of the link were left waiting
    uint32_t own_queued;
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
    uint64_t queued;        // ns_turn_clock ms when it entered the queue
    uint64_t uid;           // received: unique in the process (1, 2, ...)
    ns_rpc_response_cb cb;  // own: receives the answer; may be null
    void *user;             // passed to cb
    uint8_t flags;          // NS_RPC_REQ_F_*; 0x80 is private
    json_token *answer;     // received, answered by a relay: the sibling's parsed answer
    char *log_request;      // own: API-log selection of the request line
    char *log_response;     // own: API-log selection of the answer line
    ns_rpc_req *next, *prev;
    // Private: received, the bytes its link's record counts for what is kept of it while it
    // waits (its copy, the request it was forwarded as).
    uint64_t held;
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
    uint64_t time;       // ns_turn_clock ms when made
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
// 1000: most elements a received batch may hold. A larger one is refused whole, before any
// element is looked at, with one answer: id "" and the error NS_RPC_ERROR_REQUEST. 0 = no bound.
extern uint32_t ns_rpc_param_max_batch;
// 1048576: most tokens (each value and each key, containers included) a message received on an
// incoming link may hold. They are counted while its grammar is checked, before any is made: a
// message past the bound that is JSON (one that is not ends its link, whatever its size) is
// refused whole, no token of it made and nothing of it run, and the link stays: the error
// ns_rpc_max_tokens_code under the message's own id (id "" when it has none), or for a batch
// under the id of each element that has one (a batch naming more ids than ns_rpc_param_max_batch
// is answered as a batch past that bound). Links the process opened are not bounded. 0 = no
// bound.
extern uint32_t ns_rpc_param_max_tokens;
// The code of that answer: NS_RPC_ERROR_PARAMS until the owner of the methods sets its own.
extern int ns_rpc_max_tokens_code;
// 32: most received requests dispatched to the method registry in one turn of the loop, all
// links together, except that every link with requests has its first ns_rpc_param_turn_own of
// the turn dispatched in any case. The links with more share what is left, round in turn, so that
// however many flood at once the turn stays short and every other link gets its turn; their
// further requests wait, in the order they came, for later turns, which do not wait for events
// while any do; the rest of a batch waits as it was parsed, and each of its elements is read (its
// record made, event 5 sent) in the turn that dispatches it. Meanwhile a WebSocket link's next
// messages stay unread in its read buffer, within the WebSocket layer's bounds, and each share's
// answers go out in one write. 0 = no bound.
extern uint32_t ns_rpc_param_turn_dispatch;
// 16: received requests of one link dispatched in a turn whatever the rest of the turn took, so
// that a client with a few calls in flight never waits a turn for them; a link that had requests
// left waiting in this turn or the one before has only its first (at least 1).
extern uint32_t ns_rpc_param_turn_own;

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

// WebSocket transport: links ride on the HTTP layer's WebSocket records (an ns_http_conn whose
// attachment tag is 1 carries the link in its user slot), one per upgrade that the HTTP layer
// still offers. ns_rpc_ws_connect returns null for a URL that cannot be read. ns_rpc_ws_listen
// takes over an HTTP listener already on the port, whose handler keeps seeing its connections
// until a link rides on one; else it makes the listener.
struct ns_http_conn;
ns_rpc_connection *ns_rpc_ws_connect(const char *url, int verify, uint16_t timeout,
                                     ns_rpc_handler handler, void *user);
void ns_rpc_ws_listen(uint16_t port, int ssl, ns_rpc_handler handler, void *user);
// For an incoming WebSocket link: the URL-decoded cookie (new text, caller frees) and the
// header (the request's own text) of the upgrade request; null for every other link.
char *ns_rpc_get_cookie(ns_rpc_connection *rpc, const char *name);
const char *ns_rpc_get_header(ns_rpc_connection *rpc, const char *name);

// Largest message the link takes from its peer (ws_state.max_message: 0 = the WebSocket layer's
// bound, which a larger value cannot pass); a message past it closes the link with 1009 before
// its bytes are kept. WebSocket links only: a BNRY link keeps its transport's bound. The owner
// may change it at any time; it holds from the next frame on.
void ns_rpc_set_max_message(ns_rpc_connection *rpc, uint32_t bytes);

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

// Holds an incoming link (hold 1) or lets it go on (0), for an owner whose work for the link's
// requests is piling up: while held, none of its received requests is dispatched (they wait for
// their turns in the order they came) and its transport is not read, the messages already read
// staying unparsed, so that the peer is held back by its own socket, as the network layer holds
// a link whose unsent output passes its bound. Letting go parses what it holds and reads on,
// unless one of the other holds keeps it back. Nothing for a null link.
void ns_rpc_hold_link(ns_rpc_connection *rpc, int hold);
// Counts a dispatch against this turn's ns_rpc_param_turn_dispatch for a received request that
// its owner runs again outside the queue (a handler's request that waited for something): 1
// while the allowance lasts (or has no bound), else 0 and nothing is counted.
int ns_rpc_spend_dispatch();

// ---- Lookups ----
// The received request of that uid while it is queued on any link, else null (answered or
// dropped); a lookup, not a walk of the queue.
ns_rpc_req *ns_rpc_get_received(uint64_t uid);
// The record under a link; null for a null link.
ns_connection *ns_rpc_get_nc(ns_rpc_connection *rpc);
// The link a record carries, or null.
ns_rpc_connection *ns_rpc_get_link(ns_connection *nc);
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
// meantime; the relay then answers nothing. The request's text, kept until the peer answers,
// counts in the memory of req's link while req is queued; when it would take that link past a
// bound, req is answered NS_ERROR_OVERFLOW at once and nothing is sent.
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
// The same for a result that the caller's writer wrote whole: an object, or an array of that
// many elements at its top level. The API line then shows it as "{<len>B}" or "[<elements>]"
// without reading the text again (an object's own member "result" is not looked for). A text
// whose brackets are not those of its form is sent as by ns_rpc_response_raw_result.
void ns_rpc_response_raw_object(ns_rpc_req *req, const char *json, int64_t len);
void ns_rpc_response_raw_array(ns_rpc_req *req, const char *json, int64_t len, int32_t elements);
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

// ==== The API: registry, dispatch, answers and the API log ====
// A process declares its methods and events once at start; they are listed by the built-in
// method "api" in registration order and never change afterwards. Received requests on incoming
// links are dispatched to their method's handler; every answer goes through the answer family
// below, which sends it at most once. The API log writes one line per API request, answer and
// subscription message with the values each method or event declares; it never writes a
// secret: a string of 64 hexadecimal digits (a session token) shows as its first 6 characters,
// "..." and its last 6, and the value of a key named like a password (holding "passw" or "pwd",
// or ending in "pass") as "***".

// Runs for a received request of its method, at most once and only while the request is
// queued; answers through the calls below, at once or later from any callback.
typedef void (*api_method_handler)(ns_rpc_req *req);
// Callbacks of a registered event; the subscription's options are valid during the call.
typedef void (*api_subscription_cb)(ns_rpc_subscription *sub);

// One registered method. Read-only for callers.
struct api_request_def {
    const char *name;  // borrowed: the registering caller's text, alive as long as the registry
    char *upper;       // upper-case copy, for log lines
    api_method_handler handler;              // null: requests are kept unanswered
    void (*on_response)(ns_rpc_resp *resp);  // after the answer's log line, before it is sent
    char **params;  // parameter names: the "api" listing and the request line's selection
    int32_t params_count;
    char **results;  // result names: the answer line's selection
    int32_t results_count;
};

// One registered subscription event. Read-only for callers.
struct api_subscription_def {
    const char *event;  // borrowed, as api_request_def.name
    char *upper;
    api_subscription_cb on_subscribe;    // a peer subscribed (again), with its options
    api_subscription_cb on_unsubscribe;  // a subscription is being unsubscribed
    char **data;                         // data keys: the selection of its notification lines
    int32_t data_count;
};

// The registries, in registration order (the first entry of a name serves), and the event
// names joined by "," (null before the first event). Emptied by ns_rpc_free.
extern api_request_def *api_request_array;
extern int32_t api_request_count;
extern api_subscription_def *api_subscription_array;
extern int32_t api_subscription_count;
extern char *api_subscription_events;

// Runs for every received request of a registered method, after its log line and before its
// handler; may answer the request itself (the handler then does not run).
extern void (*ns_rpc_on_api_request)(ns_rpc_req *req);
// Runs for every answer to a registered method, after its log line, before the method's
// on_response and the sending. The answer is parsed only when the API log or the method's
// on_response reads it: a hook that reads result or error calls
// ns_rpc_parse_outgoing_response first (a second call does nothing).
extern void (*ns_rpc_on_api_response)(ns_rpc_resp *resp);

// Appends a method; params and results are comma-separated names (null: none; empty elements
// are kept). The first registration of any kind registers "api" first.
void ns_rpc_api_request(const char *name, api_method_handler handler,
                        void (*on_response)(ns_rpc_resp *resp), const char *params,
                        const char *results);
// Appends an event; data is a comma-separated list of data keys or null. The first event
// registers "subscribe" and "unsubscribe" first.
void ns_rpc_api_subscription(const char *event, api_subscription_cb on_subscribe,
                             api_subscription_cb on_unsubscribe, const char *data);
// The first entry of that name, or null (also for a null name).
api_request_def *ns_rpc_get_api_request(const char *name);
api_subscription_def *ns_rpc_get_api_subscription(const char *event);

// Dispatch of a received request: an unknown method is answered 2455 with the name as "data";
// else the request line, ns_rpc_on_api_request, then the handler while the request is queued.
void ns_rpc_process_api_request(ns_rpc_req *req);

// ---- Answers: each writes {"jsonrpc":"2.0","id":<req's id>,<member>} and sends it with
// ns_rpc_send_response; a null request, or one no longer queued, gets nothing. ----
void ns_rpc_response_true(ns_rpc_req *req);
void ns_rpc_response_false(ns_rpc_req *req);
void ns_rpc_response_null(ns_rpc_req *req);
void ns_rpc_response_bool(ns_rpc_req *req, int flag);
void ns_rpc_response_int(ns_rpc_req *req, int64_t value);
void ns_rpc_response_dbl(ns_rpc_req *req, double value);  // the jstr_dbl rule
// An escaped JSON string (null text: null); len <= 0: up to the NUL.
void ns_rpc_response_str(ns_rpc_req *req, const char *text, int64_t len);
void ns_rpc_response_base64(ns_rpc_req *req, const void *data, int64_t len);
// "error":{"code":code,"message":errstr(code)}.
void ns_rpc_response_err(ns_rpc_req *req, int code);
void ns_rpc_response_err_params(ns_rpc_req *req);  // 2456
void ns_rpc_response_err_method(ns_rpc_req *req);  // 2455
// Code 0: true; else as ns_rpc_response_err.
void ns_rpc_response(ns_rpc_req *req, int code);
// "error" with "code", "message" (null: errstr of the code) and, when data is given, "data": the
// text as an escaped string, or as ready JSON when data_is_json is not 0.
void ns_rpc_response_error(ns_rpc_req *req, int code, const char *message, const char *data,
                           uint8_t data_is_json);
// A token of a sibling's answer, re-serialised compactly, as "result" or "error".
void ns_rpc_response_back_result(ns_rpc_req *req, const json_token *result);
void ns_rpc_response_back_error(ns_rpc_req *req, const json_token *error);
// A sibling's answer: its error when it has one, else its result.
void ns_rpc_response_back(ns_rpc_req *req, const ns_rpc_resp *answer);
// Takes a received request out of its queue without any answer and frees it: for a request that
// a handler left waiting, whose link went down before its turn came, so that nothing goes to the
// dead link and the link's record can go. A null request, or one no longer queued, is left.
void ns_rpc_drop_request(ns_rpc_req *req);

// ---- API log of own requests and remote subscriptions ----
// Selections are comma-separated keys over the logged member: a name or a "/" path writes an
// array as "[<count>]", an object as "{<size>B}" (the key "error": its code and message), else
// its text; "$name" writes the value's text as the message holds it; "#name" its size as "<n>B".
// Each value follows ", <key>: ", the key as the selection gives it. A key naming the member
// itself ("params", "result", "data") and absent from it stands for the whole member. Session
// tokens are masked and the values of password-like keys written as "***" in every form.

// The one-shot selections of the next own request's line and its answer's line; a null
// argument still writes the line, without values.
void ns_rpc_api_log_next_request(const char *request, const char *response);
// The same for the "subscribe" of the next ns_rpc_subscribe, and the data selection of the
// notifications its remote subscription receives (null: no lines for them).
void ns_rpc_api_log_next_subscription(const char *request, const char *response, const char *data);
// The line of an own request and of an answer received for one; nothing for a null record.
void ns_rpc_api_log_outgoing_request(ns_rpc_req *req, const char *selection);
void ns_rpc_api_log_incoming_response(ns_rpc_resp *resp, const char *selection);

// ==== Subscriptions: local, remote and proxied ====
// A peer subscribes to registered events with the built-in "subscribe" and gets "subscription"
// notifications until it unsubscribes, the process closes the subscription or the link goes
// down (local subscriptions, one process-wide list). The process subscribes at its peers with
// ns_rpc_subscribe (remote subscriptions, one list per link), and can forward a local
// subscription to a sibling (proxied). Ending only marks a subscription; it is freed at the next
// poll pass (or at the end of a disconnect), so any callback may end any subscription.

enum : uint8_t {
    NS_RPC_SUB_F_UNSUBSCRIBING = 0x1,  // the unsubscribe steps are running
    NS_RPC_SUB_F_REMOTE = 0x2,
    NS_RPC_SUB_F_CLOSE_RECEIVED = 0x4,  // remote: the publisher closed it (or the link went)
    NS_RPC_SUB_F_ENDED = 0x8,           // waits for removal; skipped by searches and sends
};

// Receives a remote subscription's notifications: data set for a data message; for a close,
// NS_RPC_SUB_F_CLOSE_RECEIVED and _ENDED are set and error holds the code and message when
// there is one. The tokens are valid during the call only.
typedef void (*ns_rpc_subscription_cb)(ns_rpc_subscription *sub, void *user);

struct ns_rpc_subscription {
    // The owner's slots: the layer never touches them. Free what they hold before it ends.
    void *user;
    void *cb_user;  // remote: passed to cb
    // Read by callers, kept by the layer.
    ns_rpc_connection *rpc;  // local: the subscriber's link; remote: the publisher's
    char *event;
    char *id;                   // the subscriber's id; may be null
    char *name;                 // "<link id>:<event>:<id>", a null id written (null)
    json_token *options;        // the request's "options" while an event callback runs, else null
    json_token *data;           // remote: the notification's "data" during cb
    json_token *error;          // remote: the close's "error" during cb
    ns_rpc_subscription_cb cb;  // remote; may be null
    uint8_t flags;              // NS_RPC_SUB_F_*
    char *log_data;             // remote: data selection of the API log (null: no lines)
    ns_rpc_subscription *prev, *next;
    // Private: tells a remote subscription from a later one of the same event and id.
    uint64_t serial;
};

// Every local subscription of every link, newest first, ended ones included until removed.
extern ns_rpc_subscription *ns_rpc_subscriptions;
// Local subscription records that exist.
extern uint64_t ns_rpc_stat_subscriptions_count;

// The built-in handlers' work, choosing among the events of a comma-separated list (in its
// order) instead of the registered ones; a null list answers 2452.
void ns_rpc_process_subscribe_request(ns_rpc_req *req, const char *events);
void ns_rpc_process_unsubscribe_request(ns_rpc_req *req, const char *events);

// Writes the opening of a "subscription" notification to sub into w: the envelope up to and
// including the event and id, inside the still open "params" object. A caller that builds its
// own data member closes the two objects and sends w with ns_rpc_send_notify.
void ns_rpc_subscription_open_note(jstr *w, const ns_rpc_subscription *sub);
// Sends a data message (data: ready JSON or null for none; len <= 0: up to the NUL) to sub when
// it is live (and of event when one is given), or, without sub, to every live local
// subscription of event (of every event when event is null too).
void ns_rpc_subscription_data(ns_rpc_subscription *sub, const char *event, const char *data,
                              int32_t len);
// Ends sub, or every local subscription of event (all when null too). With a code other than 0
// and a connected link the subscriber gets a close message with the code and the message (null:
// errstr of the code). The event's on_unsubscribe does not run.
void ns_rpc_subscription_close(ns_rpc_subscription *sub, const char *event, int code,
                               const char *message);
// The live local subscription of that name; null when none.
ns_rpc_subscription *ns_rpc_get_subscription(const char *name);
// A new array (the caller frees it, never the subscriptions) of the live local subscriptions
// matching every filter given (link id 0, null event or null id: any), in list order; *count
// gets their number. The array is returned, and must be freed, even when count is 0.
ns_rpc_subscription **ns_rpc_get_subscriptions(uint32_t link_id, const char *event, const char *id,
                                               int *count);
// Live local subscriptions of event (all for null).
int ns_rpc_subscription_count(const char *event);

// Subscribes at the link's peer (finding or making the remote subscription of event and id) and
// routes its notifications and its close to cb. Options: ready JSON or null; len <= 0: up to the
// NUL. An error answer to the "subscribe" (2451 included) closes that subscription through cb,
// never a later one of the same event and id. The layer does not renew remote subscriptions
// after a reconnect: the owner subscribes again when it learns of the connect.
void ns_rpc_subscribe(ns_rpc_connection *rpc, const char *event, const char *id,
                      const char *options, int32_t len, ns_rpc_subscription_cb cb, void *user);
// Sends one "unsubscribe" per live remote subscription of the link matching event (any for null)
// and id (when given); without options each of them ends at once.
void ns_rpc_unsubscribe(ns_rpc_connection *rpc, const char *event, const char *id,
                        const char *options, int32_t len, ns_rpc_subscription_cb cb, void *user);
// Subscribes at a sibling for the local subscription local (the remote id is local's name): the
// sibling's data messages go on to local, its close (or the loss of its link) closes local with
// the same code and message.
void ns_rpc_subscribe_proxy(ns_rpc_connection *rpc, const char *event, const char *options,
                            int32_t len, ns_rpc_subscription *local);
void ns_rpc_unsubscribe_proxy(ns_rpc_connection *rpc, const char *event, const char *options,
                              int32_t len, ns_rpc_subscription *local);
// The API line of a received "subscription" message with the data selection; nothing without
// ns_rpc_on_log_api or for a null record.
void ns_rpc_api_log_incoming_subscription(ns_rpc_notify *notify, const char *event,
                                          const char *selection);
