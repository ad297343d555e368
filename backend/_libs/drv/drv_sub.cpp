// Update subscriptions: per-subscription bitmaps of indexes, the snapshot, the delta-coded change
// notifications of every periodic pass, and their renewal or close when the table is reloaded.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drv_internal.h"
#include "jstr.h"
#include "mem.h"
#include "ns_rpc.h"
#include "service.h"

int32_t param_chunk_size = 0;
int32_t (*drv_on_update_admit)(ns_rpc_subscription *, int32_t *, int32_t) = nullptr;

namespace {

enum : uint8_t {
    SUB_ALL = 0x01,
    SUB_SENT = 0x02,
    SUB_ONLY_LAST = 0x04,
    SUB_AS_INDEX = 0x08,
    SUB_DEFINED = 0x10,
    SUB_WITH_SIGNATURE = 0x20,
    SUB_BY_NAME = 0x40,
    SUB_RECHECK = 0x80,  // to be decided again at the next pass
};

// A bitmap over variable indexes with its count of set bits. Reading a bit at or beyond its size
// gives 0; setting or clearing one there does nothing and reports no change.
struct index_bits {
    std::vector<uint64_t> words;
    int32_t size = 0;
    int32_t set = 0;

    bool get(int32_t i) const {
        return i >= 0 && i < size && (words[size_t(i) / 64] >> (i % 64) & 1);
    }
    // Returns whether the bit changed.
    bool put(int32_t i, bool on) {
        if (i < 0 || i >= size || get(i) == on) return false;
        words[size_t(i) / 64] ^= uint64_t(1) << (i % 64);
        set += on ? 1 : -1;
        return true;
    }
    void resize(int32_t n) {
        for (int32_t i = n; i < size; i++) put(i, false);
        words.resize((size_t(n) + 63) / 64, 0);
        size = n;
    }
    // Every bit cleared, without telling anyone which.
    void clear() {
        std::fill(words.begin(), words.end(), uint64_t(0));
        set = 0;
    }
    // The set bits below limit, in index order. A word at a time, so that the walk costs what
    // is set rather than a test per index of the table.
    std::vector<int32_t> below(int32_t limit) const {
        std::vector<int32_t> out;
        out.reserve(size_t(std::max(set, 0)));
        const int32_t n = std::min(size, limit);
        for (int32_t base = 0; base < n; base += 64) {
            uint64_t w = words[size_t(base) / 64];
            if (n - base < 64) w &= (uint64_t(1) << (n - base)) - 1;
            for (; w != 0; w &= w - 1) out.push_back(base + __builtin_ctzll(w));
        }
        return out;
    }
};

}  // namespace

// held is always a part of asked, and both have one size: a client asks for variables, the host
// decides which of them it may hold (drv_on_update_admit), and only those are counted as holders
// and carried by notifications. The asked ones are kept so that a later decision can give back
// what an earlier one held back.
struct drv_subscription {
    index_bits held;
    index_bits asked;
    uint64_t buffer_id = 0;
    char *signature = nullptr;
    uint32_t sn = 0;
    uint8_t flags = 0;
};

