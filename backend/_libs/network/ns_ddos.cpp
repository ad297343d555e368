/*
 * Per-address accounting and blocking of incoming clients. The network and HTTP hooks that
 * ns_ddos_init installs find an address's record, creating it on first sight and seeding it from
 * the key-value store, and add to its counters. ns_ddos_routine turns those counts into decayed
 * rates and checks them against the limits. It then blocks, unblocks and drops records, reports
 * the pass's changes, and frees the dropped records afterwards. Everything shares the file-local
 * record map, the store handle, the global new-connection counter and the total-block start time.
 * ns_ddos_init must run first, because it clears the map, opens the store and starts the pass
 * clock.
 */
#include "ns_ddos.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "file.h"
#include "hton.h"
#include "kvdb.h"
#include "ns.h"
#include "ns_http.h"
#include "time_.h"

uint8_t ns_ddos_param_enabled = 1;
uint32_t ns_ddos_param_period = 10;
uint32_t ns_ddos_param_block_time = 3600;
uint64_t ns_ddos_param_max_ip_active_connection = 0;
uint64_t ns_ddos_param_max_ip_connections_per_period = 0;
uint64_t ns_ddos_param_max_ip_recv_per_period = 0;
uint64_t ns_ddos_param_max_ip_sent_per_period = 0;
uint64_t ns_ddos_param_max_new_connections_per_period = 0;
const char *ns_ddos_param_db_file = nullptr;

void (*ns_ddos_on_log)(const char *text) = nullptr;
void (*ns_ddos_on_block)(ns_ddos_ip *rec, int blocked) = nullptr;
void (*ns_ddos_on_change)(ns_ddos_ip **recs, uint32_t count) = nullptr;

namespace {

// Owns every calloc'd record; the key is a std::string copy of the record's ip, so a lookup by
// r->ip still works while the record is alive.
std::unordered_map<std::string, ns_ddos_ip *> records;
// Borrowed pointers collected during one pass and handed to ns_ddos_on_change; it is emptied again
// before the pass returns.
std::vector<ns_ddos_ip *> changes;
// Backing storage for the array that ns_ddos_get_list returns, so each call invalidates the
// previous result.
std::vector<ns_ddos_ip *> listing;
kvdb db;
bool db_open = false;
ns_ddos_stat stat_new_connects;
uint64_t total_block = 0;  // ns_clock ms when it began; 0 = off
uint64_t last = 0;         // ns_clock ms of the last pass

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The message is truncated to what fits in 256 bytes after the prefix; nothing is formatted when
// no log hook is set.
void log_line(const char *fmt, ...) {
    if (ns_ddos_on_log == nullptr) return;
    char text[256];
    int n = snprintf(text, sizeof text, "[---------] ");
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text + n, sizeof text - size_t(n), fmt, ap);
    va_end(ap);
    ns_ddos_on_log(text);
}

uint64_t now_ms() {
    return uint64_t(ns_clock());
}

uint32_t now_s() {
    return uint32_t(time_s());
}

// Writes the 8-byte value with blocked_since first and authorized_since second, whenever either of
// them changes; the actual flush happens at kvdb_sync at the end of a pass.
void store(const ns_ddos_ip *r) {
    if (!db_open) return;
    uint8_t value[8];
    htonlb(value, r->blocked_since);
    htonlb(value + 4, r->authorized_since);
    kvdb_set(&db, r->ip, value, sizeof value);
}

// Only dotted IPv4 texts are keys: anything longer cannot be one and is not counted.
ns_ddos_ip *read_data(const char *ip) {
    // The 15-character limit lets the strcpy below fit the 16-byte ip field. A null result from
    // remote_of also stops here, so callers pass the helper's result straight in.
    if (ip == nullptr || strlen(ip) > 15) return nullptr;
    auto it = records.find(ip);
    if (it != records.end()) return it->second;
    auto *r = static_cast<ns_ddos_ip *>(calloc(1, sizeof(ns_ddos_ip)));
    if (r == nullptr) return nullptr;
    strcpy(r->ip, ip);
    // Starting last_computation at creation makes the first pass decay over the record's own
    // lifetime rather than from clock zero.
    r->last_computation = now_ms();
    records.emplace(r->ip, r);
    if (db_open) {
        uint32_t length = 0;
        const uint8_t *v = kvdb_get(&db, r->ip, &length);
        // A stored value shorter than 8 bytes is ignored, which leaves the record neither blocked
        // nor authorized.
        if (v != nullptr && length >= 8) {
            r->blocked_since = ntohlb(v);
            r->authorized_since = ntohlb(v + 4);
        }
    }
    log_line("%s added for monitoring", r->ip);
    return r;
}

