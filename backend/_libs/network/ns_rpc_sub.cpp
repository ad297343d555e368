// Subscriptions: the built-in "subscribe" and "unsubscribe", local subscriptions with their data
// and close messages, remote subscriptions at peers with their notifications, proxied ones, and
// what a lost or deleted link does to them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "err.h"
#include "mem.h"
#include "ns_rpc.h"
#include "ns_rpc_internal.h"

using namespace ns_rpc_detail;

// Head of the doubly linked list of local subscriptions; new ones go to the front. Ended ones stay
// linked, skipped by every lookup, until sub_sweep_local frees them while no walk is under way.
ns_rpc_subscription *ns_rpc_subscriptions = nullptr;
// Counts the records in ns_rpc_subscriptions, ended but unswept ones included: raised only when a
// subscribe request creates one, lowered only when a sweep or sub_free takes one out.
uint64_t ns_rpc_stat_subscriptions_count = 0;

namespace {

// Walks that call out hold this up: an ended subscription is freed only when no walk is under
// way, so every callback may end any subscription, the one in hand included.
int walking = 0;
// Keeps walking raised for its scope; copying is deleted, since a copy would lower the count
// twice.
struct walk_guard {
    walk_guard() { walking++; }
    ~walk_guard() { walking--; }
    walk_guard(const walk_guard &) = delete;
    walk_guard &operator=(const walk_guard &) = delete;
};

// Source of serials: make pre-increments it, so the first serial is 1 and each record gets its
// own. remote_answer tells a record from a newer one of the same event and id by it.
uint64_t last_serial = 0;

// Ending only sets a flag, so an ended record can still be reached through a saved next pointer;
// every search and walk filters with this test.
bool live(const ns_rpc_subscription *s) {
    return !(s->flags & NS_RPC_SUB_F_ENDED);
}

// Texts compared as texts; a null one equals only a null one.
bool same(const char *a, const char *b) {
    // For example, same(nullptr, nullptr) is true, while same("a", nullptr) and same(nullptr, "a")
    // are false.
    return a == nullptr ? b == nullptr : b != nullptr && strcmp(a, b) == 0;
}

// A null text stays null, so an absent id is kept as null rather than as an empty string; a failed
// strdup goes to mem_out_of_memory.
char *copy(const char *text) {
    if (text == nullptr) return nullptr;
    char *c = strdup(text);
    if (c == nullptr) mem_out_of_memory("ns_rpc");
    return c;
}

// The record starts zeroed, so cb, options, log_data and the list pointers are null. The name is
// "<link id>:<event>:<id>", measured by a first snprintf with no buffer and written into n + 1
// bytes: link 7, event "ticks" and no id give "7:ticks:(null)". That name is what
// ns_rpc_get_subscription matches and what a proxy sends as the remote id.
ns_rpc_subscription *make(ns_rpc_connection *rpc, const char *event, const char *id,
                          uint8_t flags) {
    auto *s =
        static_cast<ns_rpc_subscription *>(mem_calloc("ns_rpc", 1, sizeof(ns_rpc_subscription)));
    s->rpc = rpc;
    s->event = copy(event);
    s->id = copy(id);
    const int n = snprintf(nullptr, 0, "%u:%s:%s", rpc->id, event, id != nullptr ? id : "(null)");
    s->name = static_cast<char *>(mem_alloc("ns_rpc", size_t(n) + 1));
    snprintf(s->name, size_t(n) + 1, "%u:%s:%s", rpc->id, event, id != nullptr ? id : "(null)");
    s->flags = flags;
    s->serial = ++last_serial;
    return s;
}

// Frees only what the record owns; options is borrowed and left alone. Callers unlink it first.
void release(ns_rpc_subscription *s) {
    free(s->event);
    free(s->id);
    free(s->name);
    free(s->log_data);
    free(s);
}

// Sets prev to null and links the old head back to s, so removal in unlink needs no walk.
void push_front(ns_rpc_subscription **head, ns_rpc_subscription *s) {
    s->prev = nullptr;
    s->next = *head;
    if (*head != nullptr) (*head)->prev = s;
    *head = s;
}

// Works for head, middle and tail, and clears both pointers so the freed record points into no
// list.
void unlink(ns_rpc_subscription **head, ns_rpc_subscription *s) {
    if (s->prev != nullptr) s->prev->next = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    if (*head == s) *head = s->next;
    s->next = s->prev = nullptr;
}

// A linear search of the global list, restricted to this link, ignoring ended records.
ns_rpc_subscription *find_local(const ns_rpc_connection *rpc, const char *event, const char *id) {
    for (ns_rpc_subscription *s = ns_rpc_subscriptions; s != nullptr; s = s->next)
        if (live(s) && s->rpc == rpc && same(s->event, event) && same(s->id, id)) return s;
    return nullptr;
}

// Remote subscriptions live on the link's own list, not the global one, so only that list is
// searched.
ns_rpc_subscription *find_remote(const ns_rpc_connection *rpc, const char *event, const char *id) {
    for (ns_rpc_subscription *s = rpc->remote; s != nullptr; s = s->next)
        if (live(s) && same(s->event, event) && same(s->id, id)) return s;
    return nullptr;
}

// The UNSUBSCRIBING flag stops a second entry for the same record while its event or
// on_unsubscribe callback runs; it is cleared afterwards so a later request can unsubscribe again.
// The record is not ended here: callers decide that.
void unsubscribe_steps(ns_rpc_subscription *s) {
    if (s->flags & NS_RPC_SUB_F_UNSUBSCRIBING) return;
    ns_rpc_log(s->rpc, "unsubscribe from %s", s->name);
    s->flags |= NS_RPC_SUB_F_UNSUBSCRIBING;
    if (s->rpc != nullptr) emit(s->rpc, NS_RPC_EV_UNSUBSCRIBED, s);
    const api_subscription_def *d = ns_rpc_get_api_subscription(s->event);
    if (d != nullptr && d->on_unsubscribe != nullptr) d->on_unsubscribe(s);
    s->flags &= uint8_t(~NS_RPC_SUB_F_UNSUBSCRIBING);
}

// ---- "subscribe" and "unsubscribe" ----

// What a request asks for, copied out of it: it is answered (and freed) before the callbacks.
struct asked {
    // One entry per non-null name given; with no "event" param at all, a single nullopt that
    // matches every event of the list.
    std::vector<std::optional<std::string>> names;  // nullopt: every event
    std::optional<std::string> id;
    // Copied because the request, and its params with it, is freed by the answer before the
    // callbacks run; the destructor frees the copy.
    json_token *options = nullptr;  // a standalone copy
    std::vector<std::string> matches;