namespace {

// The framework's scratch writers of notification texts and of their parts; their blocks are
// kept between messages.
jstr out{};
jstr scratch{};

// Set when the host asked for its decisions to be taken again at the next periodic pass: for
// every subscription, or for those marked SUB_RECHECK.
bool recheck_asked = false;
bool recheck_marked = false;

void resize(drv_subscription *s, int32_t bits) {
    s->held.resize(bits);
    s->asked.resize(bits);
}

drv_subscription *state(ns_rpc_subscription *sub) {
    return static_cast<drv_subscription *>(sub->user);
}

void free_state(ns_rpc_subscription *sub) {
    drv_subscription *s = state(sub);
    if (!s) return;
    free(s->signature);
    delete s;
    sub->user = nullptr;
}

bool flag_option(const json_token *options, const char *key) {
    json_token *t = options ? json_tok(options, key) : nullptr;
    return t && json_toi(t) != 0;
}

// Sets the bits from..to (both inside the bitmap) a word at a time.
void mark_range(std::vector<uint64_t> &marks, int32_t from, int32_t to) {
    for (int32_t i = from; i <= to;) {
        const int32_t bit = i % 64;
        const int32_t span = std::min(64 - bit, to - i + 1);
        marks[size_t(i) / 64] |= (span == 64 ? ~uint64_t(0) : ((uint64_t(1) << span) - 1) << bit);
        i += span;
    }
}

// The indexes inside the table that a "vars" list names, each once, in index order: a name (a
// text, counted as by name when found or not), a two-item range [from, to], or an index. The
// asked set is marked once in a bitmap over the table, and ranges are merged before they are
// marked: the list's repeats and overlaps cost nothing, so that a list of as many whole-table
// ranges as the table has variables costs what one such range does.
std::vector<int32_t> asked_indexes(const json_token *vars, drv_subscription *s) {
    const int32_t n = std::max<int32_t>(drv_vars_count, 0);
    std::vector<uint64_t> marks((size_t(n) + 63) / 64, 0);
    std::vector<std::pair<int32_t, int32_t>> ranges;
    const auto mark = [&](int64_t i) {
        if (i >= 0 && i < n) marks[size_t(i) / 64] |= uint64_t(1) << (i % 64);
    };
    for (const json_token *el = json_first(vars); el != nullptr; el = json_next(el)) {
        if (json_is_str(el)) {
            s->flags |= SUB_BY_NAME;
            mark(drv_index_by_name(json_tos(el)));
        } else if (json_is_array(el)) {
            if (el->size != 2) continue;
            const json_token *a = json_first(el);
            const json_token *b = json_next(a);
            const int64_t from = std::max<int64_t>(json_toi(a), 0);
            const int64_t to = std::min<int64_t>(json_toi(b), int64_t(n) - 1);
            if (from <= to) ranges.emplace_back(int32_t(from), int32_t(to));
        } else {
            mark(json_toi(el));
        }
    }
    std::sort(ranges.begin(), ranges.end());
    int32_t covered = 0;  // every index below it that a range names is marked
    for (const auto &[from, to] : ranges) {
        if (to < covered) continue;
        mark_range(marks, std::max(from, covered), to);
        covered = to + 1;
    }
    std::vector<int32_t> list;
    for (size_t w = 0; w < marks.size(); w++)
        for (uint64_t bits = marks[w]; bits != 0; bits &= bits - 1)
            list.push_back(int32_t(w * 64) + __builtin_ctzll(bits));
    return list;
}

// Whether a "vars" list asks for more than the table can give: more elements than it has
// variables, or an index past its end. Such a list names nothing a shorter one could not, and
// the subscription would keep it whole for its life. Names and ranges pass: a range is clamped
// to the table, an unknown name is skipped.
bool vars_too_long(const json_token *vars) {
    if (!json_is_array(vars)) return false;
    if (vars->size > drv_vars_count) return true;
    for (const json_token *el = json_first(vars); el != nullptr; el = json_next(el))
        if (!json_is_str(el) && !json_is_array(el) && json_toi(el) >= drv_vars_count) return true;
    return false;
}

// Without an update event no subscription is one: the user slot of another event's
// subscription holds something else than a drv_subscription.
bool is_update(const ns_rpc_subscription *sub) {
    return !(sub->flags & (NS_RPC_SUB_F_ENDED | NS_RPC_SUB_F_REMOTE)) && sub->user &&
           drv_default_update_event && sub->event &&
           strcmp(sub->event, drv_default_update_event) == 0;
}

// The queue of one periodic pass (or one snapshot) prepared for many subscriptions: the text of
// each change is made once and copied into every message that carries it, and with many changes
// the variables a subscription holds are matched against those that changed a word of 64 bits at
// a time instead of testing the subscription's bit once per change.
class Batch {
   public:
    Batch(const drv_change *list, int32_t count) : list_(list), count_(count) {
        at_.assign(size_t(count), 0);
        arena_.assign(alignof(Head), '\0');  // so that no head stands at 0
        // Worth it only when the queue is longer than the table has words.
        indexed_ = int64_t(count) * 64 > drv_vars_count && drv_vars_count > 0;
        if (!indexed_) return;
        const size_t words = (size_t(drv_vars_count) + 63) / 64;
        changed_.assign(words, 0);
        first_.assign(size_t(drv_vars_count), -1);
        last_.assign(size_t(drv_vars_count), -1);
        next_.assign(size_t(count), -1);
        positions_.assign((size_t(count) + 63) / 64, 0);
        for (int32_t k = 0; k < count; k++) {
            const int32_t i = list[k].index;
            if (i < 0 || i >= drv_vars_count) continue;
            changed_[size_t(i) / 64] |= uint64_t(1) << (i % 64);
            if (last_[size_t(i)] < 0)
                first_[size_t(i)] = k;
            else
                next_[size_t(last_[size_t(i)])] = k;
            last_[size_t(i)] = k;
        }
        // The texts of the changes somebody holds, made in queue order ahead of the messages: a
        // walk that fetches each change's variable and name before it gets there costs far less
        // than the scattered first uses would.
        constexpr int32_t AHEAD = 8;
        for (int32_t k = 0; k < count; k++) {
            if (k + 2 * AHEAD < count && in_table(list[k + 2 * AHEAD].index))
                __builtin_prefetch(&drv_vars[list[k + 2 * AHEAD].index]);
            if (k + AHEAD < count && in_table(list[k + AHEAD].index))
                __builtin_prefetch(drv_vars[list[k + AHEAD].index].name);
            if (in_table(list[k].index) && drv_vars[list[k].index].subscribers > 0) head(k);
        }
    }