// The process talking to itself (the HTTP bridge's link to its own port) is no client: it is
// never counted, limited or closed here.
bool is_self(const ns_connection *conn) {
    return (conn->flags2 & NS_F_SELF) != 0;
}

// The address the accept hook was asked with: the real one even while masking is on, so that
// traffic, closes and accepts of one client meet in one record.
const char *remote_of(const ns_connection *conn, char *buf) {
    // Only incoming TCP connections from other hosts count; for anything else null is returned,
    // and read_data turns that into "not counted".
    if (conn == nullptr || conn->address == nullptr || ns_kind_of(conn) != NS_KIND_TCP ||
        (conn->flags & NS_F_INCOMING) == 0 || is_self(conn))
        return nullptr;
    return ns_iptostr_ex(buf, static_cast<const ns_tcp_address *>(conn->address)->hook_ip);
}

// HTTP records of either direction; outgoing ones carry the peer's address as it is.
const char *http_remote_of(const ns_http_conn *hc, char *buf) {
    if (hc == nullptr || hc->connection == nullptr) return nullptr;
    const ns_connection *c = hc->connection;
    if (c->address == nullptr || ns_kind_of(c) != NS_KIND_TCP || is_self(c)) return nullptr;
    const auto *a = static_cast<const ns_tcp_address *>(c->address);
    const uint32_t ip = (c->flags & NS_F_INCOMING) != 0 ? a->hook_ip : a->ip;
    if (ip == 0) return nullptr;
    return ns_iptostr_ex(buf, ip);
}

// The member pointer selects which counter to bump; each call adds one event.
void count_http(ns_http_conn *hc, ns_ddos_stat ns_ddos_ip::*stat) {
    if (ns_ddos_param_enabled == 0) return;
    char buf[16];
    ns_ddos_ip *r = read_data(http_remote_of(hc, buf));
    if (r == nullptr) return;
    (r->*stat).count++;
    r->last_activity = now_ms();
}

// Adds the byte length rather than one, so the receive and send rates are measured in bytes per
// period.
void count_bytes(ns_connection *conn, uint32_t length, ns_ddos_stat ns_ddos_ip::*stat) {
    if (ns_ddos_param_enabled == 0) return;
    char buf[16];
    ns_ddos_ip *r = read_data(remote_of(conn, buf));
    if (r == nullptr) return;
    (r->*stat).count += length;
    r->last_activity = now_ms();
}

// Negative and zero rates give 0; otherwise llround rounds half away from zero, so 2.5 becomes 3.
uint64_t rounded(double v) {
    return v <= 0 ? 0 : uint64_t(std::llround(v));
}

// The count plus the old rate decayed over the elapsed part of the period. The elapsed time is
// kept within [0, P], so that no rate turns negative, grows without traffic or becomes NaN.
bool calc_stat(ns_ddos_stat *s, double elapsed) {
    const double p = double(ns_ddos_param_period) * 1000.0;
    const double old = s->rate;
    if (p <= 0) {  // a period set to 0 after the start: no memory at all
        s->rate = double(s->count);
        s->count = 0;
        return rounded(old) != rounded(s->rate);
    }
    // The negated comparison also catches NaN, not only negative values.
    if (!(elapsed > 0)) elapsed = 0;
    if (elapsed > p) elapsed = p;
    s->rate = double(s->count) + (p - elapsed) * old / p;
    s->count = 0;
    return rounded(old) != rounded(s->rate);
}

// Authorized records are never blocked or unblocked here, and a request for the current state does
// nothing. The hook and the store therefore see only real transitions.
void set_blocked(ns_ddos_ip *r, int blocked) {
    if (r->authorized_since != 0 || (r->blocked_since != 0) == (blocked != 0)) return;
    log_line("%s %s", r->ip, blocked ? "blocked" : "unblocked");
    r->blocked_since = blocked ? now_s() : 0;
    // A block taken in the same second as the epoch start would read as "not blocked".
    if (blocked && r->blocked_since == 0) r->blocked_since = 1;
    // The connections are closed first and active is zeroed afterwards, which keeps the field's
    // rule that a blocked address has no open connections.
    if (blocked) {
        ns_ddos_close(r->ip);
        r->active = 0;
    }
    if (ns_ddos_on_block != nullptr) ns_ddos_on_block(r, blocked ? 1 : 0);
    store(r);
}

