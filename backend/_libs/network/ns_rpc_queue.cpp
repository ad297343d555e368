// The request queue of a link: putting in and taking out with the pin of the record, lookups,
// the delivery of answers to own requests, the errors the layer makes for them (2450, 2451) and
// the walks that fail, expire, drop or send queued requests, and the fair turns of dispatch.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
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

// The rest of a batch that waits for its turns, from its next element on, with the batch's parse
// (json_detach), which it owns and its link counts (held bytes) until the last element is taken.
// An element taken holds the parse as well, for as long as it is processed: its handler may end
// the link, and the link's waiting rest with it.
class batch_rest {
   public:
    batch_rest() = default;
    batch_rest(json_token *root, json_token *next, uint64_t held)
        : parse_(root, [](json_token *t) { json_free(t); }), next_(next), held_(held) {}
    bool empty() const { return next_ == nullptr; }
    uint64_t held() const { return held_; }
    struct element {
        json_token *el;
        std::shared_ptr<json_token> hold;
    };
    // The next element; the rest moves on past it.
    element take() {
        json_token *el = next_;
        next_ = json_next(el);
        return {el, parse_};
    }

   private:
    std::shared_ptr<json_token> parse_;
    json_token *next_ = nullptr;
    uint64_t held_ = 0;
};

// One waiting request: its record and its uid, so that a record freed (answered or dropped
// before its turn) and reused is told from the request it was. Or, with no record, the rest of a
// batch.
struct waiting_req {
    ns_rpc_req *r;
    uint64_t uid;
    batch_rest batch;
};

// A link with requests waiting for their turn, and its requests in the order they came.
struct waiting_link {
    ns_rpc_connection *rpc;
    std::deque<waiting_req> reqs;
};

// The queue's state, shared by every link.
struct queue_state {
    walk *walks = nullptr;
    // The received requests that are queued: an answer call given a request that was answered
    // already (its record freed) is refused by this test, without reading the record.
    std::unordered_set<const ns_rpc_req *> received;
    // The same by uid and by link and id: a link whose requests wait for their turns holds
    // thousands, and every arrival, dispatch and answer looks one up.
    std::unordered_map<uint64_t, ns_rpc_req *> by_uid;
    std::unordered_map<id_key, ns_rpc_req *, id_hash> by_id;
    // The links with requests waiting, by link id (a deleted link leaves it). Ordered by id, so
    // that a turn serves them round from where the last one started, one link on.
    std::map<uint32_t, waiting_link> waiting;
    // The loop turn in progress, counted by the turn handler.
    uint64_t turn = 1;
    // The dispatches of this turn, out of ns_rpc_param_turn_dispatch: the links with more to do
    // share the one allowance, so that the turn's work stays bounded however many they are.
    uint32_t turn_spent = 0;
    // The link id from which the next turn's shares are handed out: it moves on every turn, so
    // that the rounding of the shares favours no link for long.
    uint32_t share_start = 0;
    // The link the turn handler serves, and the most dispatches it may have in this turn: the
    // messages it held and those read while it is served come out of its share too.
    const ns_rpc_connection *served = nullptr;
    uint32_t served_cap = 0;
};
queue_state q;

id_key key_of(const ns_rpc_req *r) {
    return {r->rpc, std::string_view(r->id, r->id_len)};
}

void unindex_id(const ns_rpc_req *r) {
    if (const auto it = q.by_id.find(key_of(r)); it != q.by_id.end() && it->second == r)
        q.by_id.erase(it);
}

template <class F>
void each(ns_rpc_connection *holder, F visit) {
    walk w{holder->queue, q.walks};
    q.walks = &w;
    while (w.next != nullptr) {
        ns_rpc_req *r = w.next;
        w.next = r->next;
        visit(r);
    }
    q.walks = w.outer;
}

ns_rpc_connection *holder_of(ns_rpc_req *r) {
    return r->rpc != nullptr ? r->rpc : &orphans;
}