    ~asked() { json_free(options); }
    const char *id_text() const { return id ? id->c_str() : nullptr; }
};

// Uses the token's length, so the text is not cut at the token's end; a token with no string gives
// an empty text.
std::string text_of(json_token *t) {
    const char *s = json_toktostr(t);
    return s != nullptr ? std::string(s, size_t(json_tol(t))) : std::string();
}

// Reads the params and answers: {"events":[...]} with every matching event of the list, in its
// order, once per requested name that matches; 2452 when none does. False when answered 2452.
bool read_and_answer(ns_rpc_req *req, const char *events, asked *a) {
    json_token *ev = member(req->params, "event");
    if (ev != nullptr && ev->type == JSON_ARRAY) {
        for (json_token *el = json_first(ev); el != nullptr; el = json_next(el))
            if (!json_is_null(el)) a->names.emplace_back(text_of(el));
    } else if (ev != nullptr) {
        a->names.emplace_back(text_of(ev));
    } else {
        a->names.emplace_back(std::nullopt);
    }
    if (json_token *id = member(req->params, "id"); id != nullptr) a->id = text_of(id);
    a->options = json_copy(member(req->params, "options"));
    // With no event list nothing can match, and the request gets the 2452 error.
    if (events != nullptr) {
        int32_t count = 0;
        char **list = split_list(events, &count);
        // The event list is the outer loop, so matches follow its order: list "a,b" with names
        // ["b","a","b"] gives ["a","b","b"]. A name given twice, or nullopt beside a name, yields
        // a duplicate match.
        for (int32_t e = 0; e < count; e++)
            for (const auto &name : a->names)
                if (!name || *name == list[e]) a->matches.emplace_back(list[e]);
        free_list(list, count);
    }
    // The answer is sent before any subscription is made or called back, whatever the callbacks do
    // later.
    if (a->matches.empty()) {
        ns_rpc_response_err(req, NS_RPC_ERROR_SUBSCRIPTION_EVENT);
        return false;
    }
    jstr w = {};
    jstr_opn_obj(&w);
    jstr_akey(&w, "events", 6);
    jstr_opn_arr(&w);
    for (const auto &m : a->matches) jstr_ustr(&w, m.c_str(), int64_t(m.size()));
    jstr_cls_arr(&w);
    jstr_cls_obj(&w);
    ns_rpc_response_raw_result(req, w.buf, int64_t(w.len));
    jstr_free(&w);
    return true;
}

// Only marks the record: it stays linked until a sweep frees it, and links_need_poll is raised
// with it.
void end(ns_rpc_subscription *s) {
    s->flags |= NS_RPC_SUB_F_ENDED;
    links_need_poll = true;
}

// ---- Messages to subscribers ----

// A "subscription" notification to s in temp_str: open_note writes up to the id, send_note
// closes it and sends it on the subscriber's link.
void open_note(const ns_rpc_subscription *s) {
    // temp_str is shared, so a note is built and sent in one go; anything written to it between
    // open_note and send_note goes into this note.
    jstr_reset(&temp_str);
    ns_rpc_subscription_open_note(&temp_str, s);
}

void send_note(ns_rpc_subscription *s) {
    // Closes the params object, then the message object that open_note opened.
    jstr_cls_obj(&temp_str);
    jstr_cls_obj(&temp_str);
    ns_rpc_send_notify(s->rpc, temp_str.buf, int64_t(temp_str.len));
}

// The data is written raw, as JSON text of len bytes; null data gives a note without "data".
void send_data(ns_rpc_subscription *s, const char *data, int32_t len) {
    ns_rpc_log(s->rpc, "subscription message data for %s, len: %u", s->name, unsigned(len));
    open_note(s);
    if (data != nullptr) jstr_akey_raw(&temp_str, "data", 4, data, len);
    send_note(s);
}

// With no message the text for the code from errstr is sent.
void send_close(ns_rpc_subscription *s, int code, const char *message) {
    if (message == nullptr) message = errstr(code);
    ns_rpc_log(s->rpc, "subscription message close for %s, error: %s", s->name, message);
    open_note(s);
    jstr_akey_bool(&temp_str, "close", 5, 1);
    jstr_akey(&temp_str, "error", 5);
    jstr_opn_obj(&temp_str);
    jstr_akey_int(&temp_str, "code", 4, code);
    jstr_akey_ustr(&temp_str, "message", 7, message, 0);
    jstr_cls_obj(&temp_str);
    send_note(s);
}

// Every local subscription selected by sub or event that is not ended, in list order.
template <class F>
void each_selected(ns_rpc_subscription *sub, const char *event, F visit) {
    // A given subscription is visited alone, and only if it is live and matches event when one is
    // given.
    if (sub != nullptr) {
        if (live(sub) && (event == nullptr || same(sub->event, event))) visit(sub);
        return;
    }
    // The guard keeps ended records from being freed during the walk, and next is read before
    // visit, so a visit may end any subscription, this one included.
    walk_guard g;
    ns_rpc_subscription *next;
    for (ns_rpc_subscription *s = ns_rpc_subscriptions; s != nullptr; s = next) {
        next = s->next;
        if (live(s) && (event == nullptr || same(s->event, event))) visit(s);
    }
}

// ---- Remote subscriptions ----

// Params of "subscribe" and "unsubscribe" to a publisher.
void write_params(jstr *w, const char *event, const char *id, const char *options, int32_t len) {
    jstr_opn_obj(w);
    jstr_akey_ustr(w, "event", 5, event, 0);
    if (id != nullptr) jstr_akey_ustr(w, "id", 2, id, 0);
    // Options are written raw and left out when empty: a non-positive len with an empty first
    // character.
    if (options != nullptr && (len > 0 || options[0] != 0))
        jstr_akey_raw(w, "options", 7, options, len);
    jstr_cls_obj(w);
}

// The answer to an own "subscribe" or "unsubscribe": an error (2450 and 2451 included) closes
// the remote subscription the request was sent for, found by its serial, so that a late failure
// never closes a newer subscription of the same event and id.
void remote_answer(ns_rpc_req *req, ns_rpc_resp *resp, void *user) {
    // A successful answer changes nothing; only an error, on a request still tied to a link, is
    // handled.
    if (resp->error == nullptr || req->rpc == nullptr) return;
    // The serial travels through the user pointer set by send_remote.
    const uint64_t serial = uint64_t(reinterpret_cast<uintptr_t>(user));
    for (ns_rpc_subscription *s = req->rpc->remote; s != nullptr; s = s->next) {
        // An ended record is skipped, so a full unsubscribe that already ended it is not closed a
        // second time.
        if (s->serial != serial || !live(s)) continue;
        s->error = resp->error;
        s->flags |= NS_RPC_SUB_F_CLOSE_RECEIVED | NS_RPC_SUB_F_ENDED;
        links_need_poll = true;
        // The guard keeps the callback from freeing any remote record under this loop.
        walk_guard g;
        if (s->cb != nullptr) s->cb(s, s->cb_user);
        // The error belongs to the response, which outlives only this call, so it is not kept.
        s->error = nullptr;
        return;
    }
}

void send_remote(ns_rpc_connection *rpc, const char *method, ns_rpc_subscription *s,
                 const char *event, const char *id, const char *options, int32_t len) {
    jstr p = {};
    write_params(&p, event, id, options, len);
    ns_rpc_request(rpc, method, p.buf, int64_t(p.len), remote_answer,
                   reinterpret_cast<void *>(uintptr_t(s->serial)));
    jstr_free(&p);
}

// A proxied subscription's notifications go on to the local subscription named by its id.
void proxy_cb(ns_rpc_subscription *remote, void *) {
    // The remote id is the local subscription's name, set by ns_rpc_subscribe_proxy.
    ns_rpc_subscription *local = ns_rpc_get_subscription(remote->id);
    if (local == nullptr) {
        // With the local subscriber gone, the remote record is ended here; no unsubscribe request
        // is sent.
        unsubscribe_steps(remote);
        end(remote);
        return;
    }
    // A close without an error closes the client's subscription too: the sibling's is gone.
    if (remote->error != nullptr || (remote->flags & NS_RPC_SUB_F_CLOSE_RECEIVED)) {
        const int code = int(json_int(remote->error, "code"));
        const char *m = json_str(remote->error, "message");
        // The message is copied before the local unsubscribe steps run their callbacks.
        const std::string message = m != nullptr ? m : "";
        unsubscribe_steps(local);
        ns_rpc_subscription_close(local, nullptr, code, m != nullptr ? message.c_str() : nullptr);
        return;
    }
    int32_t n = 0;
    // The remote data token is turned back into text for the local subscriber.
    const char *data = json_stringify_buf(&temp_json_buffer, remote->data, &n);
    ns_rpc_subscription_data(local, nullptr, data, n);
}

}  // namespace