// Only the map owns records; the two vectors hold borrowed pointers and are just emptied.
void free_all() {
    for (auto &kv : records) free(kv.second);
    records.clear();
    changes.clear();
    listing.clear();
}

}  // namespace

int ns_ddos_init() {
    if (ns_ddos_param_period == 0) {
        log_line("init error: period 0 refused");
        return EINVAL;
    }
    log_line("init");
    ns_on_accept = ns_ddos_cb_accept;
    ns_on_accepted = ns_ddos_cb_accepted;
    ns_on_decepted = ns_ddos_cb_decepted;
    ns_on_recv = ns_ddos_cb_recv;
    ns_on_send = ns_ddos_cb_send;
    ns_http_on_request = ns_ddos_cb_http_request;
    ns_http_on_response = ns_ddos_cb_http_response;
    ns_http_ws_on_inc_frame = ns_ddos_cb_http_ws_inc_frame;
    ns_http_ws_on_out_frame = ns_ddos_cb_http_ws_out_frame;
    // Drops any records left from an earlier init before a store is opened again.
    free_all();
    // The store struct starts zeroed, so closing it after a failed open works on a known state.
    memset(&db, 0, sizeof db);
    const char *path = ns_ddos_param_db_file;
    char *own = nullptr;
    if (path == nullptr) path = own = file_exedir("ddos.kvdb");
    // The store counts as open only when kvdb_open succeeds and it reports ready; otherwise the
    // half-open handle is closed.
    db_open = path != nullptr && kvdb_open(&db, path, 1) == 0 && kvdb_ready(&db);
    if (!db_open && path != nullptr) kvdb_close(&db);
    free(own);
    stat_new_connects = {};
    total_block = 0;
    // Starting the pass clock here makes the first pass measure from init.
    last = now_ms();
    return 0;
}

void ns_ddos_free() {
    log_line("free");
    if (db_open) kvdb_close(&db);
    db_open = false;
    free_all();
    // Clears either slot if it holds either of the two connection callbacks.
    for (auto **hook : {&ns_on_accepted, &ns_on_decepted})
        if (*hook == ns_ddos_cb_accepted || *hook == ns_ddos_cb_decepted) *hook = nullptr;
    // Each hook is cleared only while it still points to this file's callback, so a hook replaced
    // after init is left alone.
    if (ns_on_accept == ns_ddos_cb_accept) ns_on_accept = nullptr;
    if (ns_on_recv == ns_ddos_cb_recv) ns_on_recv = nullptr;
    if (ns_on_send == ns_ddos_cb_send) ns_on_send = nullptr;
    if (ns_http_on_request == ns_ddos_cb_http_request) ns_http_on_request = nullptr;
    if (ns_http_on_response == ns_ddos_cb_http_response) ns_http_on_response = nullptr;
    if (ns_http_ws_on_inc_frame == ns_ddos_cb_http_ws_inc_frame) ns_http_ws_on_inc_frame = nullptr;
    if (ns_http_ws_on_out_frame == ns_ddos_cb_http_ws_out_frame) ns_http_ws_on_out_frame = nullptr;
}

// Returns -1 to refuse the connection. Authorized addresses neither add to the new-connection
// total nor get caught by a total block. The final answer depends only on blocked_since, so a
// blocked state loaded from the store still refuses.
int ns_ddos_cb_accept(const char *ip) {
    if (ns_ddos_param_enabled == 0) return 0;
    ns_ddos_ip *r = read_data(ip);
    if (r == nullptr) return 0;
    r->accepts.count++;
    r->last_activity = now_ms();
    if (r->authorized_since == 0) {
        stat_new_connects.count++;
        if (total_block != 0) {
            // During a total block, each unauthorized address that connects is blocked on its own
            // for the full block time, not just refused.
            set_blocked(r, 1);
            return -1;
        }
    }
    return r->blocked_since != 0 ? -1 : 0;
}

void ns_ddos_cb_accepted(const char *ip) {
    if (ns_ddos_param_enabled == 0) return;
    ns_ddos_ip *r = read_data(ip);
    if (r != nullptr) r->active++;
}

void ns_ddos_cb_decepted(const char *ip) {
    if (ns_ddos_param_enabled == 0) return;
    ns_ddos_ip *r = read_data(ip);
    // The count never goes below 0, for example for a close whose accept came before the record
    // existed or before a block reset it.
    if (r != nullptr && r->active > 0) r->active--;
}

void ns_ddos_cb_recv(ns_connection *conn, const uint8_t *, uint32_t length) {
    count_bytes(conn, length, &ns_ddos_ip::received);
}

