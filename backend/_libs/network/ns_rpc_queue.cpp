// The request queue of a link: putting in and taking out with the pin of the record, lookups,
// the delivery of answers to own requests, the errors the layer makes for them (2450, 2451) and
// the walks that fail, expire, drop or send queued requests, and the fair turns of dispatch.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "err.h"
#include "ns_rpc.h"
#include "ns_rpc_internal.h"

namespace ns_rpc_detail {
ns_rpc_connection orphans = {};
}  // namespace ns_rpc_detail

using namespace ns_rpc_detail;

namespace {

// Walks over a queue, innermost last. Taking a request out moves every walk that was about to
// visit it on to its successor, so a callback may answer or fail any request of the queue.
struct walk {
    ns_rpc_req *next;
    walk *outer;
};
walk *walks = nullptr;

// The received requests that are queued: an answer call given a request that was answered
// already (its record freed) is refused by this test, without reading the record.
std::unordered_set<const ns_rpc_req *> received;

// The received requests that are queued by uid and by link and id: a link whose requests wait
// for their turns holds thousands, and every arrival, dispatch and answer looks one up.
std::unordered_map<uint64_t, ns_rpc_req *> by_uid;
struct id_key {
    const ns_rpc_connection *rpc;
    std::string_view id;
    bool operator==(const id_key &o) const { return rpc == o.rpc && id == o.id; }
};
struct id_hash {
    size_t operator()(const id_key &k) const {
        return std::hash<std::string_view>()(k.id) ^ std::hash<const void *>()(k.rpc);
    }
};
std::unordered_map<id_key, ns_rpc_req *, id_hash> by_id;

id_key key_of(const ns_rpc_req *r) {
    return {r->rpc, std::string_view(r->id, r->id_len)};
}

void unindex_id(const ns_rpc_req *r) {
    if (const auto it = by_id.find(key_of(r)); it != by_id.end() && it->second == r)
        by_id.erase(it);
}

template <class F>
void each(ns_rpc_connection *holder, F visit) {
    walk w{holder->queue, walks};
    walks = &w;
    while (w.next != nullptr) {
        ns_rpc_req *r = w.next;
        w.next = r->next;
        visit(r);
    }
    walks = w.outer;
}

ns_rpc_connection *holder_of(ns_rpc_req *r) {
    return r->rpc != nullptr ? r->rpc : &orphans;
}

bool same_id(const ns_rpc_req *r, const char *id, uint32_t id_len) {
    return r->id_len == id_len && memcmp(r->id, id, id_len) == 0;
}

void fail(ns_rpc_req *r, int code);

// One waiting request: its record and its uid, so that a record freed (answered or dropped
// before its turn) and reused is told from the request it was. Or, with no record, the rest of a
// batch: its next element, whose parse and text the entry owns (json_free of the element).
struct waiting_req {
    ns_rpc_req *r;
    uint64_t uid;
    json_token *batch;
};
// The parse of the batch whose element is being processed, and whether its link's waiting went
// meanwhile: then the parse is freed once the element is done, not under it.
const json_ctx *batch_in_use = nullptr;
bool batch_forgotten = false;

void free_batch(json_token *el) {
    if (el->ctx == batch_in_use)
        batch_forgotten = true;
    else
        json_free(el);
}
// The links with requests waiting for their turn, by link id (a deleted link leaves it), each
// with its link and its requests in the order they came. Ordered by id, so that a turn serves
// them round from where the last one started, one link on.
struct waiting_link {
    ns_rpc_connection *rpc;
    std::deque<waiting_req> reqs;
};
std::map<uint32_t, waiting_link> waiting;
// The loop turn in progress, counted by the turn handler.
uint64_t turn = 1;
// The dispatches of this turn, out of ns_rpc_param_turn_dispatch: the links with more to do
// share the one allowance, so that the turn's work stays bounded however many of them there are.
uint32_t turn_spent = 0;
// The link id from which the next turn's shares are handed out: it moves on every turn, so that
// the rounding of the shares favours no link for long.
uint32_t share_start = 0;

// The link's dispatches in this turn.
uint32_t dispatched_now(ns_rpc_connection *rpc) {
    if (rpc->turn != turn) {
        rpc->turn = turn;
        rpc->turn_dispatched = 0;
    }
    return rpc->turn_dispatched;
}

// Counts a dispatch of the link in this turn when it may have one: its own ones always, even
// once the allowance is spent (every link that has work gets its turn), a further one while the
// allowance lasts and the link has had fewer than cap. A link that floods owns only its first:
// its calls come out of the allowance, so that several of them cannot take a turn's length each.
bool spend(ns_rpc_connection *rpc, uint32_t cap) {
    const uint32_t now = dispatched_now(rpc);
    const uint32_t own = rpc->waited + 1 >= turn ? 1 : std::max<uint32_t>(ns_rpc_param_turn_own, 1);
    if (now >= own && (turn_spent >= ns_rpc_param_turn_dispatch || now >= cap)) return false;
    turn_spent++;
    rpc->turn_dispatched++;
    return true;
}

}  // namespace