    // Sends the changes of variables the subscription holds (only the last of each variable with
    // only_last) in messages of at most param_chunk_size changes.
    void send(ns_rpc_subscription *sub, drv_subscription *s) {
        picks_.clear();
        if (indexed_)
            pick_by_words(s);
        else
            pick_by_walk(s);
        const size_t chunk = param_chunk_size > 0 ? size_t(param_chunk_size) : picks_.size() + 1;
        for (size_t at = 0; at < picks_.size(); at += chunk)
            message(sub, s, at, std::min(picks_.size() - at, chunk));
    }

   private:
    // The text of one change, made once per batch, stands in the arena after this head: the name
    // part "[name," and the rest ",value[,error[,payload]]]"; the delta goes between them. Time
    // and index ride along, so that writing a message reads the arena alone.
    struct Head {
        int64_t time;
        int32_t index;
        uint32_t name_len;
        uint32_t rest_len;
    };

    const drv_change *list_;
    int32_t count_;
    bool indexed_ = false;
    std::vector<uint64_t> changed_;      // bit per variable changed in this batch
    std::vector<int32_t> first_, last_;  // per variable: its first and last change, -1 for none
    std::vector<int32_t> next_;          // per change: the next change of its variable, or -1
    std::vector<uint64_t> positions_;    // scratch bit per change, clear between subscriptions
    std::vector<int32_t> picks_;
    // Per change: where its head stands in the arena, in units of the head's alignment; 0: not
    // made yet.
    std::vector<uint32_t> at_;
    std::vector<uint64_t> heads_;  // where the heads of the message being written stand
    std::string arena_;
    std::string body_;

    void pick_by_walk(drv_subscription *s) {
        for (int32_t k = 0; k < count_; k++)
            if (list_[k].index < drv_vars_count && s->held.get(list_[k].index)) picks_.push_back(k);
        if (!(s->flags & SUB_ONLY_LAST)) return;
        // Walking backwards, the first change met of each variable is its last one.
        std::vector<int32_t> last;
        for (auto it = picks_.rbegin(); it != picks_.rend(); ++it) {
            drv_var *v = &drv_vars[list_[*it].index];
            if (v->flags & DRV_VAR_MARK) continue;
            v->flags |= DRV_VAR_MARK;
            last.push_back(*it);
        }
        for (int32_t k : last) drv_vars[list_[k].index].flags &= uint16_t(~DRV_VAR_MARK);
        std::reverse(last.begin(), last.end());
        picks_.swap(last);
    }

