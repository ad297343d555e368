// JSON-RPC messages: the reader of received texts, the request queue of each link, own requests
// with their exactly-once callbacks, answers, notifications and the errors the layer makes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "err.h"
#include "mem.h"
#include "ns_rpc.h"
#include "ns_rpc_internal.h"

using namespace ns_rpc_detail;

namespace ns_rpc_detail {
jstr temp_str = {};
jstr temp_str_api = {};
json_buffer temp_json_buffer = {};
char *api_log_next_outgoing_request_params = nullptr;
char *api_log_next_incoming_response_params = nullptr;
}  // namespace ns_rpc_detail

namespace {

json_ctx temp_json_ctx = {};
// Room of temp_json_ctx kept from one message to the next (2 MiB).
constexpr int32_t kKeptTokens = 1 << 16;
// The scan buffer: grows to the longest value scanned and never shrinks.
std::string fjs_buf;
json_ctx scan_ctx = {};
uint64_t request_uid = 0;

// The copy of an answer being sent: one buffer kept for the answers of the process, given back
// after a large one, and a buffer of its own for an answer sent while another is.
class Borrowed {
   public:
    Borrowed() : s_(busy_ ? own_ : kept_), mine_(!busy_) { busy_ = true; }
    ~Borrowed() {
        if (!mine_) return;
        busy_ = false;
        if (kept_.capacity() > kKeptAnswer) std::string().swap(kept_);
    }
    Borrowed(const Borrowed &) = delete;
    Borrowed &operator=(const Borrowed &) = delete;
    std::string &get() { return s_; }