namespace ns_rpc_detail {

// The built-in handlers match against api_subscription_events.
void sub_subscribe(ns_rpc_req *req) {
    ns_rpc_process_subscribe_request(req, api_subscription_events);
}

void sub_unsubscribe(ns_rpc_req *req) {
    ns_rpc_process_unsubscribe_request(req, api_subscription_events);
}

void sub_sweep_local() {
    // While any walk is under way nothing is freed; ended records wait for a later call.
    if (walking > 0) return;
    ns_rpc_subscription *next;
    for (ns_rpc_subscription *s = ns_rpc_subscriptions; s != nullptr; s = next) {
        next = s->next;
        if (live(s)) continue;
        ns_rpc_log(s->rpc, "delete subscription %s", s->name);
        unlink(&ns_rpc_subscriptions, s);
        if (s->rpc != nullptr) s->rpc->subscriptions--;
        ns_rpc_stat_subscriptions_count--;
        release(s);
    }
}

void sub_sweep_remote(ns_rpc_connection *rpc) {
    // Raising links_need_poll here asks for another call, as the sweep could not run now.
    if (walking > 0) {
        links_need_poll = true;
        return;
    }
    ns_rpc_subscription *next;
    for (ns_rpc_subscription *s = rpc->remote; s != nullptr; s = next) {
        next = s->next;
        if (live(s)) continue;
        ns_rpc_log(rpc, "delete remote subscription %s", s->name);
        unlink(&rpc->remote, s);
        release(s);
    }
}

void sub_link_down(ns_rpc_connection *rpc) {
    {
        walk_guard g;
        if (rpc->remote != nullptr) {
            char text[128];
            snprintf(text, sizeof text, "{\"code\":%d, \"message\":\"%s\"}",
                     NS_RPC_ERROR_DISCONNECTED, errstr(NS_RPC_ERROR_DISCONNECTED));
            // One error token serves every callback of the loop and is freed after it.
            json_token *error = json_safe(text, -1);
            ns_rpc_subscription *next;
            for (ns_rpc_subscription *s = rpc->remote; s != nullptr; s = next) {
                next = s->next;
                if (!live(s)) continue;
                // Ended before the callback, so the callback sees a closed record and a link-down
                // close even without a listener.
                end(s);
                if (s->cb == nullptr) continue;
                s->error = error;
                s->data = nullptr;
                s->flags |= NS_RPC_SUB_F_CLOSE_RECEIVED;
                s->cb(s, s->cb_user);
                s->error = nullptr;
            }
            json_free(error);
        }
        ns_rpc_subscription *next;
        // The link's count is not lowered in this loop, so the test only skips the walk for a link
        // with no local subscriptions.
        for (ns_rpc_subscription *s = ns_rpc_subscriptions; s != nullptr && rpc->subscriptions != 0;
             s = next) {
            next = s->next;
            if (s->rpc != rpc || !live(s)) continue;
            // Null options make on_unsubscribe see a full unsubscribe.
            s->options = nullptr;
            unsubscribe_steps(s);
            end(s);
        }
    }
    sub_sweep_local();
}

void sub_link_deleted(ns_rpc_connection *rpc) {
    // The record goes now, whatever waits for removal: nothing may point at it afterwards.
    while (rpc->remote != nullptr) {
        ns_rpc_subscription *s = rpc->remote;
        ns_rpc_log(rpc, "delete remote subscription %s", s->name);
        unlink(&rpc->remote, s);
        release(s);
    }
    // Local records are ended and detached rather than freed; the count is lowered here and rpc
    // set null, so the sweep does not lower it a second time, and data sent to a detached one is
    // dropped.
    for (ns_rpc_subscription *s = ns_rpc_subscriptions; s != nullptr; s = s->next) {
        if (s->rpc != rpc) continue;
        end(s);
        s->rpc = nullptr;
        rpc->subscriptions--;
    }
    sub_sweep_local();
}

void sub_remote_data(ns_rpc_notify *notify) {
    const json_token *params = notify->params;
    const char *event = json_str(params, "event");
    const char *id = json_str(params, "id");
    // A notification for no known remote subscription is ignored.
    ns_rpc_subscription *s = find_remote(notify->rpc, event, id);
    if (s == nullptr) return;
    if (s->log_data != nullptr) ns_rpc_api_log_incoming_subscription(notify, event, s->log_data);
    // A close ends the subscription even when nobody listens to it.
    if (json_bool(params, "close")) {
        s->flags |= NS_RPC_SUB_F_CLOSE_RECEIVED | NS_RPC_SUB_F_ENDED;
        links_need_poll = true;
    }
    if (s->cb == nullptr) return;
    // Data and error point into the notification, so they are cleared once the callback returns.
    s->data = member(params, "data");
    s->error = member(params, "error");
    walk_guard g;
    s->cb(s, s->cb_user);
    s->data = s->error = nullptr;
}

void sub_free() {
    // Every link is gone by now; whatever is left is freed without further ado.
    while (ns_rpc_subscriptions != nullptr) {
        ns_rpc_subscription *s = ns_rpc_subscriptions;
        unlink(&ns_rpc_subscriptions, s);
        ns_rpc_stat_subscriptions_count--;
        release(s);
    }
}

}  // namespace ns_rpc_detail

