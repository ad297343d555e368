// Update subscriptions: per-subscription bitmaps of indexes, the snapshot, the delta-coded change
// notifications of every periodic pass, and their renewal or close when the table is reloaded.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drv_internal.h"
#include "jstr.h"
#include "ns_rpc.h"

// Most changes one notification carries; 0 or a negative value puts all of a pass's picks in one
// message, while 100 with 250 picks sends 100, 100 and 50.
int32_t drv_param_chunk_size = 0;

namespace {

// SUB_ALL and SUB_BY_NAME survive a repeated subscribe, the option flags are set afresh from each
// subscribe's options, and SUB_SENT records that an update got past the signature check.
enum : uint8_t {
    SUB_ALL = 0x01,
    SUB_SENT = 0x02,
    SUB_ONLY_LAST = 0x04,
    SUB_AS_INDEX = 0x08,
    SUB_DEFINED = 0x10,
    SUB_WITH_SIGNATURE = 0x20,
    SUB_BY_NAME = 0x40,
};

}  // namespace

// Kept in the RPC subscription's user pointer: bitmap holds one bit per variable index below bits,
// set counts the bits that are on, and signature is a strdup copy owned here and released by
// free_state.
struct drv_subscription {
    std::vector<uint8_t> bitmap;
    int32_t bits = 0;
    int32_t set = 0;
    uint64_t buffer_id = 0;
    char *signature = nullptr;
    uint32_t sn = 0;
    uint8_t flags = 0;
};