void ns_ddos_cb_send(ns_connection *conn, const uint8_t *, uint32_t length) {
    count_bytes(conn, length, &ns_ddos_ip::sent);
}

void ns_ddos_cb_http_request(ns_http_conn *conn, http_request *) {
    count_http(conn, &ns_ddos_ip::http_requests);
}

void ns_ddos_cb_http_response(ns_http_conn *conn, http_request *) {
    count_http(conn, &ns_ddos_ip::http_responses);
}

void ns_ddos_cb_http_ws_inc_frame(ns_http_conn *conn) {
    count_http(conn, &ns_ddos_ip::ws_frames_in);
}

void ns_ddos_cb_http_ws_out_frame(ns_http_conn *conn) {
    count_http(conn, &ns_ddos_ip::ws_frames_out);
}

// Creates the record if needed; blocked_since is left untouched, so authorizing does not lift an
// existing block.
void ns_ddos_set_authorized(const char *ip, int authorized) {
    ns_ddos_ip *r = read_data(ip);
    if (r == nullptr || (r->authorized_since != 0) == (authorized != 0)) return;
    log_line("%s %s", r->ip, authorized ? "authorized" : "unauthorized");
    r->authorized_since = authorized ? now_s() : 0;
    if (authorized && r->authorized_since == 0) r->authorized_since = 1;
    store(r);
}

void ns_ddos_set_blocked(const char *ip, int blocked) {
    ns_ddos_ip *r = read_data(ip);
    if (r != nullptr) set_blocked(r, blocked);
}

// Only existing records are affected. The record stays in the map and may still be counted until
// the next pass marks it for removal, reports it and frees it.
void ns_ddos_forget(const char *ip) {
    if (ip == nullptr) return;
    auto it = records.find(ip);
    if (it == records.end()) return;
    ns_ddos_ip *r = it->second;
    log_line("%s %s", r->ip, "forgotten");
    if (db_open) kvdb_delete(&db, r->ip);
    ns_ddos_close(r->ip);
    r->flags |= NS_DDOS_F_FORGOTTEN;
}

// The returned pointers are borrowed from the map; a pass that frees records makes them invalid.
ns_ddos_ip **ns_ddos_get_list(uint32_t *count) {
    listing.clear();
    if (ns_ddos_param_enabled != 0)
        for (auto &kv : records) listing.push_back(kv.second);
    if (count != nullptr) *count = uint32_t(listing.size());
    return listing.empty() ? nullptr : listing.data();
}

void ns_ddos_close(const char *ip) {
    if (ip == nullptr) return;
    char buf[16];
    // The comparison uses remote_of's text, so only incoming non-self TCP connections can match;
    // connections already closed are skipped.
    for (ns_connection *c = ns_connections; c != nullptr; c = c->next) {
        if ((c->flags & NS_F_CLOSED) != 0) continue;
        const char *remote = remote_of(c, buf);
        if (remote != nullptr && strcmp(remote, ip) == 0) ns_close(c);
    }
}