    // The held variables that changed, a word at a time; their changes are marked in the
    // position bitmap, which is then read out in queue order.
    void pick_by_words(drv_subscription *s) {
        const int32_t n = std::min(s->held.size, drv_vars_count);
        const bool only_last = s->flags & SUB_ONLY_LAST;
        size_t lo = positions_.size(), hi = 0;
        for (int32_t base = 0; base < n; base += 64) {
            uint64_t held = s->held.words[size_t(base) / 64];
            if (n - base < 64) held &= (uint64_t(1) << (n - base)) - 1;
            for (uint64_t w = held & changed_[size_t(base) / 64]; w; w &= w - 1) {
                const int32_t i = base + __builtin_ctzll(w);
                for (int32_t k = only_last ? last_[size_t(i)] : first_[size_t(i)]; k >= 0;
                     k = only_last ? -1 : next_[size_t(k)]) {
                    positions_[size_t(k) / 64] |= uint64_t(1) << (k % 64);
                    lo = std::min(lo, size_t(k) / 64);
                    hi = std::max(hi, size_t(k) / 64);
                }
            }
        }
        for (size_t wi = lo; wi <= hi && wi < positions_.size(); wi++) {
            for (uint64_t w = positions_[wi]; w; w &= w - 1)
                picks_.push_back(int32_t(wi * 64) + __builtin_ctzll(w));
            positions_[wi] = 0;
        }
    }

    static bool in_table(int32_t i) { return i >= 0 && i < drv_vars_count; }

    // Where change k's head stands in the arena; makes it the first time.
    uint64_t head(int32_t k) {
        if (at_[size_t(k)] != 0) return uint64_t(at_[size_t(k)]) * alignof(Head);
        const drv_change &c = list_[k];
        const drv_var *v = &drv_vars[c.index];
        Head h{c.time, c.index, 0, 0};
        const uint64_t at = arena_.size();
        arena_.append(sizeof h, '\0');
        jstr_reset(&scratch);
        jstr_opn_arr(&scratch);
        jstr_ustr(&scratch, v->name, 0);
        arena_.append(scratch.buf, scratch.len).push_back(',');
        h.name_len = uint32_t(scratch.len + 1);
        jstr_reset(&scratch);
        jstr_opn_arr(&scratch);
        jstr_dbl_rnd(&scratch, c.value, drv_var_round(v));
        const bool payload = c.payload && c.payload_len > 0;
        if (c.error != 0 || payload) jstr_int(&scratch, c.error);
        if (payload) jstr_raw(&scratch, c.payload, c.payload_len);
        jstr_cls_arr(&scratch);
        // Without the "[" the writer needed to start a list.
        arena_.push_back(',');
        arena_.append(scratch.buf + 1, scratch.len - 1);
        h.rest_len = uint32_t(scratch.len);
        // The next head stays aligned.
        arena_.append((alignof(Head) - arena_.size() % alignof(Head)) % alignof(Head), '\0');
        memcpy(&arena_[at], &h, sizeof h);
        at_[size_t(k)] = uint32_t(at / alignof(Head));
        return at;
    }