namespace {

// The framework's scratch writer of notification texts; its block is kept between messages.
jstr out{};

// Out-of-range indexes read as off; bits run low to high within a byte, so index 10 is bit 2 of
// byte 1.
bool bit(const drv_subscription *s, int32_t i) {
    return i >= 0 && i < s->bits && (s->bitmap[size_t(i) / 8] >> (i % 8) & 1);
}

// Returns whether the bit changed.
bool put_bit(drv_subscription *s, int32_t i, bool on) {
    // Returning false when nothing changes keeps set exact and lets callers pair each real change
    // with one drv_subscribe_var or drv_unsubscribe_var call.
    if (i < 0 || i >= s->bits || bit(s, i) == on) return false;
    s->bitmap[size_t(i) / 8] ^= static_cast<uint8_t>(1u << (i % 8));
    s->set += on ? 1 : -1;
    return true;
}

void resize(drv_subscription *s, int32_t bits) {
    // Clearing the dropped bits through put_bit first keeps set equal to the bits still on;
    // growing pads with zero bytes, so new indexes start off.
    for (int32_t i = bits; i < s->bits; i++) put_bit(s, i, false);
    s->bitmap.resize((size_t(bits) + 7) / 8, 0);
    s->bits = bits;
}

drv_subscription *state(ns_rpc_subscription *sub) {
    return static_cast<drv_subscription *>(sub->user);
}

// Accepts a subscription without state; clearing user makes is_update skip the subscription from
// then on.
void free_state(ns_rpc_subscription *sub) {
    drv_subscription *s = state(sub);
    if (!s) return;
    free(s->signature);
    delete s;
    sub->user = nullptr;
}

// Absent options or an absent key read as off; any nonzero integer reads as on.
bool flag_option(const json_token *options, const char *key) {
    json_token *t = options ? json_tok(options, key) : nullptr;
    return t && json_toi(t) != 0;
}

// Calls fn(index) for every index a "vars" element names: a name (a text, counted as by name
// when found or not), a two-item range [from, to], or an index. Indexes are bounded by the table:
// a range is clamped to it before it is walked, so a client's huge range costs nothing.
template <class Fn>
void each_var(const json_token *vars, drv_subscription *s, Fn fn) {
    const json_token *el = vars + 1;
    // Tokens are flat: the next sibling starts after the current token and all its descendants.
    for (int32_t n = 0; n < vars->size; n++, el = el + 1 + el->descendants) {
        if (json_is_str(el)) {
            s->flags |= SUB_BY_NAME;
            const int32_t i = drv_index_by_name(json_tos(el));
            if (i >= 0) fn(i);
        } else if (json_is_array(el)) {
            // A range without exactly two items is skipped.
            if (el->size != 2) continue;
            const json_token *a = el + 1;
            const json_token *b = a + 1 + a->descendants;
            // With 100 variables, [-5, 1000000] walks 0 to 99; a range whose start passes its end
            // walks nothing.
            const int64_t from = std::max<int64_t>(json_toi(a), 0);
            const int64_t to = std::min<int64_t>(json_toi(b), int64_t(drv_vars_count) - 1);
            for (int64_t i = from; i <= to; i++) fn(int32_t(i));
        } else {
            const int64_t i = json_toi(el);
            if (i >= 0 && i < drv_vars_count) fn(int32_t(i));
        }
    }
}

// Only local, live subscriptions that have state and whose event equals the driver's default
// update event count; a null default event excludes all of them.
bool is_update(const ns_rpc_subscription *sub) {
    return !(sub->flags & (NS_RPC_SUB_F_ENDED | NS_RPC_SUB_F_REMOTE)) && sub->user &&
           drv_default_update_event && sub->event &&
           strcmp(sub->event, drv_default_update_event) == 0;
}

void send_message(ns_rpc_subscription *sub, drv_subscription *s, const drv_change *list,
                  const int32_t *picks, int32_t count) {
    // The note carries an optional signature and sn, then time as the first picked change's time,
    // then changes as [name or index, time delta, value, error, payload]; times 1000, 1003, 1010
    // give time 1000 and deltas 0, 3, 7.
    jstr_reset(&out);
    ns_rpc_subscription_open_note(&out, sub);
    jstr_akey(&out, "data", 0);
    jstr_opn_obj(&out);
    if (s->flags & SUB_WITH_SIGNATURE) jstr_akey_ustr(&out, "signature", 0, drv_signature, 0);
    if (s->sn) jstr_akey_uint(&out, "sn", 0, s->sn);
    // Reads picks[0], so count must be at least 1; the chunk loop never passes 0.
    const int64_t first = list[picks[0]].time;
    jstr_akey_int(&out, "time", 0, first);
    jstr_akey(&out, "changes", 0);
    jstr_opn_arr(&out);
    int64_t prev = first;
    for (int32_t k = 0; k < count; k++) {
        const drv_change &c = list[picks[k]];
        const drv_var *v = &drv_vars[c.index];
        jstr_opn_arr(&out);
        if (s->flags & SUB_AS_INDEX)
            jstr_int(&out, c.index);
        else
            jstr_ustr(&out, v->name, 0);
        jstr_int(&out, c.time - prev);
        prev = c.time;
        jstr_dbl_rnd(&out, c.value, drv_var_round(v));
        // The error is written whenever a payload follows, so the payload always sits in the fifth
        // place.
        if (c.error != 0 || c.payload) jstr_int(&out, c.error);
        if (c.payload) jstr_raw(&out, c.payload, c.payload_len);
        jstr_cls_arr(&out);
    }
    jstr_cls_arr(&out);
    jstr_cls_obj(&out);
    // These two closes end objects that ns_rpc_subscription_open_note left open.
    jstr_cls_obj(&out);
    jstr_cls_obj(&out);
    ns_rpc_send_notify(sub->rpc, out.buf, int64_t(out.len));
}

void notify_subscription_update(ns_rpc_subscription *sub, const drv_change *list, int32_t count) {
    drv_subscription *s = state(sub);
    if (!s) return;
    // A subscription with a signature gets nothing while the driver's signature is null or
    // differs; one without a signature takes every pass.
    if (s->signature && (!drv_signature || strcmp(s->signature, drv_signature) != 0)) {
        drv_internal::log("update not sent, signature mismatch (drv | %s != %s | clnt)",
                          drv_signature ? drv_signature : "(null)", s->signature);
        return;
    }
    // Set before filtering, so a pass with no change for this subscription still counts as sent
    // and stops update_renew's snapshot.
    s->flags |= SUB_SENT;
    std::vector<int32_t> picks;
    for (int32_t k = 0; k < count; k++)
        if (list[k].index < drv_vars_count && bit(s, list[k].index)) picks.push_back(k);
    if (s->flags & SUB_ONLY_LAST) {
        // Walking backwards, the first change met of each variable is its last one.
        std::vector<int32_t> last;
        // DRV_VAR_MARK serves as scratch and is cleared right after: picks 0 (A), 1 (B), 2 (A)
        // walk back as 2 and 1, skip 0, and reverse to 1, 2, keeping pass order.
        for (auto it = picks.rbegin(); it != picks.rend(); ++it) {
            drv_var *v = &drv_vars[list[*it].index];
            if (v->flags & DRV_VAR_MARK) continue;
            v->flags |= DRV_VAR_MARK;
            last.push_back(*it);
        }
        for (int32_t k : last) drv_vars[list[k].index].flags &= uint16_t(~DRV_VAR_MARK);
        std::reverse(last.begin(), last.end());
        picks.swap(last);
    }
    const int32_t chunk = drv_param_chunk_size > 0 ? drv_param_chunk_size : INT32_MAX;
    for (size_t at = 0; at < picks.size(); at += size_t(chunk)) {
        const int32_t n = int32_t(std::min(picks.size() - at, size_t(chunk)));
        send_message(sub, s, list, picks.data() + at, n);
    }
}

// Builds the initial snapshot and sends it through the same path as live changes, so the signature
// check, only_last and chunking apply.
void respond_subscription(ns_rpc_subscription *sub, const std::vector<int32_t> &indexes) {
    drv_subscription *s = state(sub);
    if (indexes.empty() || !s) return;
    std::vector<drv_change> snap;
    for (int32_t i : indexes) {
        drv_var *v = &drv_vars[i];
        // indexes may repeat, since add records every named index; the mark keeps one entry per
        // variable.
        if (v->flags & DRV_VAR_MARK) continue;
        v->flags |= DRV_VAR_MARK;
        const int64_t t = drv_var_time(v);
        // With the defined option, a variable whose time is 0 is left out.
        if ((s->flags & SUB_DEFINED) && t == 0) continue;
        snap.push_back({i, t, v->error, v->value, v->payload, v->payload_len});
    }
    for (int32_t i : indexes) drv_vars[i].flags &= uint16_t(~DRV_VAR_MARK);
    // Stable, so changes with equal times stay in index-list order.
    std::stable_sort(snap.begin(), snap.end(),
                     [](const drv_change &a, const drv_change &b) { return a.time < b.time; });
    notify_subscription_update(sub, snap.data(), int32_t(snap.size()));
}

// The live update subscriptions, copied so that closing one does not disturb the walk.
std::vector<ns_rpc_subscription *> live() {
    std::vector<ns_rpc_subscription *> subs;
    for (ns_rpc_subscription *sub = ns_rpc_subscriptions; sub; sub = sub->next)
        if (is_update(sub)) subs.push_back(sub);
    return subs;
}

}  // namespace