// ---- Requests of subscribers ----

void ns_rpc_process_subscribe_request(ns_rpc_req *req, const char *events) {
    if (req == nullptr) return;
    ns_rpc_connection *rpc = req->rpc;
    asked a;
    // The request is answered even when it has no link; only then does a null link stop it.
    if (!read_and_answer(req, events, &a)) return;
    if (rpc == nullptr) return;
    walk_guard g;
    for (const auto &event : a.matches) {
        // A callback may have taken the link down: nothing is made on a link that is down.
        if (!(rpc->flags & NS_RPC_F_CONNECTED)) break;
        // An existing live record for the event and id is reused, so a repeated subscribe runs the
        // callbacks again without a second record.
        ns_rpc_subscription *s = find_local(rpc, event.c_str(), a.id_text());
        if (s == nullptr) {
            s = make(rpc, event.c_str(), a.id_text(), 0);
            ns_rpc_log(rpc, "create subscription %s", s->name);
            push_front(&ns_rpc_subscriptions, s);
            rpc->subscriptions++;
            ns_rpc_stat_subscriptions_count++;
        }
        // Options are lent only while the callbacks run, as a's copy is freed when this function
        // returns.
        s->options = a.options;
        ns_rpc_log(rpc, "subscribe for %s", s->name);
        emit(rpc, NS_RPC_EV_SUBSCRIBED, s);
        const api_subscription_def *d = ns_rpc_get_api_subscription(s->event);
        if (d != nullptr && d->on_subscribe != nullptr) d->on_subscribe(s);
        s->options = nullptr;
    }
}