    void message(ns_rpc_subscription *sub, drv_subscription *s, size_t at, size_t count) {
        // The heads first, so that the walk below can fetch ahead of itself: the changes of one
        // subscription lie scattered over the arena.
        heads_.clear();
        constexpr size_t AHEAD = 16;
        for (size_t k = 0; k < count; k++) {
            if (k + 2 * AHEAD < count) __builtin_prefetch(&at_[size_t(picks_[at + k + 2 * AHEAD])]);
            heads_.push_back(head(picks_[at + k]));
        }
        const char *arena = arena_.data();
        const bool as_index = s->flags & SUB_AS_INDEX;
        body_.clear();
        body_.push_back('[');
        Head h;
        memcpy(&h, arena + heads_[0], sizeof h);
        const int64_t first = h.time;
        int64_t prev = first;
        char num[JSTR_NUM_SHORT_SIZE];
        for (size_t k = 0; k < count; k++) {
            if (k + AHEAD < count) {
                __builtin_prefetch(arena + heads_[k + AHEAD]);
                __builtin_prefetch(arena + heads_[k + AHEAD] + 64);
            }
            const char *e = arena + heads_[k];
            memcpy(&h, e, sizeof h);
            e += sizeof h;
            if (k) body_.push_back(',');
            if (as_index) {
                body_.push_back('[');
                body_.append(num, size_t(jstr_itoa_buf(num, h.index))).push_back(',');
            } else {
                body_.append(e, h.name_len);
            }
            body_.append(num, size_t(jstr_itoa_buf(num, h.time - prev)));
            prev = h.time;
            body_.append(e + h.name_len, h.rest_len);
        }
        body_.push_back(']');
        jstr_reset(&out);
        ns_rpc_subscription_open_note(&out, sub);
        jstr_akey(&out, "data", 0);
        jstr_opn_obj(&out);
        if (s->flags & SUB_WITH_SIGNATURE) jstr_akey_ustr(&out, "signature", 0, drv_signature, 0);
        if (s->sn) jstr_akey_uint(&out, "sn", 0, s->sn);
        jstr_akey_int(&out, "time", 0, first);
        jstr_akey(&out, "changes", 0);
        jstr_cat(&out, body_.data(), int64_t(body_.size()));
        jstr_cls_obj(&out);
        jstr_cls_obj(&out);
        jstr_cls_obj(&out);
        ns_rpc_send_notify(sub->rpc, out.buf, int64_t(out.len));
    }
};

// Whether the subscription gets notifications now: it has state and its signature, if any,
// names the loaded table. Marks it as sent.
bool notify_ready(ns_rpc_subscription *sub) {
    drv_subscription *s = state(sub);
    if (!s) return false;
    if (s->signature && (!drv_signature || strcmp(s->signature, drv_signature) != 0)) {
        drv_internal::log("update not sent, signature mismatch (drv | %s != %s | clnt)",
                          drv_signature ? drv_signature : "(null)", s->signature);
        return false;
    }
    s->flags |= SUB_SENT;
    return true;
}

void notify_subscription_update(ns_rpc_subscription *sub, const drv_change *list, int32_t count) {
    if (!notify_ready(sub)) return;
    Batch(list, count).send(sub, state(sub));
}

void respond_subscription(ns_rpc_subscription *sub, const std::vector<int32_t> &indexes) {
    drv_subscription *s = state(sub);
    if (indexes.empty() || !s) return;
    std::vector<drv_change> snap;
    for (int32_t i : indexes) {
        drv_var *v = &drv_vars[i];
        if (v->flags & DRV_VAR_MARK) continue;
        v->flags |= DRV_VAR_MARK;
        const int64_t t = drv_var_time(v);
        if ((s->flags & SUB_DEFINED) && t == 0) continue;
        snap.push_back({i, t, v->error, v->value, v->payload, v->payload_len});
    }
    for (int32_t i : indexes) drv_vars[i].flags &= uint16_t(~DRV_VAR_MARK);
    std::stable_sort(snap.begin(), snap.end(),
                     [](const drv_change &a, const drv_change &b) { return a.time < b.time; });
    notify_subscription_update(sub, snap.data(), int32_t(snap.size()));
}

// The live update subscriptions, copied so that closing one does not disturb the walk; with
// clients_only and drv_default_param_check_client, only those of this process's own clients.
std::vector<ns_rpc_subscription *> live(bool clients_only) {
    const bool check = clients_only && drv_default_param_check_client;
    std::vector<ns_rpc_subscription *> subs;
    for (ns_rpc_subscription *sub = ns_rpc_subscriptions; sub; sub = sub->next)
        if (is_update(sub) && (!check || drv_is_client(sub->rpc))) subs.push_back(sub);
    return subs;
}

// The indexes of list that the host lets the subscription hold, in the order of list.
std::vector<int32_t> admitted(ns_rpc_subscription *sub, std::vector<int32_t> list) {
    if (drv_on_update_admit && !list.empty()) {
        const int32_t kept = drv_on_update_admit(sub, list.data(), int32_t(list.size()));
        list.resize(size_t(std::clamp<int32_t>(kept, 0, int32_t(list.size()))));
    }
    return list;
}

// Makes the subscription hold exactly the admitted ones of its asked-for variables inside the
// table, counting holders on and off; the indexes it gained, in index order. Both sets are
// walked in index order side by side: the cost is what the subscription asked for and holds,
// whatever the table's size.
std::vector<int32_t> hold_admitted(ns_rpc_subscription *sub, drv_subscription *s) {
    std::vector<int32_t> keep = admitted(sub, s->asked.below(drv_vars_count));
    // The host keeps the order it was given; one that does not must not upset the walk.
    if (!std::is_sorted(keep.begin(), keep.end())) {
        std::sort(keep.begin(), keep.end());
        keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    }
    const std::vector<int32_t> held = s->held.below(drv_vars_count);
    std::vector<int32_t> gained;
    size_t h = 0, k = 0;
    while (h < held.size() || k < keep.size()) {
        if (k == keep.size() || (h < held.size() && held[h] < keep[k])) {
            s->held.put(held[h], false);
            drv_unsubscribe_var(held[h++]);
        } else if (h == held.size() || keep[k] < held[h]) {
            if (s->held.put(keep[k], true)) {
                drv_subscribe_var(keep[k]);
                gained.push_back(keep[k]);
            }
            k++;
        } else {
            h++;
            k++;
        }
    }
    return gained;
}

void api_subscribe_update(ns_rpc_subscription *sub) {
    drv_subscription *s = state(sub);
    if (vars_too_long(sub->options ? json_tok(sub->options, "vars") : nullptr)) {
        // Refused whole: what an earlier subscribe of the link holds is handed back with it.
        if (s) {
            for (const int32_t i : s->held.below(drv_vars_count)) drv_unsubscribe_var(i);
            free_state(sub);
        }
        ns_rpc_subscription_close(sub, nullptr, NS_RPC_ERROR_PARAMS, nullptr);
        return;
    }
    if (!s) {
        s = new drv_subscription;
        sub->user = s;
    }
    // A subscription made before a reload to a larger table must reach the new indexes too.
    if (s->held.size < drv_vars_count) resize(s, drv_vars_count);
    const json_token *o = sub->options;
    free(s->signature);
    const char *sig = o ? json_str(o, "signature") : nullptr;
    s->signature = sig ? mem_strdup("drv", sig) : nullptr;
    s->buffer_id = o ? uint64_t(json_int(o, "buffer_id")) : 0;
    s->sn = o ? uint32_t(json_int(o, "sn")) : 0;
    s->flags &= SUB_ALL | SUB_BY_NAME | SUB_RECHECK;
    if (flag_option(o, "only_last")) s->flags |= SUB_ONLY_LAST;
    if (flag_option(o, "as_index")) s->flags |= SUB_AS_INDEX;
    if (flag_option(o, "defined")) s->flags |= SUB_DEFINED;
    if (flag_option(o, "with_signature")) s->flags |= SUB_WITH_SIGNATURE;
    std::vector<int32_t> list;
    const json_token *vars = o ? json_tok(o, "vars") : nullptr;
    if (!vars) {
        s->flags |= SUB_ALL;
        list.resize(size_t(std::max<int32_t>(drv_vars_count, 0)));
        for (int32_t i = 0; i < drv_vars_count; i++) list[size_t(i)] = i;
    } else if (json_is_array(vars)) {
        list = asked_indexes(vars, s);
    }
    for (const int32_t i : list) s->asked.put(i, true);
    // What the host holds back stays asked for, and out of the snapshot.
    list = admitted(sub, std::move(list));
    for (const int32_t i : list)
        if (s->held.put(i, true)) drv_subscribe_var(i);
    drv_internal::log("subscribed for %u vars from buffer_id %ju of signature %s",
                      unsigned(list.size()), uintmax_t(s->buffer_id),
                      s->signature ? s->signature : "(null)");
    if (!flag_option(o, "no_initial")) respond_subscription(sub, list);
}

void api_unsubscribe_update(ns_rpc_subscription *sub) {
    drv_subscription *s = state(sub);
    if (!s) return;
    s->flags &= uint8_t(~SUB_ALL);
    uint32_t tally = 0;
    auto drop = [&](int32_t i) {
        s->asked.put(i, false);
        if (s->held.put(i, false)) drv_unsubscribe_var(i);
        tally++;
    };
    const json_token *vars = sub->options ? json_tok(sub->options, "vars") : nullptr;
    if (json_is_array(vars)) {
        for (const int32_t i : asked_indexes(vars, s)) drop(i);
    } else {
        for (const int32_t i : s->asked.below(s->asked.size)) drop(i);
    }
    drv_internal::log("unsubscribed from %u vars, left: %u vars", tally, unsigned(s->asked.set));
    // Variables asked for but held back keep the subscription: a later decision may give them.
    if (s->asked.set == 0) {
        free_state(sub);
        ns_rpc_subscription_close(sub, nullptr, 0, nullptr);
    }
}

}  // namespace