// A repeated subscribe on the same subscription keeps the bitmap and adds to it; the state is
// sized to the table only when it is first created.
void drv_ex_api_subscribe_update(ns_rpc_subscription *sub) {
    drv_subscription *s = state(sub);
    if (!s) {
        s = new drv_subscription;
        resize(s, drv_vars_count);
        sub->user = s;
    }
    const json_token *o = sub->options;
    free(s->signature);
    const char *sig = o ? json_str(o, "signature") : nullptr;
    s->signature = sig ? strdup(sig) : nullptr;
    s->buffer_id = o ? uint64_t(json_int(o, "buffer_id")) : 0;
    s->sn = o ? uint32_t(json_int(o, "sn")) : 0;
    s->flags &= SUB_ALL | SUB_BY_NAME;
    if (flag_option(o, "only_last")) s->flags |= SUB_ONLY_LAST;
    if (flag_option(o, "as_index")) s->flags |= SUB_AS_INDEX;
    if (flag_option(o, "defined")) s->flags |= SUB_DEFINED;
    if (flag_option(o, "with_signature")) s->flags |= SUB_WITH_SIGNATURE;
    std::vector<int32_t> list;
    auto add = [&](int32_t i) {
        // drv_subscribe_var is called only when the bit turns on, but every named index goes into
        // the snapshot list.
        if (put_bit(s, i, true)) drv_subscribe_var(i);
        list.push_back(i);
    };
    const json_token *vars = o ? json_tok(o, "vars") : nullptr;
    // No vars option means every variable and SUB_ALL; a vars value that is not an array adds
    // none.
    if (!vars) {
        s->flags |= SUB_ALL;
        for (int32_t i = 0; i < drv_vars_count; i++) add(i);
    } else if (json_is_array(vars)) {
        each_var(vars, s, add);
    }
    drv_internal::log("subscribed for %u vars from buffer_id %ju of signature %s",
                      unsigned(list.size()), uintmax_t(s->buffer_id),
                      s->signature ? s->signature : "(null)");
    // no_initial skips the snapshot; SUB_SENT then stays clear until a pass is delivered.
    if (!flag_option(o, "no_initial")) respond_subscription(sub, list);
}