void ns_rpc_process_unsubscribe_request(ns_rpc_req *req, const char *events) {
    if (req == nullptr) return;
    ns_rpc_connection *rpc = req->rpc;
    asked a;
    if (!read_and_answer(req, events, &a) || rpc == nullptr) return;
    walk_guard g;
    for (const auto &event : a.matches) {
        int n = 0;
        // Every live subscription of this link for the event and id; the array is freed after the
        // loop.
        ns_rpc_subscription **subs =
            ns_rpc_get_subscriptions(rpc->id, event.c_str(), a.id_text(), &n);
        for (int i = 0; i < n; i++) {
            ns_rpc_subscription *s = subs[i];
            // An earlier callback may have ended this one already.
            if (!live(s)) continue;
            s->options = a.options;
            unsubscribe_steps(s);
            // Options make a partial change, unless the callback cleared them.
            if (s->options == nullptr) end(s);
            s->options = nullptr;
        }
        free(subs);
    }
}

// ---- Local subscriptions ----

void ns_rpc_subscription_data(ns_rpc_subscription *sub, const char *event, const char *data,
                              int32_t len) {
    // A non-positive len means text: it is measured with strlen, so "" gives length 0.
    if (data != nullptr && len <= 0) len = int32_t(strlen(data));
    each_selected(sub, event, [&](ns_rpc_subscription *s) {
        // A detached subscription, whose link was deleted, gets nothing.
        if (s->rpc != nullptr) send_data(s, data, len);
    });
}