void drv_ex_api_subscribe_update(ns_rpc_subscription *sub) {
    api_subscribe_update(sub);
}

void drv_ex_api_unsubscribe_update(ns_rpc_subscription *sub) {
    api_unsubscribe_update(sub);
}

int drv_is_client(const ns_rpc_connection *rpc) {
    const uint16_t need = NS_RPC_F_CONNECTED | NS_RPC_F_INCOMING;
    if (!rpc || (rpc->flags & need) != need) return 0;
    if (rpc->flags & NS_RPC_F_TCP)
        return service_param_tcp_port != 0 && rpc->port == service_param_tcp_port;
    if (rpc->flags & NS_RPC_F_UNIX)
        return rpc->unix_path && service_param_unix_socket &&
               strcmp(rpc->unix_path, service_param_unix_socket) == 0;
    return 0;
}

void drv_update_recheck() {
    recheck_asked = true;
}

void drv_update_recheck_one(ns_rpc_subscription *sub) {
    if (sub == nullptr || !is_update(sub)) return;
    state(sub)->flags |= SUB_RECHECK;
    recheck_marked = true;
}

void drv_close_subscriptions(int code) {
    for (ns_rpc_subscription *sub : live(true)) {
        ns_rpc_subscription_close(sub, nullptr, code, nullptr);
        free_state(sub);
    }
}