void ns_ddos_routine(int force) {
    if (ns_ddos_param_enabled == 0) return;
    const uint64_t now = now_ms();
    // Throttles unforced calls to one per second; the elapsed time below is measured from the last
    // pass that actually ran.
    if (force == 0 && now - last < 1000) return;
    const uint64_t block_ms = uint64_t(ns_ddos_param_block_time) * 1000;
    // A total block lasts block_time seconds counted from its start, measured on the monotonic
    // clock.
    if (total_block != 0 && now - total_block > block_ms) {
        total_block = 0;
        log_line("total block disabled");
    }
    calc_stat(&stat_new_connects, double(int64_t(now - last)));
    bool total_started = false;
    const uint64_t new_rate = rounded(stat_new_connects.rate);
    // Example: a limit of 50 and a rounded rate of 51 start the block. A limit of 0 starts it on
    // any new connection. A running block is never restarted.
    if (new_rate > ns_ddos_param_max_new_connections_per_period && total_block == 0) {
        total_block = now;
        total_started = true;
        log_line("total block enabled: max_new_connections_per_period exceeded (%ju > %ju)",
                 uintmax_t(new_rate), uintmax_t(ns_ddos_param_max_new_connections_per_period));
    }
    last = now;
    changes.clear();
    const uint32_t now_sec = uint32_t(time_s());
    for (auto &kv : records) {
        ns_ddos_ip *r = kv.second;
        // CHANGED is cleared at the start of each pass, so the flag describes the current pass
        // only.
        r->flags &= uint8_t(~NS_DDOS_F_CHANGED);
        // When a total block starts, every unauthorized record is blocked, idle ones included,
        // before the forgotten and idle checks.
        if (total_started && r->authorized_since == 0) set_blocked(r, 1);
        if ((r->flags & NS_DDOS_F_FORGOTTEN) != 0) {
            r->flags |= NS_DDOS_F_REMOVE;
            changes.push_back(r);
            continue;
        }
        // Idle records are dropped after block_time seconds without counted traffic; blocked or
        // authorized records are kept, so their state stays in memory.
        if (now - r->last_activity >= block_ms && r->blocked_since == 0 &&
            r->authorized_since == 0) {
            log_line("%s inactive", r->ip);
            r->flags |= NS_DDOS_F_REMOVE;
            changes.push_back(r);
            continue;
        }
        const double elapsed = double(int64_t(now - r->last_computation));
        bool changed = false;
        for (ns_ddos_stat *s : {&r->accepts, &r->received, &r->sent, &r->http_requests,
                                &r->http_responses, &r->ws_frames_in, &r->ws_frames_out})
            changed |= calc_stat(s, elapsed);
        if (r->active != r->active_last) {
            r->active_last = r->active;
            changed = true;
        }
        if (r->blocked_since != 0) {
            // The first comparison keeps the unsigned subtraction from wrapping if the wall clock
            // stepped back. Example: blocked at 1000 with a block time of 3600, the unblock comes
            // at the first pass with now_sec ≥ 4601.
            if (now_sec > r->blocked_since &&
                now_sec - r->blocked_since > ns_ddos_param_block_time) {
                set_blocked(r, 0);
                changed = true;
            }
        } else if (r->authorized_since == 0) {
            const uint64_t active = r->active;
            const uint64_t acc = rounded(r->accepts.rate);
            const uint64_t rx = rounded(r->received.rate);
            const uint64_t tx = rounded(r->sent.rate);
            const bool over_active = ns_ddos_param_max_ip_active_connection != 0 &&
                                     active > ns_ddos_param_max_ip_active_connection;
            const bool over_acc = ns_ddos_param_max_ip_connections_per_period != 0 &&
                                  acc > ns_ddos_param_max_ip_connections_per_period;
            const bool over_rx = ns_ddos_param_max_ip_recv_per_period != 0 &&
                                 rx > ns_ddos_param_max_ip_recv_per_period;
            const bool over_tx = ns_ddos_param_max_ip_sent_per_period != 0 &&
                                 tx > ns_ddos_param_max_ip_sent_per_period;
            // Blocking comes before the reason lines, so the log shows "blocked" followed by the
            // reasons.
            if (over_active || over_acc || over_rx || over_tx) {
                changed = true;
                set_blocked(r, 1);
                if (over_active)
                    log_line("%s block reason: max_ip_active_connection exceeded (%ju > %ju)",
                             r->ip, uintmax_t(active),
                             uintmax_t(ns_ddos_param_max_ip_active_connection));
                if (over_acc)
                    log_line("%s block reason: max_ip_connections_per_period exceeded (%ju > %ju)",
                             r->ip, uintmax_t(acc),
                             uintmax_t(ns_ddos_param_max_ip_connections_per_period));
                if (over_rx)
                    log_line("%s block reason: max_ip_recv_per_period exceeded (%ju > %ju)", r->ip,
                             uintmax_t(rx), uintmax_t(ns_ddos_param_max_ip_recv_per_period));
                if (over_tx)
                    log_line("%s block reason: max_ip_sent_per_period exceeded (%ju > %ju)", r->ip,
                             uintmax_t(tx), uintmax_t(ns_ddos_param_max_ip_sent_per_period));
            }
        }
        r->last_computation = now;
        if (changed) {
            r->flags |= NS_DDOS_F_CHANGED;
            changes.push_back(r);
        }
    }
    // The hook sees records marked for removal while they are still valid. Erasing by r->ip must
    // happen before the free, because the lookup reads that field.
    if (!changes.empty()) {
        if (ns_ddos_on_change != nullptr)
            ns_ddos_on_change(changes.data(), uint32_t(changes.size()));
        for (ns_ddos_ip *r : changes) {
            if ((r->flags & NS_DDOS_F_REMOVE) == 0) continue;
            log_line("%s deleted from monitoring", r->ip);
            records.erase(r->ip);
            free(r);
        }
        changes.clear();
    }
    // One sync per pass flushes all of the pass's writes from store at once.
    if (db_open) kvdb_sync(&db);
}