void ns_rpc_subscription_close(ns_rpc_subscription *sub, const char *event, int code,
                               const char *message) {
    each_selected(sub, event, [&](ns_rpc_subscription *s) {
        // Ended whether or not a close goes out: code 0, or a link that is not connected, ends it
        // silently.
        end(s);
        if (code != 0 && s->rpc != nullptr && (s->rpc->flags & NS_RPC_F_CONNECTED))
            send_close(s, code, message);
    });
}

// A linear search by name over live records only.
ns_rpc_subscription *ns_rpc_get_subscription(const char *name) {
    if (name == nullptr) return nullptr;
    for (ns_rpc_subscription *s = ns_rpc_subscriptions; s != nullptr; s = s->next)
        if (live(s) && strcmp(s->name, name) == 0) return s;
    return nullptr;
}

ns_rpc_subscription **ns_rpc_get_subscriptions(uint32_t link_id, const char *event, const char *id,
                                               int *count) {
    std::vector<ns_rpc_subscription *> found;
    for (ns_rpc_subscription *s = ns_rpc_subscriptions; s != nullptr; s = s->next) {
        if (!live(s) || s->rpc == nullptr) continue;
        // Link id 0, a null event and a null id each match any value.
        if (link_id != 0 && s->rpc->id != link_id) continue;
        if (event != nullptr && !same(s->event, event)) continue;
        if (id != nullptr && !same(s->id, id)) continue;
        found.push_back(s);
    }
    // At least one slot is allocated, so even an empty result is an array the caller frees.
    auto **out = static_cast<ns_rpc_subscription **>(
        mem_alloc("ns_rpc", sizeof(ns_rpc_subscription *) * (found.empty() ? 1 : found.size())));
    for (size_t i = 0; i < found.size(); i++) out[i] = found[i];
    if (count != nullptr) *count = int(found.size());
    return out;
}