void drv_ex_api_unsubscribe_update(ns_rpc_subscription *sub) {
    drv_subscription *s = state(sub);
    if (!s) return;
    // SUB_ALL is dropped first, so update_renew will not turn every bit back on.
    s->flags &= uint8_t(~SUB_ALL);
    uint32_t tally = 0;
    auto drop = [&](int32_t i) {
        if (put_bit(s, i, false)) drv_unsubscribe_var(i);
        tally++;
    };
    const json_token *vars = sub->options ? json_tok(sub->options, "vars") : nullptr;
    // each_var also sets SUB_BY_NAME when a name is given, as on subscribe. Without a vars array,
    // every bit that is on is dropped, and the walk ends once set reaches 0. tally counts named
    // entries whether or not their bit was on.
    if (json_is_array(vars)) {
        each_var(vars, s, drop);
    } else {
        for (int32_t i = 0; i < s->bits && s->set > 0; i++)
            if (bit(s, i)) drop(i);
    }
    drv_internal::log("unsubscribed from %u vars, left: %u vars", tally, unsigned(s->set));
    // An empty subscription has its state freed and is then closed with code 0.
    if (s->set == 0) {
        free_state(sub);
        ns_rpc_subscription_close(sub, nullptr, 0, nullptr);
    }
}

void drv_close_subscriptions(int code) {
    // Every live update subscription is closed with the given code, and then its state is freed.
    for (ns_rpc_subscription *sub : live()) {
        ns_rpc_subscription_close(sub, nullptr, code, nullptr);
        free_state(sub);
    }
}

namespace drv_internal {

// Calls drv_unsubscribe_var for each bit that is on below the current table size in every live
// subscription, leaving the bitmaps untouched for update_renew.
void update_count_off() {
    for (ns_rpc_subscription *sub : live()) {
        drv_subscription *s = state(sub);
        const int32_t n = std::min(s->bits, drv_vars_count);
        for (int32_t i = 0; i < n; i++)
            if (bit(s, i)) drv_unsubscribe_var(i);
    }
}

void update_renew() {
    for (ns_rpc_subscription *sub : live()) {
        drv_subscription *s = state(sub);
        // A by-name subscription holds indexes resolved against an earlier table, so it is closed
        // with DRV_ERROR_UPDATE_SUBSCRIPTION instead of being kept.
        if (s->flags & SUB_BY_NAME) {
            ns_rpc_subscription_close(sub, nullptr, DRV_ERROR_UPDATE_SUBSCRIPTION, nullptr);
            free_state(sub);
            continue;
        }
        // An all-variables subscription follows the new table size; any other keeps its bitmap,
        // and its bits past the new count are neither subscribed nor sent.
        if (s->flags & SUB_ALL) {
            resize(s, drv_vars_count);
            for (int32_t i = 0; i < drv_vars_count; i++) put_bit(s, i, true);
        }
        std::vector<int32_t> list;
        const int32_t n = std::min(s->bits, drv_vars_count);
        for (int32_t i = 0; i < n; i++)
            if (bit(s, i)) {
                drv_subscribe_var(i);
                list.push_back(i);
            }
        // The snapshot goes only to subscriptions that have had nothing delivered yet.
        if (!(s->flags & SUB_SENT)) respond_subscription(sub, list);
    }
}

void update_publish(const char *event, const char *data) {
    // A null or empty event is dropped.
    if (event && *event) ns_rpc_subscription_data(nullptr, event, data, 0);
}

void update_send(const drv_change *list, int32_t count) {
    // Every live update subscription filters the same change list by its own bitmap.
    for (ns_rpc_subscription *sub : live()) notify_subscription_update(sub, list, count);
}

}  // namespace drv_internal
