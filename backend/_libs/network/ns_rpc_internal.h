// Shared by the ns_rpc module's own files only: the links and transports (ns_rpc.cpp), the
// messages and request queue (ns_rpc_msg.cpp), and the seams through which the method registry
// and the subscriptions join in.
#pragma once

#include <cstdint>

#include "json.h"
#include "jstr.h"
#include "ns_rpc.h"

namespace ns_rpc_detail {

// Handler and user of a listen or connect call, handed to the creation of each link. The chained
// pair is the HTTP layer's own, kept when a WebSocket listen takes over an HTTP listener.
struct payload {
    ns_rpc_handler handler;
    void *user;
    int (*chained_handler)(ns_http_conn *http, int event, void *data, void *user);
    void *chained_user;
};

// Private request flag: the request is being answered or its answer delivered. Walks and lookups
// pass it over, so that a callback cannot answer or fail it a second time.
constexpr uint8_t kBusy = 0x80;

// Set by whatever gives the poll handler's walk work beyond the requests of pinned records (a
// close asked for, a subscription ended, a request queued without a record); the walk clears it
// and, while it is clear, visits only the pinned records, so that idle links cost it nothing.
extern bool links_need_poll;
// Records this layer pinned and has not unpinned yet. A record freed while pinned (only at the
// end of the network layer) leaves it too high, which costs walks, never a missed time-out.
extern uint32_t pinned_links;

// What the answer family knows of the "result" it has just written whole into an answer, so that
// the answer's API line is written without reading the text again: where the value stands in the
// answer's text ([begin, end)) and, for an array, how many elements it holds. An object's line
// shows its size, an array's its count, any other value its text.
struct result_note {
    uint32_t begin;
    uint32_t end;
    int32_t elements;
};

// ---- Seams of the method registry and the subscriptions; each null until they set it ----
struct upper_layer {
    // A received request on an incoming link, while at least one method is registered.
    void (*dispatch)(ns_rpc_req *req);
    // An answer being sent, while at least one method is registered; note as send_answer's.
    void (*answering)(ns_rpc_resp *resp, const result_note *note);
    // API lines of own requests and their answers, for the one-shot selections.
    void (*log_request)(ns_rpc_req *req, const char *selection);
    void (*log_response)(ns_rpc_resp *resp, const char *selection);
    // The API line of a "subscription" notification being sent.
    void (*log_notify)(ns_rpc_notify *notify);
    // A "subscription" notification on a link with remote subscriptions.
    void (*remote_data)(ns_rpc_notify *notify);
    // The link went down: close its remote subscriptions (2450), unsubscribe its local ones and
    // remove the ended local subscriptions of all links.
    void (*link_down)(ns_rpc_connection *rpc);
    // The link record is about to be freed: its subscriptions go with it.
    void (*link_deleted)(ns_rpc_connection *rpc);
    // The poll handler: the ended local subscriptions of all links; the ended remote ones of one.
    void (*sweep_local)();
    void (*sweep_remote)(ns_rpc_connection *rpc);
    // ns_rpc_free: the registries and the event names.
    void (*free)();
};
extern upper_layer upper;

// Sets the seams that do not wait for a registration (ns_rpc_api.cpp); run by ns_rpc_init.
void attach_upper();

// Between ns_rpc_init and the start of ns_rpc_free.
extern bool inited;

// One-shot API-log selections that the next own request takes (null = none).
extern char *api_log_next_outgoing_request_params;
extern char *api_log_next_incoming_response_params;
// The data selection that the next remote subscription takes (null = none).
extern char *api_log_next_incoming_subscription_params;

// ---- Scratch state, reused message after message ----
extern jstr temp_str;      // message writer
extern jstr temp_str_api;  // API log writer
extern json_buffer temp_json_buffer;

void scratch_init();
void scratch_free();

// ---- Links (ns_rpc.cpp) ----
// The link a record carries, or null.
ns_rpc_connection *link_of(ns_connection *conn);
// Hands a whole message to the link's transport; nothing for a link of neither kind.
void transport_send(ns_rpc_connection *rpc, const char *text, uint32_t len);
// Until release_output, what is sent on the link is only queued (the last hold wins); then it
// goes out in one write. For the answers of one turn's share of a link's requests.
void hold_output(ns_rpc_connection *rpc);
void release_output();
// Calls the link's handler when it has one.
void emit(ns_rpc_connection *rpc, int event, void *data);

// The answer family's frame in temp_str: answer_open writes {"jsonrpc":"2.0","id":<req's id>,
// and answer_send closes the object and sends it as req's answer, with what note tells of its
// result (null: nothing known).
void answer_open(ns_rpc_req *req);
void answer_send(ns_rpc_req *req, const result_note *note = nullptr);
// Sends text as the answer of r, a queued received request of rpc that is not being answered:
// ns_rpc_send_response once the request is found.
void send_answer(ns_rpc_connection *rpc, const char *text, int64_t len, ns_rpc_req *r,
                 const result_note *note);

// A member whose value is JSON null counts as absent.
json_token *member(const json_token *el, const char *key);

// ---- The queue (ns_rpc_queue.cpp) ----
// Holder of the requests made without a link: it has no transport, so nothing is ever sent or
// pinned, and the poll handler fails them with 2450.
extern ns_rpc_connection orphans;
// In: logs, pins the record, stamps queued, puts it at the head. Out: logs, unlinks (moving any
// walk that was about to visit it on), unpins when the queue is empty.
void queue_put(ns_rpc_req *r);
void queue_take(ns_rpc_req *r);
// Whether a received request is still queued; reads nothing of the record, so it may be stale.
bool is_queued(const ns_rpc_req *r);
// Moves a queued received request's id to a copy of the same text (its own, once it outlives the
// receive buffer).
void set_received_id(ns_rpc_req *r, char *id);
// Frees a request that is out of its queue, with whatever it owns, and out of its link's count.
void free_req(ns_rpc_req *r);
// The memory of the link's record (ns_try_hold_memory) grows by the bytes of something kept for
// it while it waits: false, with nothing counted and the refusal's line written (what names
// what is refused), when they would pass a bound of memory; a link without a record counts
// nothing. unhold_for gives them back.
bool hold_for(ns_rpc_connection *rpc, uint64_t bytes, const char *what);
void unhold_for(ns_rpc_connection *rpc, uint64_t bytes);
// The queued request of that id and direction (NS_RPC_REQ_F_RECEIVED or _OWN, busy ones passed
// over), or of any direction and state for direction 0.
ns_rpc_req *find(ns_rpc_connection *rpc, const char *id, uint32_t id_len, uint8_t direction);
// The received request of that uid.
ns_rpc_req *find_uid(ns_rpc_connection *rpc, uint64_t uid);
// Answer delivery: API line, event 6, the callback, then out of the queue and freed.
void deliver(ns_rpc_req *r, ns_rpc_resp *resp);
// The layer's own error text, with the id escaped whatever it holds.
void write_layer_error(jstr *w, const char *id, uint32_t id_len, int code);

// ---- Messages (ns_rpc_msg.cpp) and queue walks (ns_rpc_queue.cpp) ----
// The message reader: parses a received text in place (len + 1 bytes must be writable; the byte
// after the text is restored) and processes its element(s). Returns len (a text past the token
// bound too, refused with its answer), or -1 when the text is not valid: on an incoming link,
// when it is not exactly one JSON text.
int read_message(ns_rpc_connection *rpc, char *text, uint32_t len);
// Queue clean-up: own requests fail with 2450; received ones are kept, or dropped unanswered.
void clean_queue(ns_rpc_connection *rpc, bool drop_received);
// Time-outs of the poll handler.
void expire_requests(ns_rpc_connection *rpc, int64_t now);
// Requests made without a link fail at the next pass; at the end of the layer too.
void fail_orphans();
// Sends the held requests of a link that came up, newest first.
void send_held(ns_rpc_connection *rpc);
// Frees whatever is left in the queue of a link that is being deleted.
void drop_queue(ns_rpc_connection *rpc);

// ---- Fair turns (ns_rpc_queue.cpp) ----
// Whether a received request of an incoming link may be dispatched in this turn, counting it
// when so: false while earlier requests of its link wait, or, past its ns_rpc_param_turn_own of
// the turn, once the turn's ns_rpc_param_turn_dispatch dispatches are spent, or, on the link the
// turn handler serves, its share of them.
bool take_turn(ns_rpc_connection *rpc);
// Puts a received request that may not be dispatched now behind the link's waiting ones; it
// must stay queued with a text of its own.
void wait_turn(ns_rpc_req *r);
// Puts the rest of a batch, from the element el of the parse in ctx on, behind the link's waiting
// requests; the parse moves out of ctx (json_detach), which is left empty, and counts in the
// link's memory until its last element is taken. False, with ctx as it was, when the parse would
// take the link's memory past a bound (hold_for).
bool wait_batch(ns_rpc_connection *rpc, json_ctx *ctx, json_token *el);
// Processes one element of a waiting batch whose turn has come, its dispatch counted already.
void take_element(ns_rpc_connection *rpc, json_token *el);
// Whether requests of the link wait for their turns.
bool has_waiting(const ns_rpc_connection *rpc);
// The turn handler: shares what is left of this turn's dispatches among the links with waiting
// requests, round from one link on from where the last turn began, each link's oldest first and
// its own of the turn in any case (an element of a waiting batch counts as one), then starts the
// next turn. True while requests still wait. A WebSocket link whose last waiting request was
// dispatched has the messages it holds unread parsed again, out of what is left of its share.
bool dispatch_waiting();
// The owner's hold of a link (ns_rpc_hold_link), a dispatch counted for its owner
// (ns_rpc_spend_dispatch) and the received request of a uid on any link.
void hold_link(ns_rpc_connection *rpc, bool hold);
int spend_dispatch();
ns_rpc_req *find_received(uint64_t uid);
// The link's waiting requests are taken out of its queue and freed, undispatched; for null,
// every link's stay in their queues but are never dispatched.
void forget_waiting(ns_rpc_connection *rpc);

// ---- The API log (ns_rpc_api_log.cpp) ----
// A comma-separated list split into new copies (null list: none, count 0); free_list frees them.
char **split_list(const char *list, int32_t *count);
void free_list(char **items, int32_t count);
// The API line of a subscription message: "SUBS | <dir> " + the event in upper case, the id, then
// ", CLOSE" with the error's message for a close, else the keys over the params' "data".
void log_subscription(ns_rpc_connection *rpc, const char *dir, const char *event_upper,
                      const json_token *params, char *const *keys, int32_t count);
// The upper seam for a "subscription" notification being sent.
void log_notify(ns_rpc_notify *notify);
// The lines of a received request of a registered method and of its answer.
void log_api_request(const ns_rpc_req *req, const api_request_def *def);
void log_api_response(const ns_rpc_resp *resp, const api_request_def *def);
// The answer's line written unparsed when the method's line shows only its "result": from what
// note tells of it, or without a note from the text when the answer has the writer's plain form
// (see the .cpp); false, with nothing written, when the answer must be parsed for its line.
bool log_api_response_unparsed(const ns_rpc_resp *resp, const api_request_def *def,
                               const result_note *note);
// The processing of an answer being sent to a registered method, with what note tells of its
// result: the answer line, ns_rpc_on_api_response, the method's on_response.
void process_api_response(ns_rpc_resp *resp, const result_note *note);
// Frees the log's own buffer and the pending data selection.
void api_log_free();

// ---- Subscriptions (ns_rpc_sub.cpp), through the upper seams ----
void sub_remote_data(ns_rpc_notify *notify);
void sub_link_down(ns_rpc_connection *rpc);
void sub_link_deleted(ns_rpc_connection *rpc);
void sub_sweep_local();
void sub_sweep_remote(ns_rpc_connection *rpc);
// The built-in handlers of "subscribe" and "unsubscribe".
void sub_subscribe(ns_rpc_req *req);
void sub_unsubscribe(ns_rpc_req *req);
void sub_free();

}  // namespace ns_rpc_detail