int ns_rpc_subscription_count(const char *event) {
    int n = 0;
    for (const ns_rpc_subscription *s = ns_rpc_subscriptions; s != nullptr; s = s->next)
        if (live(s) && (event == nullptr || same(s->event, event))) n++;
    return n;
}

// ---- Remote and proxied subscriptions ----

void ns_rpc_subscribe(ns_rpc_connection *rpc, const char *event, const char *id,
                      const char *options, int32_t len, ns_rpc_subscription_cb cb, void *user) {
    if (rpc == nullptr || event == nullptr) return;
    // An existing live record for the same event and id is reused, and its callback replaced.
    ns_rpc_subscription *s = find_remote(rpc, event, id);
    if (s == nullptr) {
        s = make(rpc, event, id, NS_RPC_SUB_F_REMOTE);
        ns_rpc_log(rpc, "create remote subscription %s", s->name);
        push_front(&rpc->remote, s);
    }
    s->cb = cb;
    s->cb_user = user;
    // A pending log selection is taken over once and cleared, so it applies to this subscription
    // only.
    if (api_log_next_incoming_subscription_params != nullptr) {
        free(s->log_data);
        s->log_data = api_log_next_incoming_subscription_params;
        api_log_next_incoming_subscription_params = nullptr;
    }
    // A subscribe request is sent on every call, for a reused record too.
    send_remote(rpc, "subscribe", s, event, id, options, len);
}

void ns_rpc_unsubscribe(ns_rpc_connection *rpc, const char *event, const char *id,
                        const char *options, int32_t len, ns_rpc_subscription_cb cb, void *user) {
    if (rpc == nullptr) return;
    // The same emptiness test as write_params: empty options mean a full unsubscribe.
    const bool partial = options != nullptr && (len > 0 || options[0] != 0);
    walk_guard g;
    ns_rpc_subscription *next;
    for (ns_rpc_subscription *s = rpc->remote; s != nullptr; s = next) {
        next = s->next;
        if (!live(s) || (event != nullptr && !same(s->event, event)) ||
            (id != nullptr && !same(s->id, id)))
            continue;
        s->cb = cb;
        s->cb_user = user;
        send_remote(rpc, "unsubscribe", s, event, id, options, len);
        // A full unsubscribe ends the record at once; an error answering it later is skipped by
        // remote_answer, as the record is ended.
        if (!partial) end(s);
    }
}

void ns_rpc_subscribe_proxy(ns_rpc_connection *rpc, const char *event, const char *options,
                            int32_t len, ns_rpc_subscription *local) {
    if (rpc == nullptr || event == nullptr || local == nullptr) return;
    // Set just before ns_rpc_subscribe, which takes the selection over and clears it.
    ns_rpc_api_log_next_subscription("event", "$events", "data");
    ns_rpc_subscribe(rpc, event, local->name, options, len, proxy_cb, nullptr);
}

void ns_rpc_unsubscribe_proxy(ns_rpc_connection *rpc, const char *event, const char *options,
                              int32_t len, ns_rpc_subscription *local) {
    if (rpc == nullptr || local == nullptr) return;
    // The selections are set only for a request that goes out, lest they stick to another one.
    bool any = false;
    // Looks for a live remote record proxying this local subscription, for the event when one is
    // given.
    for (const ns_rpc_subscription *s = rpc->remote; s != nullptr && !any; s = s->next)
        any = live(s) && (event == nullptr || same(s->event, event)) && same(s->id, local->name);
    if (!any) return;
    ns_rpc_api_log_next_request("event", "$events");
    ns_rpc_unsubscribe(rpc, event, local->name, options, len, proxy_cb, nullptr);
}

// Leaves both the message and its params object open: the caller adds members and closes both, as
// send_note does.
void ns_rpc_subscription_open_note(jstr *w, const ns_rpc_subscription *sub) {
    jstr_opn_obj(w);
    jstr_akey_astr(w, "jsonrpc", 7, "2.0", 3);
    jstr_akey_astr(w, "method", 6, "subscription", 12);
    jstr_akey(w, "params", 6);
    jstr_opn_obj(w);
    jstr_akey_ustr(w, "event", 5, sub->event, 0);
    if (sub->id != nullptr) jstr_akey_ustr(w, "id", 2, sub->id, 0);
}