namespace drv_internal {

void update_count_off() {
    for (ns_rpc_subscription *sub : live(true)) {
        for (const int32_t i : state(sub)->held.below(drv_vars_count)) drv_unsubscribe_var(i);
    }
}

void update_renew() {
    for (ns_rpc_subscription *sub : live(true)) {
        drv_subscription *s = state(sub);
        if (s->flags & SUB_BY_NAME) {
            ns_rpc_subscription_close(sub, nullptr, DRV_ERROR_UPDATE_SUBSCRIPTION, nullptr);
            free_state(sub);
            continue;
        }
        if (s->flags & SUB_ALL) {
            resize(s, drv_vars_count);
            for (int32_t i = 0; i < drv_vars_count; i++) s->asked.put(i, true);
        }
        // The count-off of the unload let go of every holder: what is held is decided anew
        // against the new table.
        s->held.clear();
        const std::vector<int32_t> list = hold_admitted(sub, s);
        if (!(s->flags & SUB_SENT)) respond_subscription(sub, list);
    }
}

void update_recheck() {
    if (!recheck_asked && !recheck_marked) return;
    const bool all = recheck_asked;
    recheck_asked = recheck_marked = false;
    for (ns_rpc_subscription *sub : live(false)) {
        drv_subscription *s = state(sub);
        if (!all && !(s->flags & SUB_RECHECK)) continue;
        s->flags &= uint8_t(~SUB_RECHECK);
        // Variables given back have no value at the client yet: their current state goes first.
        respond_subscription(sub, hold_admitted(sub, s));
    }
}

void update_publish(ns_rpc_subscription *sub, const char *event, const char *data) {
    // Without an event name nothing is published: a null event would reach every event.
    if (event && *event) ns_rpc_subscription_data(sub, event, data, 0);
}

void update_send(const drv_change *list, int32_t count) {
    std::vector<ns_rpc_subscription *> subs = live(false);
    if (subs.empty()) return;
    Batch batch(list, count);
    for (ns_rpc_subscription *sub : subs)
        if (notify_ready(sub)) batch.send(sub, state(sub));
}

}  // namespace drv_internal