   private:
    static constexpr size_t kKeptAnswer = 1 << 16;
    static inline std::string kept_;
    static inline bool busy_ = false;
    std::string own_;
    std::string &s_;
    const bool mine_;
};
int reading = 0;  // depth of the message reader, for a reader run from inside a handler

char *copy_text(const char *text, size_t n) {
    auto *p = static_cast<char *>(mem_alloc("ns_rpc", n + 1));
    memcpy(p, text, n);
    p[n] = 0;
    return p;
}

// ---- The id scan ----

// The value of '"key":' when the key stands within the first 256 bytes: a string value is read
// to its closing quote wherever that is, and unescaped as the tokenizer unescapes received ids,
// so that an answer written with an escaped id finds its request however long the id is. A bare
// value other than null is taken up to its delimiter. The result lives in fjs_buf until the next
// scan; null when there is none.
const char *scan(const char *text, uint32_t len, std::string_view key, uint32_t *out_len) {
    char pattern[16];
    const size_t plen = key.size() + 3;
    pattern[0] = '"';
    memcpy(pattern + 1, key.data(), key.size());
    memcpy(pattern + 1 + key.size(), "\":", 2);
    const size_t window = len < 256 ? len : 256;
    const auto *at = static_cast<const char *>(memmem(text, window, pattern, plen));
    if (at == nullptr) return nullptr;
    const char *v = at + plen, *end = text + len;
    if (v >= end) return nullptr;
    if (*v == '"') {
        const char *q = v + 1;
        bool escaped = false;
        while (q < end && *q != '"') {
            if (*q == '\\') {
                escaped = true;
                q++;
            }
            q++;
        }
        if (q > end) q = end;
        fjs_buf.assign(v + 1, size_t(q - v - 1));
        if (escaped) {
            std::string quoted;
            quoted.reserve(fjs_buf.size() + 3);
            quoted.append(1, '"').append(fjs_buf).append(1, '"');
            const json_token *t = json_read_ctx(&scan_ctx, quoted.data(), int32_t(quoted.size()));
            if (t != nullptr && t->type == JSON_STRING)
                fjs_buf.assign(quoted.data() + t->start, size_t(t->end - t->start));
        }
    } else {
        const char *q = v;
        while (q < end && strchr(",}] \t\r\n", *q) == nullptr) q++;
        fjs_buf.assign(v, size_t(q - v));
        if (fjs_buf.empty() || fjs_buf == "null") return nullptr;
    }
    *out_len = uint32_t(fjs_buf.size());
    return fjs_buf.c_str();
}

// ---- Received elements ----

// The layer's own error, sent at once through the link's transport: no record, no event.
void send_layer_error(ns_rpc_connection *rpc, const char *id, uint32_t id_len, int code) {
    jstr w = {};
    write_layer_error(&w, id, id_len, code);
    transport_send(rpc, w.buf, uint32_t(w.len));
    jstr_free(&w);
}

// The ids of a message as the strict reader finds them in its one pass, read only when the
// message is refused for its size: as many as a batch may hold (all of them where batches have
// no bound), in a block that grows in the pass, kept from one message to the next with room for a
// default batch's.
constexpr int32_t kIdRoom = 1024;
json_found *found_ids = nullptr;
int32_t found_room = 0;

// A message past the token bound, refused whole: strict JSON, whose n ids the reader found (all
// of them in ids, unless they are more than a batch may hold). One answer under the message's own
// id ("" when it has none); for a batch one under each element's id, elements without one
// (notifications) unanswered, and a batch that names more ids than a batch may hold is refused as
// a batch past its bound is. Nothing of the text is read again but the ids.
void refuse_tokens(ns_rpc_connection *rpc, const char *text, uint32_t len, uint32_t bound,
                   const json_found *ids, int32_t n) {
    // Written where the layer's refusals are, so that a log without the RPC trace has it too.
    ns_log_refusal(ns_rpc_get_nc(rpc), "message of more than %u tokens: refused", bound);
    uint32_t at = 0;
    while (at < len &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        at++;
    const bool batch = at < len && text[at] == '[';
    if (ns_rpc_param_max_batch != 0 && uint32_t(n) > ns_rpc_param_max_batch) {
        send_layer_error(rpc, "", 0, NS_RPC_ERROR_REQUEST);
        return;
    }
    hold_output(rpc);
    bool answered = false;
    for (int32_t i = 0; i < n; i++) {
        // An id's text is read as a value of its own: a string's escapes decoded as the tokenizer
        // decodes the ids it reads, null as no id.
        const json_found &f = ids[i];
        std::string value(text + f.start, size_t(f.end - f.start));
        const json_token *t = json_read_ctx(&scan_ctx, value.data(), int32_t(value.size()));
        if (t == nullptr || json_is_null(t)) continue;
        send_layer_error(rpc, json_toktostr(t), uint32_t(json_tol(t)), ns_rpc_max_tokens_code);
        answered = true;
    }
    if (!batch && !answered) send_layer_error(rpc, "", 0, ns_rpc_max_tokens_code);
    release_output();
}

// Whether el is an element of the protocol at all: an object whose "jsonrpc" is "2.0". Anything
// else is passed over, neither processed nor answered.
bool is_element(const json_token *el) {
    if (el->type != JSON_OBJECT) return false;
    const json_token *version = member(el, "jsonrpc");
    return version != nullptr && strcmp(json_toktostr(version), "2.0") == 0;
}

// The rest of a batch from el on, which its link could not keep within its bounds of memory: each
// request of it is answered with the bound's error, nothing of it processed.
void refuse_rest(ns_rpc_connection *rpc, json_token *el) {
    for (; el != nullptr; el = json_next(el)) {
        json_token *id = is_element(el) ? member(el, "id") : nullptr;
        if (id == nullptr || member(el, "method") == nullptr) continue;
        send_layer_error(rpc, json_toktostr(id), uint32_t(json_tol(id)), NS_ERROR_OVERFLOW);
    }
}

// turn_taken: the caller counted the request's dispatch in this turn already.
void on_request(ns_rpc_connection *rpc, json_token *el, json_token *id_tok, json_token *method_tok,
                char *text, uint32_t len, bool turn_taken) {
    const char *id = json_toktostr(id_tok);
    const uint32_t id_len = uint32_t(json_tol(id_tok));
    if (find(rpc, id, id_len, 0) != nullptr) {
        send_layer_error(rpc, id, id_len, NS_RPC_ERROR_REQUEST);
        return;
    }
    const uint64_t uid = ++request_uid;
    auto *r = static_cast<ns_rpc_req *>(mem_calloc("ns_rpc", 1, sizeof(ns_rpc_req)));
    r->rpc = rpc;
    r->id = const_cast<char *>(id);
    r->id_len = id_len;
    r->method = json_toktostr(method_tok);
    ns_rpc_log(rpc, "-> request  %s | %s | %uB", r->id, r->method, len);
    r->params = member(el, "params");
    r->json = el;
    r->text = text;
    r->len = len;
    r->uid = uid;
    r->flags = NS_RPC_REQ_F_RECEIVED | NS_RPC_REQ_F_PARSED | NS_RPC_REQ_F_DISPATCH;
    queue_put(r);
    emit(rpc, NS_RPC_EV_REQUEST_RECEIVED, r);
    if (find_uid(rpc, uid) == nullptr) return;
    bool waits = false;
    if (upper.dispatch != nullptr && (rpc->flags & NS_RPC_F_INCOMING)) {
        waits = !turn_taken && !take_turn(rpc);
        if (!waits) {
            upper.dispatch(r);
            if (find_uid(rpc, uid) == nullptr) return;
        }
    }
    // Still unanswered: the request outlives the receive buffer from here on, in a copy that its
    // link counts in its memory. A copy that would take the link past a bound is not made: the
    // request is answered with the bound's error instead, and whatever parked or forwarded it
    // finds it gone.
    const uint64_t size = json_copy_size(el);
    char what[96];
    snprintf(what, sizeof what, "request %s not kept", r->id);
    if (!hold_for(rpc, size, what)) {
        ns_rpc_response_err(r, NS_ERROR_OVERFLOW);
        return;
    }
    r->held += size;
    json_token *copy = json_copy(el);
    r->json = copy;
    r->text = copy->ctx->text;
    r->len = uint32_t(copy->end - copy->start);
    json_token *cid = json_param_tok(copy, "id");
    set_received_id(r, json_toktostr(cid));
    r->method = json_toktostr(json_param_tok(copy, "method"));
    r->params = member(copy, "params");
    r->flags |= NS_RPC_REQ_F_OWNS;
    if (waits) wait_turn(r);
}

void on_notify(ns_rpc_connection *rpc, json_token *el, json_token *method_tok, char *text,
               uint32_t len) {
    ns_rpc_notify n = {};
    n.rpc = rpc;
    n.json = el;
    n.text = text;
    n.len = len;
    n.method = json_toktostr(method_tok);
    n.params = member(el, "params");
    n.flags = NS_RPC_NOTIFY_F_PARSED;
    ns_rpc_log(rpc, "-> notification\t| %s | %dB", n.method, int(len));
    emit(rpc, NS_RPC_EV_NOTIFICATION_RECEIVED, &n);
    if (rpc->remote != nullptr && strcmp(n.method, "subscription") == 0 &&
        upper.remote_data != nullptr)
        upper.remote_data(&n);
}

void on_answer(ns_rpc_connection *rpc, json_token *el, json_token *id_tok, char *text,
               uint32_t len) {
    json_token *error = member(el, "error");
    json_token *result = json_param_tok(el, "result");
    if (error == nullptr && result == nullptr) return;
    const char *id = json_toktostr(id_tok);
    ns_rpc_req *r = find(rpc, id, uint32_t(json_tol(id_tok)), NS_RPC_REQ_F_OWN);
    if (r == nullptr) return;
    if (ns_rpc_on_log != nullptr) {
        if (error != nullptr) {
            const char *message = json_str(error, "message");
            ns_rpc_log(rpc, "-> response %s | error: %s", r->id, message ? message : "(null)");
        } else {
            ns_rpc_log(rpc, "-> response %s | result: {...}", r->id);
        }
    }
    ns_rpc_resp resp = {};
    resp.rpc = rpc;
    resp.request = r;
    resp.json = el;
    resp.text = text;
    resp.len = len;
    resp.method = r->method;
    resp.error = error;
    resp.result = result;
    resp.time = uint64_t(ns_turn_clock());
    resp.flags = NS_RPC_RESP_F_RECEIVED | NS_RPC_RESP_F_PARSED;
    deliver(r, &resp);
}

void process_element(ns_rpc_connection *rpc, json_token *el, char *text, uint32_t len,
                     bool turn_taken = false) {
    if (!is_element(el)) return;
    json_token *method = member(el, "method");
    json_token *id = member(el, "id");
    if (method != nullptr && id != nullptr)
        on_request(rpc, el, id, method, text, len, turn_taken);
    else if (method != nullptr)
        on_notify(rpc, el, method, text, len);
    else if (id != nullptr)
        on_answer(rpc, el, id, text, len);
}

ns_rpc_req *send_request(ns_rpc_connection *rpc, const char *text, int64_t len,
                         ns_rpc_response_cb cb, void *user);

// The back relay: answers the received request named by (link id, uid) with a peer's answer. The
// request is looked up again because it may have been answered or dropped meanwhile.
struct relay {
    uint32_t link;
    uint64_t uid;
};

void relay_answer(ns_rpc_req *, ns_rpc_resp *resp, void *user) {
    auto *to = static_cast<relay *>(user);
    if (to == nullptr) return;
    ns_rpc_connection *rpc = ns_rpc_get_connection(to->link);
    ns_rpc_req *in = rpc != nullptr ? find_uid(rpc, to->uid) : nullptr;
    delete to;
    if (in == nullptr || (in->flags & kBusy)) return;
    in->answer = resp->json;
    ns_rpc_response_back(in, resp);
}

void answer_raw(ns_rpc_req *req, const char *key, const char *json, int64_t len) {
    if (req == nullptr || !is_queued(req)) return;
    answer_open(req);
    if (json == nullptr) {
        jstr_akey(&temp_str, key, int64_t(strlen(key)));
        jstr_raw(&temp_str, "null", 4);
    } else if (len > 0 || json[0] != 0) {
        jstr_akey_raw(&temp_str, key, int64_t(strlen(key)), json, len);
    }
    answer_send(req);
}

}  // namespace

namespace ns_rpc_detail {

void take_element(ns_rpc_connection *rpc, json_token *el) {
    process_element(rpc, el, el->ctx->text, uint32_t(el->ctx->text_len), true);
}

void answer_open(ns_rpc_req *req) {
    jstr_reset(&temp_str);
    jstr_opn_obj(&temp_str);
    jstr_akey_astr(&temp_str, "jsonrpc", 7, "2.0", 3);
    jstr_akey_ustr(&temp_str, "id", 2, req->id_len != 0 ? req->id : "", req->id_len);
}

void answer_send(ns_rpc_req *req, const result_note *note) {
    jstr_cls_obj(&temp_str);
    // The family answers a request it holds: no need to find it again by the id in the text.
    // One being answered already gets nothing, as a second answer found by its id would not.
    if (req->rpc == nullptr || (req->flags & kBusy)) return;
    send_answer(req->rpc, temp_str.buf, int64_t(temp_str.len), req, note);
}

void scratch_init() {
    jstr_init(&temp_str, 1024);
    jstr_init(&temp_str_api, 1024);
    json_init_buffer(&temp_json_buffer, nullptr);
    json_init_ctx(&temp_json_ctx);
    json_init_ctx(&scan_ctx);
    fjs_buf.reserve(6);
}

void scratch_free() {
    jstr_free(&temp_str);
    jstr_free(&temp_str_api);
    json_free_buffer(&temp_json_buffer);
    json_free_ctx(&temp_json_ctx);
    json_free_ctx(&scan_ctx);
    std::string().swap(fjs_buf);
    free(found_ids);
    found_ids = nullptr;
    found_room = 0;
    free(api_log_next_outgoing_request_params);
    free(api_log_next_incoming_response_params);
    api_log_next_outgoing_request_params = api_log_next_incoming_response_params = nullptr;
}

int read_message(ns_rpc_connection *rpc, char *text, uint32_t len) {
    // Readers of token texts may terminate the last value in place, on the byte after the text,
    // which in a receive buffer is the start of the next frame.
    const char after = text[len];
    // A reader run from inside a handler (one that reads another record) gets a context of its
    // own, so that the tokens of the outer message stay valid.
    json_ctx nested;
    json_ctx *ctx = &temp_json_ctx;
    if (reading > 0) {
        json_init_ctx(&nested);
        ctx = &nested;
    }
    reading++;
    // A peer that connected to the process (a browser, the api/ bridge, a sibling calling its
    // methods) has its message read only when it is exactly one JSON text, since what the
    // tokenizer would take beyond that ("1 1" for a value, bytes after the message) is not what
    // the sender meant, and bounded in tokens, counted before any is made. The answers and events
    // of the siblings the process connects to keep the tokenizer's reading: a sibling may write a
    // bare word where JSON has a string (a gateway's addresses).
    const bool incoming = rpc->flags & NS_RPC_F_INCOMING;
    const uint32_t bound = std::min<uint32_t>(ns_rpc_param_max_tokens, INT32_MAX);
    // The ids are found in the check's pass, so that a message refused for its size is read once:
    // as many as a batch may hold (the count tells a batch past it). A nested reader keeps its
    // own, so that the outer's stay as they were.
    json_found *nested_ids = nullptr;
    int32_t nested_room = 0, id_count = 0;
    json_found **ids = ctx != &nested ? &found_ids : &nested_ids;
    int32_t *room = ctx != &nested ? &found_room : &nested_room;
    const auto limit =
        int32_t(ns_rpc_param_max_batch != 0 ? std::min<uint32_t>(ns_rpc_param_max_batch, INT32_MAX)
                                            : INT32_MAX);
    json_token *root = incoming ? json_read_strict_gather(ctx, text, int32_t(len), int32_t(bound),
                                                          "id", ids, room, limit, &id_count)
                                : json_read_ctx(ctx, text, int32_t(len));
    const bool refused = root == nullptr && ctx->error == JSON_ERROR_TOO_MANY;
    if (refused) refuse_tokens(rpc, text, len, bound, *ids, id_count);
    // A text that is not one JSON text ends its link (the caller fails the parse): that end has
    // its line at the shipped settings too.
    if (root == nullptr && !refused)
        ns_log_refusal(ns_rpc_get_nc(rpc), "message of %u bytes not read as JSON: link ended", len);
    if (root != nullptr) {
        if (root->type == JSON_OBJECT) {
            process_element(rpc, root, text, len);
        } else if (root->type == JSON_ARRAY && ns_rpc_param_max_batch != 0 &&
                   uint32_t(root->size) > ns_rpc_param_max_batch) {
            // One message must not hold the loop for the time of thousands of calls.
            ns_log_refusal(ns_rpc_get_nc(rpc), "batch of %d past %u: refused", int(root->size),
                           ns_rpc_param_max_batch);
            send_layer_error(rpc, "", 0, NS_RPC_ERROR_REQUEST);
        } else if (root->type == JSON_ARRAY) {
            // A batch's answers go out in one write, not one each. Handlers that read other
            // records parse into contexts of their own, so the batch's tokens stay put.
            hold_output(rpc);
            const bool up = rpc->flags & NS_RPC_F_CONNECTED;
            for (json_token *el = json_first(root); el != nullptr; el = json_next(el)) {
                // A handler that ended the link ended its batch: nothing more of it is
                // dispatched, nor left waiting on a link that is gone.
                if (up && !(rpc->flags & NS_RPC_F_CONNECTED)) break;
                // Once calls of the link wait for their turns, the rest of the batch waits behind
                // them as it was parsed, to be taken element by element in those turns: one turn
                // neither makes nor copies a record for every call of a large batch.
                if (has_waiting(rpc)) {
                    if (!wait_batch(rpc, ctx, el)) refuse_rest(rpc, el);
                    break;
                }
                process_element(rpc, el, text, len);
            }
            release_output();
        }
    }
    reading--;
    // The shared context keeps the room of ordinary messages only: one large message must not
    // leave its array with the process, nor its ids.
    if (ctx == &nested || ctx->capacity > kKeptTokens) json_free_ctx(ctx);
    free(nested_ids);
    if (found_room > kIdRoom) {
        free(found_ids);
        found_ids = nullptr;
        found_room = 0;
    }
    text[len] = after;
    return root != nullptr || refused ? int(len) : -1;
}

}  // namespace ns_rpc_detail

namespace {

// Writes an own request into temp_str; false for a null method.
bool write_request(ns_rpc_connection *rpc, const char *method, const char *params,
                   int64_t params_len) {
    if (method == nullptr) return false;
    jstr_reset(&temp_str);
    jstr_opn_obj(&temp_str);
    jstr_akey_astr(&temp_str, "jsonrpc", 7, "2.0", 3);
    jstr_akey_astr(&temp_str, "id", 2, ns_rpc_rid(rpc), 0);
    jstr_akey_ustr(&temp_str, "method", 6, method, 0);
    if (params != nullptr && (params_len > 0 || params[0] != 0))
        jstr_akey_raw(&temp_str, "params", 6, params, params_len);
    jstr_cls_obj(&temp_str);
    return true;
}

ns_rpc_req *send_request(ns_rpc_connection *rpc, const char *text, int64_t len,
                         ns_rpc_response_cb cb, void *user) {
    if (text == nullptr) return nullptr;
    if (len <= 0) len = int64_t(strlen(text));
    uint32_t id_len = 0, method_len = 0;
    const char *id = scan(text, uint32_t(len), "id", &id_len);
    if (id == nullptr) return nullptr;
    char *own_id = copy_text(id, id_len);
    const char *method = scan(text, uint32_t(len), "method", &method_len);
    if (method == nullptr) {
        free(own_id);
        return nullptr;
    }
    auto *r = static_cast<ns_rpc_req *>(mem_calloc("ns_rpc", 1, sizeof(ns_rpc_req)));
    r->rpc = rpc;
    r->id = own_id;
    r->id_len = id_len;
    r->method = copy_text(method, method_len);
    r->text = copy_text(text, size_t(len));
    r->len = uint32_t(len);
    r->cb = cb;
    r->user = user;
    r->flags = NS_RPC_REQ_F_OWN | NS_RPC_REQ_F_OWNS;
    if (rpc != nullptr && (rpc->flags & NS_RPC_F_CONNECTED)) r->flags |= NS_RPC_REQ_F_SENT;
    r->log_request = api_log_next_outgoing_request_params;
    r->log_response = api_log_next_incoming_response_params;
    api_log_next_outgoing_request_params = api_log_next_incoming_response_params = nullptr;
    if (rpc != nullptr) emit(rpc, NS_RPC_EV_REQUEST_SENT, r);
    if (r->log_request != nullptr && upper.log_request != nullptr)
        upper.log_request(r, r->log_request);
    ns_rpc_log(rpc, "<- request  %s | %s | %juB", r->id, r->method, uintmax_t(len));
    queue_put(r);
    // Sent only when the link is still up after the event; a request left neither sent nor
    // held fails with 2450 at the next pass.
    if (rpc != nullptr && (rpc->flags & NS_RPC_F_CONNECTED) && (r->flags & NS_RPC_REQ_F_SENT)) {
        transport_send(rpc, r->text, r->len);
    } else {
        r->flags &= uint8_t(~NS_RPC_REQ_F_SENT);
        if (rpc != nullptr && ns_rpc_detail::inited && (rpc->flags & NS_RPC_F_HOLD))
            r->flags |= NS_RPC_REQ_F_HELD;
    }
    return r;
}

}  // namespace

// ---- Own requests ----

const char *ns_rpc_rid(ns_rpc_connection *rpc) {
    ns_rpc_connection *h = rpc != nullptr ? rpc : &orphans;
    return jstr_itoa(int64_t(++h->last_id));
}

void ns_rpc_send_request(ns_rpc_connection *rpc, const char *text, int64_t len,
                         ns_rpc_response_cb cb, void *user) {
    send_request(rpc, text, len, cb, user);
}

void ns_rpc_request(ns_rpc_connection *rpc, const char *method, const char *params,
                    int64_t params_len, ns_rpc_response_cb cb, void *user) {
    if (write_request(rpc, method, params, params_len))
        send_request(rpc, temp_str.buf, int64_t(temp_str.len), cb, user);
}

void ns_rpc_request_back(ns_rpc_connection *rpc, const char *method, const char *params,
                         int64_t params_len, ns_rpc_req *req) {
    if (!write_request(rpc, method, params, params_len)) return;
    // The request sent on keeps a copy of its text until the peer answers: the link of req counts
    // it with req, or, when that would pass a bound of its memory, req is answered with the
    // bound's error and nothing is sent.
    if (req != nullptr && req->rpc != nullptr && is_queued(req) && !(req->flags & kBusy)) {
        const uint64_t size = uint64_t(temp_str.len) + 1;
        char what[96];
        snprintf(what, sizeof what, "request %s not sent on", req->id);
        if (!hold_for(req->rpc, size, what)) {
            ns_rpc_response_err(req, NS_ERROR_OVERFLOW);
            return;
        }
        req->held += size;
    }
    relay *to = req != nullptr && req->rpc != nullptr ? new relay{req->rpc->id, req->uid} : nullptr;
    if (send_request(rpc, temp_str.buf, int64_t(temp_str.len), relay_answer, to) == nullptr)
        delete to;
}

void ns_rpc_request_proxy(ns_rpc_connection *rpc, const char *method, ns_rpc_req *req) {
    int32_t n = 0;
    const char *params = nullptr;
    if (req != nullptr && req->params != nullptr)
        params = json_stringify_buf(&temp_json_buffer, req->params, &n);
    free(api_log_next_outgoing_request_params);
    free(api_log_next_incoming_response_params);
    api_log_next_outgoing_request_params = copy_text("params", 6);
    api_log_next_incoming_response_params = copy_text("result,error", 12);
    ns_rpc_request_back(rpc, method, params, n, req);
}

// ---- Answers and notifications ----

void ns_rpc_send_response(ns_rpc_connection *rpc, const char *text, int64_t len) {
    if (rpc == nullptr || text == nullptr) return;
    if (len <= 0) len = int64_t(strlen(text));
    uint32_t id_len = 0;
    const char *id = scan(text, uint32_t(len), "id", &id_len);
    if (id == nullptr) return;
    ns_rpc_req *r = find(rpc, id, id_len, NS_RPC_REQ_F_RECEIVED);
    if (r == nullptr) return;
    send_answer(rpc, text, len, r, nullptr);
}

void ns_rpc_detail::send_answer(ns_rpc_connection *rpc, const char *text, int64_t len,
                                ns_rpc_req *r, const result_note *note) {
    r->flags |= kBusy;
    // An answer built in the message writer goes out from a copy: a handler of the events below
    // may write a message of its own there, even a second answer to this request. The copy's
    // room is kept for the next answer, unless an answer sent from inside this one holds it.
    Borrowed kept;
    if (text >= temp_str.buf && text < temp_str.buf + temp_str.cap) {
        kept.get().assign(text, size_t(len));
        text = kept.get().data();
    }
    ns_rpc_resp resp = {};
    resp.rpc = rpc;
    resp.request = r;
    resp.text = text;
    resp.len = uint32_t(len);
    resp.method = r->method;
    resp.time = uint64_t(ns_turn_clock());
    resp.flags = NS_RPC_RESP_F_SENDING | NS_RPC_RESP_F_API;
    if (r->answer != nullptr) {
        resp.json = r->answer;
        resp.text = r->answer->ctx->text;
        resp.len = uint32_t(r->answer->ctx->text_len);
        resp.error = member(r->answer, "error");
        resp.result = json_param_tok(r->answer, "result");
        resp.flags |= NS_RPC_RESP_F_PARSED;
    }
    emit(rpc, NS_RPC_EV_RESPONSE_SENT, &resp);
    if (upper.answering != nullptr) upper.answering(&resp, note);
    if (ns_rpc_on_log != nullptr) {
        const bool error =
            (resp.flags & NS_RPC_RESP_F_PARSED)
                ? resp.error != nullptr
                : memmem(text, len < 256 ? size_t(len) : 256, "\"error\":", 8) != nullptr;
        ns_rpc_log(
            rpc, error ? "<- response %s | %s | error: %juB" : "<- response %s | %s | result: %juB",
            r->id, r->method, uintmax_t(len));
    }
    transport_send(rpc, text, uint32_t(len));
    queue_take(r);
    free_req(r);
    if (resp.flags & NS_RPC_RESP_F_OWNS) json_free(resp.json);
}

void ns_rpc_drop_request(ns_rpc_req *req) {
    if (req == nullptr || !is_queued(req) || (req->flags & kBusy)) return;
    queue_take(req);
    free_req(req);
}

void ns_rpc_response_raw_result(ns_rpc_req *req, const char *json, int64_t len) {
    answer_raw(req, "result", json, len);
}

void ns_rpc_response_raw_error(ns_rpc_req *req, const char *json, int64_t len) {
    answer_raw(req, "error", json, len);
}

void ns_rpc_send_notify(ns_rpc_connection *rpc, const char *text, int64_t len) {
    if (rpc == nullptr || text == nullptr) return;
    if (len <= 0) len = int64_t(strlen(text));
    uint32_t method_len = 0;
    const char *scanned = scan(text, uint32_t(len), "method", &method_len);
    const std::string method = scanned != nullptr ? std::string(scanned, method_len) : "";
    ns_rpc_notify n = {};
    n.rpc = rpc;
    n.text = text;
    n.len = uint32_t(len);
    n.method = method.c_str();
    n.flags = NS_RPC_NOTIFY_F_SENDING;
    emit(rpc, NS_RPC_EV_NOTIFICATION_SENT, &n);
    if (method == "subscription" && ns_rpc_on_log_api != nullptr && upper.log_notify != nullptr)
        upper.log_notify(&n);
    ns_rpc_log(rpc, "<- notification\t| %s | %juB", n.method, uintmax_t(len));
    transport_send(rpc, text, uint32_t(len));
    if (n.flags & NS_RPC_NOTIFY_F_OWNS) json_free(n.json);
}

void ns_rpc_notify_raw(ns_rpc_connection *rpc, const char *method, const char *params,
                       int64_t params_len) {
    jstr_reset(&temp_str);
    jstr_opn_obj(&temp_str);
    jstr_akey_astr(&temp_str, "jsonrpc", 7, "2.0", 3);
    jstr_akey_ustr(&temp_str, "method", 6, method, 0);
    jstr_akey(&temp_str, "params", 6);
    if (params != nullptr && (params_len > 0 || params[0] != 0))
        jstr_raw(&temp_str, params, params_len);
    else
        jstr_raw(&temp_str, "null", 4);
    jstr_cls_obj(&temp_str);
    ns_rpc_send_notify(rpc, temp_str.buf, int64_t(temp_str.len));
}

// ---- Reading own messages back ----

void ns_rpc_parse_outgoing_request(ns_rpc_req *req) {
    if (req == nullptr || (req->flags & NS_RPC_REQ_F_PARSED)) return;
    req->json = json_safe(req->text, int32_t(req->len));
    req->params = member(req->json, "params");
    req->flags |= NS_RPC_REQ_F_PARSED;
}

void ns_rpc_parse_outgoing_response(ns_rpc_resp *resp) {
    if (resp == nullptr || (resp->flags & NS_RPC_RESP_F_PARSED)) return;
    resp->json = json_safe(resp->text, int32_t(resp->len));
    resp->error = member(resp->json, "error");
    resp->result = json_param_tok(resp->json, "result");
    resp->flags |= NS_RPC_RESP_F_PARSED | NS_RPC_RESP_F_OWNS;
}

void ns_rpc_parse_outgoing_notify(ns_rpc_notify *notify) {
    if (notify == nullptr || (notify->flags & NS_RPC_NOTIFY_F_PARSED)) return;
    notify->json = json_safe(notify->text, int32_t(notify->len));
    notify->params = member(notify->json, "params");
    notify->flags |= NS_RPC_NOTIFY_F_PARSED | NS_RPC_NOTIFY_F_OWNS;
}