bool same_id(const ns_rpc_req *r, const char *id, uint32_t id_len) {
    return r->id_len == id_len && memcmp(r->id, id, id_len) == 0;
}

void fail(ns_rpc_req *r, int code);

// Whether the waiting entry is still the request it was when put to wait, undispatched.
bool still_waits(const waiting_req &w, const ns_rpc_connection *rpc) {
    return is_queued(w.r) && w.r->uid == w.uid && w.r->rpc == rpc;
}

// The link's dispatches in this turn.
uint32_t dispatched_now(ns_rpc_connection *rpc) {
    if (rpc->turn != q.turn) {
        rpc->turn = q.turn;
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
    const uint32_t own =
        rpc->waited + 1 >= q.turn ? 1 : std::max<uint32_t>(ns_rpc_param_turn_own, 1);
    if (now >= own && (q.turn_spent >= ns_rpc_param_turn_dispatch || now >= cap)) return false;
    q.turn_spent++;
    rpc->turn_dispatched++;
    return true;
}

waiting_link &waiting_of(ns_rpc_connection *rpc) {
    waiting_link &w = q.waiting[rpc->id];
    w.rpc = rpc;
    rpc->waited = q.turn;
    return w;
}

// Dispatches the served link's waiting requests, oldest first, while its share lasts. False once
// the link is gone from the waiting links (a handler ended it) or its share is spent; true when
// it has nothing left waiting.
bool serve_waiting(uint32_t id) {
    for (;;) {
        const auto it = q.waiting.find(id);
        if (it == q.waiting.end()) return false;
        waiting_link &w = it->second;
        if (w.reqs.empty()) return true;
        ns_rpc_connection *rpc = w.rpc;
        if (rpc->flags & NS_RPC_F_HELD) return false;
        waiting_req &next = w.reqs.front();
        if (next.r == nullptr) {
            // The next element of a batch, counted as a dispatch whatever it turns out to be.
            if (ns_rpc_param_turn_dispatch != 0 && !spend(rpc, q.served_cap)) return false;
            const batch_rest::element el = next.batch.take();
            // The link stops counting the parse with its last element: that one's handler may
            // end the link, and the parse goes as soon as the element is processed.
            if (next.batch.empty()) {
                unhold_for(rpc, next.batch.held());
                w.reqs.pop_front();
            }
            take_element(rpc, el.el);
            continue;
        }
        // Answered or dropped before its turn: nothing to dispatch, and no share used.
        if (!still_waits(next, rpc)) {
            w.reqs.pop_front();
            continue;
        }
        if (ns_rpc_param_turn_dispatch != 0 && !spend(rpc, q.served_cap)) return false;
        ns_rpc_req *r = next.r;
        w.reqs.pop_front();
        if (upper.dispatch != nullptr) upper.dispatch(r);
    }
}

// Whether the link's reads stay held: its owner holds it, or a WebSocket link's requests wait
// for their turns.
bool reads_held(const ns_rpc_connection *rpc) {
    return (rpc->flags & NS_RPC_F_HELD) || ((rpc->flags & NS_RPC_F_WS) && has_waiting(rpc));
}

// The messages a held link sent meanwhile wait in its read buffer, and behind them in its socket,
// which was left unread: they are taken now (out of what is left of its share), then the socket.
void read_on(ns_rpc_connection *rpc) {
    ns_connection *nc = ns_rpc_get_nc(rpc);
    if (nc == nullptr || (nc->flags & NS_F_CLOSED) || reads_held(rpc)) return;
    if (nc->rbuf.pos < nc->rbuf.length)
        if (const int rc = ns_parse(nc); rc != 0) ns_error(nc, uint16_t(rc));
    if (!reads_held(rpc) && !(nc->flags & NS_F_CLOSED) && nc->pending_error == 0)
        ns_resume_read(nc);
}

// A link whose waiting requests are all dispatched leaves the waiting links and reads on: a
// WebSocket link held its reads while they waited, and any link its owner let go meanwhile was
// left held until they were done.
void resume_link(uint32_t id) {
    const auto it = q.waiting.find(id);
    ns_rpc_connection *rpc = it->second.rpc;
    q.waiting.erase(it);
    release_output();
    read_on(rpc);
}

// Serves one link of the turn: its share is an even part of what is left of the allowance
// among the links_left not yet served (one that takes less leaves the rest to those after it),
// beyond what it had in this turn already. Its share's answers go out in one write, not one each.
void serve_link(uint32_t id, uint32_t links_left) {
    const auto it = q.waiting.find(id);
    if (it == q.waiting.end()) return;
    ns_rpc_connection *rpc = it->second.rpc;
    const uint32_t left =
        ns_rpc_param_turn_dispatch > q.turn_spent ? ns_rpc_param_turn_dispatch - q.turn_spent : 0;
    q.served = rpc;
    q.served_cap = dispatched_now(rpc) + (left + links_left - 1) / links_left;
    hold_output(rpc);
    if (serve_waiting(id)) resume_link(id);
    release_output();
    // A link whose calls still wait floods for as long as they do: it owns no more than its
    // first call in the next turn either.
    if (const auto still = q.waiting.find(id); still != q.waiting.end())
        still->second.rpc->waited = q.turn;
    q.served = nullptr;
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
    r->queued = uint64_t(ns_turn_clock());
    r->prev = nullptr;
    r->next = h->queue;
    if (h->queue != nullptr) h->queue->prev = r;
    h->queue = r;
    h->queue_len++;
    if (r->flags & NS_RPC_REQ_F_RECEIVED) {
        q.received.insert(r);
        q.by_uid[r->uid] = r;
        q.by_id.emplace(key_of(r), r);
    } else {
        h->own_queued++;
    }
}

void set_received_id(ns_rpc_req *r, char *id) {
    unindex_id(r);
    r->id = id;
    q.by_id.emplace(key_of(r), r);
}

bool is_queued(const ns_rpc_req *r) {
    return q.received.count(r) != 0;
}

void queue_take(ns_rpc_req *r) {
    ns_rpc_connection *h = holder_of(r);
    ns_rpc_log(r->rpc, "del request %s from queue", r->id);
    for (walk *w = q.walks; w != nullptr; w = w->outer)
        if (w->next == r) w->next = r->next;
    if (r->prev != nullptr) r->prev->next = r->next;
    if (r->next != nullptr) r->next->prev = r->prev;
    if (h->queue == r) h->queue = r->next;
    r->next = r->prev = nullptr;
    h->queue_len--;
    if (q.received.erase(r) != 0) {
        q.by_uid.erase(r->uid);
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

bool hold_for(ns_rpc_connection *rpc, uint64_t bytes, const char *what) {
    ns_connection *nc = ns_rpc_get_nc(rpc);
    return nc == nullptr || bytes == 0 || ns_try_hold_memory(nc, int64_t(bytes), what) == 0;
}

void unhold_for(ns_rpc_connection *rpc, uint64_t bytes) {
    if (ns_connection *nc = ns_rpc_get_nc(rpc); nc != nullptr && bytes != 0)
        ns_hold_memory(nc, -int64_t(bytes));
}

void free_req(ns_rpc_req *r) {
    if (r->held != 0) unhold_for(r->rpc, r->held);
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
        const auto it = q.by_id.find({rpc, std::string_view(id, id_len)});
        ns_rpc_req *r = it != q.by_id.end() ? it->second : nullptr;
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
    const auto it = q.by_uid.find(uid);
    return it != q.by_uid.end() && it->second->rpc == rpc ? it->second : nullptr;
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
    if (rpc->flags & NS_RPC_F_HELD) return false;
    if (ns_rpc_param_turn_dispatch == 0) return true;
    if (has_waiting(rpc)) return false;
    return spend(rpc, rpc == q.served ? q.served_cap : ns_rpc_param_turn_dispatch);
}

void wait_turn(ns_rpc_req *r) {
    waiting_of(r->rpc).reqs.push_back({r, r->uid, {}});
}

bool wait_batch(ns_rpc_connection *rpc, json_ctx *ctx, json_token *el) {
    const ptrdiff_t at = el - ctx->tokens;
    const uint64_t size = json_detach_size(ctx);
    if (!hold_for(rpc, size, "the rest of a batch not kept")) return false;
    json_token *root = json_detach(ctx);
    if (root == nullptr) {
        unhold_for(rpc, size);
        return true;
    }
    waiting_of(rpc).reqs.push_back({nullptr, 0, batch_rest(root, root + at, size)});
    return true;
}

bool has_waiting(const ns_rpc_connection *rpc) {
    return !q.waiting.empty() && q.waiting.count(rpc->id) != 0;
}

bool dispatch_waiting() {
    // The ids first, from where this turn's shares start round to the link before it: a handler
    // may delete any link, which takes its entry away.
    std::vector<uint32_t> ids;
    if (inited) {
        ids.reserve(q.waiting.size());
        const auto from = q.waiting.lower_bound(q.share_start);
        for (auto it = from; it != q.waiting.end(); ++it) ids.push_back(it->first);
        for (auto it = q.waiting.begin(); it != from; ++it) ids.push_back(it->first);
    }
    if (!ids.empty()) q.share_start = ids.front() + 1;
    for (size_t i = 0; i < ids.size(); i++) serve_link(ids[i], uint32_t(ids.size() - i));
    q.turn++;
    q.turn_spent = 0;
    // A held link's requests wait for its owner, not for a turn: no turn is owed to them.
    for (const auto &[id, w] : q.waiting)
        if (!(w.rpc->flags & NS_RPC_F_HELD)) return true;
    return false;
}

void forget_waiting(ns_rpc_connection *rpc) {
    if (rpc == nullptr) {
        for (const auto &[id, w] : q.waiting)
            for (const waiting_req &r : w.reqs) unhold_for(w.rpc, r.batch.held());
        q.waiting.clear();
        return;
    }
    const auto it = q.waiting.find(rpc->id);
    if (it == q.waiting.end()) return;
    std::deque<waiting_req> reqs = std::move(it->second.reqs);
    q.waiting.erase(it);
    // Nobody would read their answers, and as long as they are queued they pin the record with
    // its read buffer. Those answered or dropped meanwhile are no longer theirs to free; a
    // batch's rest goes with its entry, and out of its link's count.
    for (const waiting_req &w : reqs) {
        if (w.r == nullptr) unhold_for(rpc, w.batch.held());
        if (w.r == nullptr || !still_waits(w, rpc)) continue;
        queue_take(w.r);
        free_req(w.r);
    }
}

void hold_link(ns_rpc_connection *rpc, bool hold) {
    if (hold) {
        rpc->flags |= NS_RPC_F_HELD;
        if (ns_connection *nc = ns_rpc_get_nc(rpc)) ns_hold_read(nc);
        return;
    }
    if (!(rpc->flags & NS_RPC_F_HELD)) return;
    rpc->flags &= ~NS_RPC_F_HELD;
    // Its waiting requests are served from the next turn on, before anything read after them.
    if (!has_waiting(rpc)) read_on(rpc);
}

int spend_dispatch() {
    if (ns_rpc_param_turn_dispatch == 0) return 1;
    if (q.turn_spent >= ns_rpc_param_turn_dispatch) return 0;
    q.turn_spent++;
    return 1;
}

ns_rpc_req *find_received(uint64_t uid) {
    const auto it = q.by_uid.find(uid);
    return it != q.by_uid.end() ? it->second : nullptr;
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
    resp.time = uint64_t(ns_turn_clock());
    resp.flags = NS_RPC_RESP_F_RECEIVED | NS_RPC_RESP_F_PARSED | NS_RPC_RESP_F_OWNS;
    deliver(r, &resp);
    json_free_ctx(&ctx);
    jstr_free(&w);
}

}  // namespace