namespace ns_rpc_detail {

json_token *member(const json_token *el, const char *key) {
    json_token *t = json_param_tok(el, key);
    return t == nullptr || json_is_null(t) ? nullptr : t;
}

void queue_put(ns_rpc_req *r) {
    ns_rpc_connection *h = holder_of(r);
    ns_rpc_log(r->rpc, "add request %s to queue", r->id);
    if (ns_connection *nc = ns_rpc_get_nc(r->rpc); nc == nullptr) {
        links_need_poll = true;
    } else if (!(nc->flags & NS_F_PINNED)) {
        nc->flags |= NS_F_PINNED;
        pinned_links++;
    }
    r->queued = uint64_t(ns_clock());
    r->prev = nullptr;
    r->next = h->queue;
    if (h->queue != nullptr) h->queue->prev = r;
    h->queue = r;
    h->queue_len++;
    if (r->flags & NS_RPC_REQ_F_RECEIVED) {
        received.insert(r);
        by_uid[r->uid] = r;
        by_id.emplace(key_of(r), r);
    } else {
        h->own_queued++;
    }
}

void set_received_id(ns_rpc_req *r, char *id) {
    unindex_id(r);
    r->id = id;
    by_id.emplace(key_of(r), r);
}

bool is_queued(const ns_rpc_req *r) {
    return received.count(r) != 0;
}

void queue_take(ns_rpc_req *r) {
    ns_rpc_connection *h = holder_of(r);
    ns_rpc_log(r->rpc, "del request %s from queue", r->id);
    for (walk *w = walks; w != nullptr; w = w->outer)
        if (w->next == r) w->next = r->next;
    if (r->prev != nullptr) r->prev->next = r->next;
    if (r->next != nullptr) r->next->prev = r->prev;
    if (h->queue == r) h->queue = r->next;
    r->next = r->prev = nullptr;
    h->queue_len--;
    if (received.erase(r) != 0) {
        by_uid.erase(r->uid);
        unindex_id(r);
    } else {
        h->own_queued--;
    }
    if (h->queue != nullptr) return;
    if (ns_connection *nc = ns_rpc_get_nc(r->rpc); nc != nullptr && (nc->flags & NS_F_PINNED)) {
        nc->flags &= ~NS_F_PINNED;
        pinned_links--;
    }
}

void free_req(ns_rpc_req *r) {
    if (r->flags & NS_RPC_REQ_F_OWN) {
        free(r->text);
        free(r->id);
        free(r->method);
        free(r->log_request);
        free(r->log_response);
        if (r->json != nullptr) json_free(r->json);
    } else if (r->flags & NS_RPC_REQ_F_OWNS) {
        json_free(r->json);
    }
    free(r);
}

ns_rpc_req *find(ns_rpc_connection *rpc, const char *id, uint32_t id_len, uint8_t direction) {
    if (direction != NS_RPC_REQ_F_OWN) {
        // Ids of a link's received requests are unique: at most one can match.
        const auto it = by_id.find({rpc, std::string_view(id, id_len)});
        ns_rpc_req *r = it != by_id.end() ? it->second : nullptr;
        if (direction == 0 && r != nullptr) return r;
        if (direction != 0) return r != nullptr && !(r->flags & kBusy) ? r : nullptr;
    }
    if (rpc->own_queued == 0) return nullptr;
    for (ns_rpc_req *r = rpc->queue; r != nullptr; r = r->next) {
        if (!(r->flags & NS_RPC_REQ_F_OWN) || (direction != 0 && (r->flags & kBusy))) continue;
        if (same_id(r, id, id_len)) return r;
    }
    return nullptr;
}

ns_rpc_req *find_uid(ns_rpc_connection *rpc, uint64_t uid) {
    const auto it = by_uid.find(uid);
    return it != by_uid.end() && it->second->rpc == rpc ? it->second : nullptr;
}

void deliver(ns_rpc_req *r, ns_rpc_resp *resp) {
    r->flags |= kBusy;
    if (r->log_response != nullptr && upper.log_response != nullptr)
        upper.log_response(resp, r->log_response);
    if (r->rpc != nullptr) emit(r->rpc, NS_RPC_EV_RESPONSE_RECEIVED, resp);
    if (r->cb != nullptr) r->cb(r, resp, r->user);
    queue_take(r);
    free_req(r);
}

void write_layer_error(jstr *w, const char *id, uint32_t id_len, int code) {
    jstr_opn_obj(w);
    jstr_akey_astr(w, "jsonrpc", 7, "2.0", 3);
    jstr_akey_ustr(w, "id", 2, id_len != 0 ? id : "", id_len);
    jstr_akey(w, "error", 5);
    jstr_opn_obj(w);
    jstr_akey_int(w, "code", 4, code);
    jstr_akey_ustr(w, "message", 7, errstr(code), 0);
    jstr_cls_obj(w);
    jstr_cls_obj(w);
}

void clean_queue(ns_rpc_connection *rpc, bool drop_received) {
    each(rpc, [&](ns_rpc_req *r) {
        if (r->flags & kBusy) return;
        if (r->flags & NS_RPC_REQ_F_OWN) {
            fail(r, NS_RPC_ERROR_DISCONNECTED);
        } else if (drop_received) {
            queue_take(r);
            free_req(r);
        }
    });
}

void drop_queue(ns_rpc_connection *rpc) {
    clean_queue(rpc, true);
}

void expire_requests(ns_rpc_connection *rpc, int64_t now) {
    // Every pass visits every link: an idle one must cost no more than this test.
    if (rpc->queue == nullptr) return;
    ns_connection *nc = ns_rpc_get_nc(rpc);
    const uint64_t timeout = nc != nullptr ? nc->timeout : 0;
    each(rpc, [&](ns_rpc_req *r) {
        if ((r->flags & kBusy) || !(r->flags & NS_RPC_REQ_F_OWN)) return;
        if (!(r->flags & (NS_RPC_REQ_F_SENT | NS_RPC_REQ_F_HELD)))
            fail(r, NS_RPC_ERROR_DISCONNECTED);
        else if (now >= int64_t(r->queued) && uint64_t(now) - r->queued >= timeout)
            fail(r, NS_RPC_ERROR_TIMEOUT);
    });
}

void fail_orphans() {
    each(&orphans, [](ns_rpc_req *r) {
        if (!(r->flags & kBusy)) fail(r, NS_RPC_ERROR_DISCONNECTED);
    });
}

bool take_turn(ns_rpc_connection *rpc) {
    if (ns_rpc_param_turn_dispatch == 0) return true;
    if (!waiting.empty() && waiting.count(rpc->id) != 0) return false;
    return spend(rpc, ns_rpc_param_turn_dispatch);
}

void wait_turn(ns_rpc_req *r) {
    waiting_link &w = waiting[r->rpc->id];
    w.rpc = r->rpc;
    r->rpc->waited = turn;
    w.reqs.push_back({r, r->uid, nullptr});
}

void wait_batch(ns_rpc_connection *rpc, json_ctx *ctx, json_token *el) {
    const ptrdiff_t at = el - ctx->tokens;
    json_token *root = json_detach(ctx);
    if (root == nullptr) return;
    waiting_link &w = waiting[rpc->id];
    w.rpc = rpc;
    rpc->waited = turn;
    w.reqs.push_back({nullptr, 0, root + at});
}

bool has_waiting(const ns_rpc_connection *rpc) {
    return !waiting.empty() && waiting.count(rpc->id) != 0;
}

bool dispatch_waiting() {
    // The ids first, from where this turn's shares start round to the link before it: a handler
    // may delete any link, which takes its entry away.
    std::vector<uint32_t> ids;
    if (inited) {
        ids.reserve(waiting.size());
        const auto from = waiting.lower_bound(share_start);
        for (auto it = from; it != waiting.end(); ++it) ids.push_back(it->first);
        for (auto it = waiting.begin(); it != from; ++it) ids.push_back(it->first);
    }
    if (!ids.empty()) share_start = ids.front() + 1;
    for (size_t i = 0; i < ids.size(); i++) {
        const uint32_t id = ids[i];
        // What is left of the turn's allowance, shared among the links not yet served; one that
        // takes less leaves the rest to those after it.
        const uint32_t left =
            ns_rpc_param_turn_dispatch > turn_spent ? ns_rpc_param_turn_dispatch - turn_spent : 0;
        const uint32_t links_left = uint32_t(ids.size() - i);
        uint32_t cap = 0;
        // The share's answers go out in one write, not one each.
        if (const auto it = waiting.find(id); it != waiting.end()) {
            cap = dispatched_now(it->second.rpc) + (left + links_left - 1) / links_left;
            hold_output(it->second.rpc);
        }
        for (;;) {
            const auto it = waiting.find(id);
            if (it == waiting.end()) break;
            waiting_link &w = it->second;
            if (w.reqs.empty()) {
                ns_rpc_connection *done = w.rpc;
                waiting.erase(it);
                release_output();
                // The messages the link sent meanwhile wait in its read buffer, and behind them in
                // its socket, which was left unread.
                if (ns_connection *nc = ns_rpc_get_nc(done);
                    nc != nullptr && (done->flags & NS_RPC_F_WS) && !(nc->flags & NS_F_CLOSED)) {
                    if (nc->rbuf.pos < nc->rbuf.length)
                        if (const int rc = ns_parse(nc); rc != 0) ns_error(nc, uint16_t(rc));
                    if (!has_waiting(done) && !(nc->flags & NS_F_CLOSED) && nc->pending_error == 0)
                        ns_resume_read(nc);
                }
                break;
            }
            ns_rpc_connection *rpc = w.rpc;
            const waiting_req next = w.reqs.front();
            if (next.r == nullptr) {
                // The next element of a batch, counted as a dispatch whatever it turns out to be.
                if (ns_rpc_param_turn_dispatch != 0 && !spend(rpc, cap)) break;
                json_token *after = json_next(next.batch);
                if (after != nullptr)
                    w.reqs.front().batch = after;
                else
                    w.reqs.pop_front();
                batch_in_use = next.batch->ctx;
                batch_forgotten = false;
                take_element(rpc, next.batch);
                batch_in_use = nullptr;
                if (after == nullptr || batch_forgotten) json_free(next.batch);
                continue;
            }
            // Answered or dropped before its turn: nothing to dispatch, and no share used.
            if (!is_queued(next.r) || next.r->uid != next.uid || next.r->rpc != rpc) {
                w.reqs.pop_front();
                continue;
            }
            if (ns_rpc_param_turn_dispatch != 0 && !spend(rpc, cap)) break;
            w.reqs.pop_front();
            if (upper.dispatch != nullptr) upper.dispatch(next.r);
        }
        release_output();
    }
    turn++;
    turn_spent = 0;
    return !waiting.empty();
}

void forget_waiting(ns_rpc_connection *rpc) {
    if (rpc == nullptr) {
        for (auto &[id, w] : waiting)
            for (const waiting_req &r : w.reqs)
                if (r.batch != nullptr) free_batch(r.batch);
        waiting.clear();
        return;
    }
    const auto it = waiting.find(rpc->id);
    if (it == waiting.end()) return;
    std::deque<waiting_req> reqs = std::move(it->second.reqs);
    waiting.erase(it);
    // Nobody would read their answers, and as long as they are queued they pin the record with
    // its read buffer. Those answered or dropped meanwhile are no longer theirs to free.
    for (const waiting_req &w : reqs) {
        if (w.batch != nullptr) {
            free_batch(w.batch);
            continue;
        }
        if (!is_queued(w.r) || w.r->uid != w.uid || w.r->rpc != rpc) continue;
        queue_take(w.r);
        free_req(w.r);
    }
}

void send_held(ns_rpc_connection *rpc) {
    each(rpc, [&](ns_rpc_req *r) {
        if (!(r->flags & NS_RPC_REQ_F_HELD)) return;
        r->flags = uint8_t((r->flags | NS_RPC_REQ_F_SENT) & ~NS_RPC_REQ_F_HELD);
        transport_send(rpc, r->text, r->len);
    });
}

}  // namespace ns_rpc_detail

namespace {

void fail(ns_rpc_req *r, int code) {
    jstr w = {};
    write_layer_error(&w, r->id, r->id_len, code);
    json_ctx ctx;
    json_init_ctx(&ctx);
    const uint32_t len = uint32_t(w.len);
    json_token *root = json_read_ctx(&ctx, w.buf, int32_t(len));
    ns_rpc_resp resp = {};
    resp.rpc = r->rpc;
    resp.request = r;
    resp.json = root;
    resp.text = w.buf;
    resp.len = len;
    resp.method = r->method;
    resp.error = member(root, "error");
    resp.time = uint64_t(ns_clock());
    resp.flags = NS_RPC_RESP_F_RECEIVED | NS_RPC_RESP_F_PARSED | NS_RPC_RESP_F_OWNS;
    deliver(r, &resp);
    json_free_ctx(&ctx);
    jstr_free(&w);
}

}  // namespace
