// Sessions and presence: connections entering and leaving sessions, binding, closing and logging
// out, the two pushes with their login filters, and the once-a-second presence pass.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "err.h"
#include "errors.h"
#include "fdb.h"
#include "file.h"
#include "init.h"
#include "ns.h"
#include "ns_ddos.h"
#include "ns_http.h"
#include "ns_rpc.h"
#include "obj.h"
#include "param.h"
#include "str.h"
#include "time_.h"
#include "user.h"
#include "user_internal.h"

using namespace user_detail;

namespace {

// Login filters of the live "session_update" and "user_update" subscriptions, by subscription
// name: an owned login. A subscription without an entry receives every login.
text_map filters = {};

// The presence pass's last second and its reused lists of objects (the writers below keep lists of
// their own: they also run outside the pass, at a rename, at the end, and in the console reset,
// which never started the module).
uint64_t last_run = 0;
// Whether marked records are left to write since the last presence pass.
bool writing = false;
vec user_objs = {};
vec session_objs = {};

// Object paths of the sessions folders that gained or lost a session since the pass last synced
// them (owned keys, no values).
text_map unsynced_folders = {};
// Object paths of the accounts with a record marked unsaved (owned keys, no values), so that the
// writes of a pass visit those alone.
text_map marked = {};
// Object paths of the expired sessions the last presence walk found, closed from next_expired on
// in the time of the passes; the next walk lists them anew.
std::vector<std::string> expired_sessions;
size_t next_expired = 0;

void add_path(text_map *set, const char *path) {
    if (path == nullptr) return;
    if ((set->flags & TEXT_MAP_OWN_KEYS) == 0) text_map_init(set, TEXT_MAP_OWN_KEYS);
    text_map_set(set, path, nullptr);
}

// Presence changed in memory: the record is marked for the presence pass to write.
void mark_session(session_record *s) {
    s->flags |= USER_SESSION_F_UNSAVED;
    add_path(&marked, user_get_user_path(s->login));
}
void mark_user(user_record *u) {
    u->unsaved = 1;
    add_path(&marked, user_get_user_path(u->login));
}

// Owned copies of a login and a token, cut as the session functions take them: a token longer
// than 64 characters counts by its first 64.
struct key_copy {
    char login[USER_LOGIN_SIZE];
    char token[USER_TOKEN_SIZE];
    key_copy(const char *l, const char *t) {
        snprintf(login, sizeof login, "%s", l != nullptr ? l : "");
        snprintf(token, sizeof token, "%s", t != nullptr ? t : "");
        has_token = t != nullptr;
    }
    bool has_token;
};

void presence_changed(const session_record *s, const char *ip, int online) {
    if (user_on_presence != nullptr) user_on_presence(s, ip, online);
}

bool is_anonymous(const char *login) {
    const user_record *u = user(login);
    return u != nullptr && (u->flags & USER_F_ANONYMOUS) != 0;
}

// Entries and leaves change presence only: the session and the user are marked, and the presence
// pass writes each of them once, however many browsers came or went meanwhile. A write of its own
// at each of them held the loop for every sync when a thousand browsers logged in at once.
int tokin_steps(const key_copy &k, const char *ip) {
    if (user_check_token(k.token) != 0) return SERVER_ERROR_INVALID_TOKEN;
    session_record *s = user_session(k.login, k.token);
    // An expired session that the presence pass has not reached yet counts as closed already.
    if (s == nullptr || session_expired(s)) return SERVER_ERROR_SESSION_NOT_FOUND;
    if (const user_record *u = user(k.login); u != nullptr && (u->flags & USER_F_BLOCKED) != 0)
        return SERVER_ERROR_USER_BLOCKED;
    const uint32_t t = now();
    mark_active(s, t);
    s->connections++;
    if (s->connections != 1) {
        user_session_update(s);
        return 0;
    }
    set_text(&s->ip, ip);
    s->connected = t;
    s->disconnected = 0;
    const bool was_online = (s->flags & USER_SESSION_F_ONLINE) != 0;
    s->flags |= USER_SESSION_F_ONLINE;
    mark_session(s);
    if (!was_online) presence_changed(s, ip, 1);
    if (user_record *u = user(k.login)) {
        u->last_connected = t;
        u->last_active = t;
        set_text(&u->last_ip, s->ip);
        set_text(&u->last_browser, s->browser);
        mark_user(u);
    }
    user_session_update(s);
    return 0;
}

int tokout_steps(const key_copy &k) {
    if (user_check_token(k.token) != 0) return SERVER_ERROR_INVALID_TOKEN;
    session_record *s = user_session(k.login, k.token);
    if (s == nullptr) return SERVER_ERROR_SESSION_NOT_FOUND;
    s->connections--;
    if (s->connections == 0) {
        const uint32_t t = now();
        s->connected = 0;
        mark_disconnected(s, t);
        mark_session(s);
        if (user_record *u = user(k.login)) {
            u->last_disconnected = t;
            mark_user(u);
        }
    }
    user_session_update(s);
    return 0;
}

}  // namespace

// ---- Binding ----

void user_bind_session(ns_rpc_connection *rpc, session_record *s) {
    if (rpc == nullptr || s == nullptr) return;
    char *copy = str_dup(obj_path(s->obj));
    free(rpc->user);
    rpc->user = copy;
    // A session may send what the WebSocket layer takes; a link without one only small messages,
    // so that nobody can make the server hold large ones without logging in.
    ns_rpc_set_max_message(rpc, 0);
}

void user_unbind_session(ns_rpc_connection *rpc) {
    if (rpc == nullptr) return;
    free(rpc->user);
    rpc->user = nullptr;
    ns_rpc_set_max_message(rpc, param_rpc_max_unbound_message);
}

namespace {

// The session path an incoming link is bound to; null when unbound or outgoing, whose user slot
// is not ours.
const char *bound_path(ns_rpc_connection *rpc) {
    if (rpc == nullptr || (rpc->flags & NS_RPC_F_INCOMING) == 0) return nullptr;
    return static_cast<const char *>(rpc->user);
}

// The session record of a bound link, expired or not: what closing a session needs to find.
session_record *bound_session(ns_rpc_connection *rpc) {
    const char *path = bound_path(rpc);
    return path != nullptr ? session_of_obj(fdb_get_obj(&fdb, path)) : nullptr;
}

}  // namespace

session_record *user_session_of_connection(ns_rpc_connection *rpc) {
    session_record *s = bound_session(rpc);
    return s != nullptr && !session_expired(s) ? s : nullptr;
}

user_record *user_of_connection(ns_rpc_connection *rpc) {
    const session_record *s = user_session_of_connection(rpc);
    return s != nullptr ? user(s->login) : nullptr;
}

// ---- Entering and leaving ----

int user_tokin(const char *login, const char *token, const char *ip) {
    const key_copy k(login, token);
    const int rc = tokin_steps(k, ip);
    if (rc != 0) {
        user_log(0, "tokin  err: %s / %s, err: %s", k.login, text(user_gettok(k.token)),
                 errstr(rc));
        return rc;
    }
    user_log(0, "tokin  ok: %s / %s", k.login, text(user_gettok(k.token)));
    // Anyone can enter the anonymous account, and an authorized address is never blocked: so
    // only the addresses of real accounts are vouched for.
    if (!is_anonymous(k.login)) ns_ddos_set_authorized(ip, 1);
    return 0;
}

int user_tokout(const char *login, const char *token) {
    const key_copy k(login, token);
    const int rc = tokout_steps(k);
    if (rc != 0)
        user_log(0, "tokout err: %s / %s, err: %s", k.login, text(user_gettok(k.token)),
                 errstr(rc));
    else
        user_log(0, "tokout ok: %s / %s", k.login, text(user_gettok(k.token)));
    return rc;
}

// ---- Connections of a session ----

namespace {

// f(rpc, path) for every incoming link bound to a session path.
template <typename F>
void for_bound_links(F f) {
    for (ns_connection *nc = ns_connections; nc != nullptr; nc = nc->next) {
        ns_rpc_connection *rpc = ns_rpc_get_link(nc);
        if (const char *path = bound_path(rpc)) f(rpc, path);
    }
}

template <typename F>
void for_session_links(const char *login, const char *token, F f) {
    if (login == nullptr) return;
    for_bound_links([&](ns_rpc_connection *rpc, const char *) {
        const session_record *s = bound_session(rpc);
        if (s == nullptr || !str_equal(s->login, login)) return;
        if (token != nullptr && !str_equal(s->token, token)) return;
        f(rpc);
    });
}

// The ids of the links bound to the session, taken before they leave it.
std::vector<uint32_t> session_links(const char *login, const char *token) {
    std::vector<uint32_t> ids;
    for_session_links(login, token, [&](ns_rpc_connection *rpc) { ids.push_back(rpc->id); });
    return ids;
}

void session_ended(const std::vector<uint32_t> &links) {
    if (user_on_session_end != nullptr) user_on_session_end(links.data(), int32_t(links.size()));
}

}  // namespace

void user_detail::rebind_links(const char *from, const char *to) {
    const size_t n = strlen(from);
    for_bound_links([&](ns_rpc_connection *rpc, const char *path) {
        if (strncmp(path, from, n) != 0 || path[n] != '/') return;
        char *moved = str_f("%s%s", to, path + n);
        free(rpc->user);
        rpc->user = moved;
    });
}

void user_disconnect(const char *login, const char *token) {
    for_session_links(login, token, [](ns_rpc_connection *rpc) { ns_rpc_close_softly(rpc); });
}

void user_unbind(const char *login, const char *token) {
    for_session_links(login, token, [](ns_rpc_connection *rpc) { user_unbind_session(rpc); });
}

// ---- Closing and logging out ----

int user_close_session(const char *login, const char *token) {
    if (user_session(login, token) == nullptr) return SERVER_ERROR_SESSION_NOT_FOUND;
    // The caller's texts may belong to the session record, which the deletion frees.
    const key_copy k(login, token);
    const std::vector<uint32_t> links = session_links(k.login, k.token);
    user_disconnect(k.login, k.token);
    user_tokout(k.login, k.token);
    const int rc = user_delete_session(k.login, k.token);
    session_ended(links);
    return rc;
}

int user_close_sessions(const char *login, const char *keep) {
    if (login == nullptr) return 0;
    const key_copy k(login, keep);
    vec objs;
    vec_init(&objs, sizeof(fdb_obj *), 0);
    session_objects(fdb_get_obj(&fdb, user_get_sessions_path(k.login)), &objs);
    for (int32_t i = 0; i < objs.count; i++) {
        const session_record *s = session_of_obj(reinterpret_cast<fdb_obj **>(objs.data)[i]);
        if (s == nullptr || s->token == nullptr) continue;
        if (k.has_token && strcmp(s->token, k.token) == 0) continue;
        user_close_session(k.login, s->token);
    }
    vec_free(&objs);
    return 0;
}

int user_logout(const char *login, const char *token) {
    const key_copy k(login, token);
    const std::vector<uint32_t> links = session_links(k.login, k.token);
    user_unbind(k.login, k.token);
    user_tokout(k.login, k.token);
    const int rc = user_delete_session(k.login, k.token);
    session_ended(links);
    if (rc == 0)
        user_log(0, "logout ok: %s / %s", k.login, text(user_gettok(k.token)));
    else
        user_log(0, "logout err: %s / %s, err: %s", k.login, text(user_gettok(k.token)),
                 errstr(rc));
    return rc;
}

int user_active(const char *login, const char *token) {
    session_record *s = user_session(login, token);
    user_record *u = user(login);
    if (u == nullptr || s == nullptr || session_expired(s)) return 0;
    const uint32_t t = now();
    u->last_active = t;
    set_text(&u->last_ip, s->ip);
    set_text(&u->last_browser, s->browser);
    mark_user(u);
    mark_active(s, t);
    return 0;
}

user_record *user_get_from_http_request(http_request *request) {
    if (request == nullptr) return nullptr;
    char *login = ns_http_get_request_cooikie(request, "login");
    char *token = ns_http_get_request_cooikie(request, "token");
    user_record *u =
        login != nullptr && token != nullptr ? user_get_user_by_session(login, token) : nullptr;
    free(login);
    free(token);
    return u;
}

// ---- Pushes ----

void user_session_get_json(session_record *s, jstr *w) {
    jstr_opn_obj(w);
    jstr_akey_ustr(w, "login", -1, s->login, -1);
    jstr_akey_ustr(w, "tok", -1, user_gettok(s->token), -1);
    jstr_akey_ustr(w, "ip", -1, s->ip, -1);
    jstr_akey_ustr(w, "browser", -1, s->browser, -1);
    jstr_akey_bool(w, "remember", -1, (s->flags & USER_SESSION_F_REMEMBER) != 0);
    jstr_akey_uint(w, "active", -1, s->active);
    jstr_akey_uint(w, "connected", -1, s->connected);
    jstr_akey_uint(w, "disconnected", -1, s->disconnected);
    jstr_akey_uint(w, "connections", -1, s->connections);
    jstr_cls_obj(w);
}

void user_set_subscription_login(ns_rpc_subscription *sub, const char *login) {
    if (sub == nullptr || sub->name == nullptr) return;
    if ((filters.flags & TEXT_MAP_OWN_KEYS) == 0) text_map_init(&filters, TEXT_MAP_OWN_KEYS);
    void *old = nullptr;
    if (text_map_remove(&filters, sub->name, &old) == 0) free(old);
    if (login != nullptr) text_map_set(&filters, sub->name, str_dup(login));
}

const char *user_subscription_login(const ns_rpc_subscription *sub) {
    if (sub == nullptr || sub->name == nullptr || filters.count == 0) return nullptr;
    return static_cast<const char *>(text_map_get(&filters, sub->name));
}

namespace {

// Sends temp_str to every live subscription of event whose filter admits login.
void push(const char *event, const char *login) {
    for (ns_rpc_subscription *sub = ns_rpc_subscriptions; sub != nullptr; sub = sub->next) {
        if ((sub->flags & NS_RPC_SUB_F_ENDED) != 0 || !str_equal(sub->event, event)) continue;
        const auto *want = static_cast<const char *>(text_map_get(&filters, sub->name));
        if (want != nullptr && !str_equal(want, login)) continue;
        ns_rpc_subscription_data(sub, nullptr, temp_str.buf, static_cast<int32_t>(temp_str.len));
    }
}

}  // namespace

void user_session_update(session_record *s) {
    if (s == nullptr || ns_rpc_subscriptions == nullptr) return;
    jstr_reset(&temp_str);
    user_session_get_json(s, &temp_str);
    push("session_update", s->login);
}

void user_update(user_record *u) {
    if (u == nullptr || ns_rpc_subscriptions == nullptr) return;
    jstr_reset(&temp_str);
    user_get_json(u, &temp_str);
    push("user_update", u->login);
}

namespace user_detail {

void prune_filters(bool all) {
    if (filters.count == 0) {
        if (all) text_map_free(&filters);
        return;
    }
    vec gone;
    vec_init(&gone, sizeof(char *), 0);
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&filters, &pos))
        if (all || ns_rpc_get_subscription(it->key) == nullptr) {
            char *key = str_dup(it->key);
            vec_add(&gone, &key);
        }
    for (int32_t i = 0; i < gone.count; i++) {
        char *key = reinterpret_cast<char **>(gone.data)[i];
        void *login = nullptr;
        if (text_map_remove(&filters, key, &login) == 0) free(login);
        free(key);
    }
    vec_free(&gone);
    if (all) text_map_free(&filters);
}

}  // namespace user_detail

// ---- Life cycle ----

namespace {

// An account whose document does not read as a JSON object logs nobody in and shows no
// profile: the operator learns which file to mend.
void report_damage(fdb_obj *o) {
    if (o == nullptr || o->docs == nullptr || text_map_find(o->docs, "@prop.json") == nullptr)
        return;
    obj_rec *rec = obj_read_obj(o);
    if (rec == nullptr || rec->type == nullptr || strcmp(rec->type, "user") != 0) return;
    if (json_is_object(obj_doc_json(rec, "@prop.json"))) return;
    const std::string file = str_val(fdb_abs_path(&fdb, o->path)) + std::string("/@prop.json");
    user_log(0, "damaged user document: %s", file.c_str());
}

}  // namespace

void user_init() {
    users = obj("/users");
    ns_http_on_session_token = user_live_token;
    last_run = 0;
    writing = false;
    text_map_init(&unsynced_folders, TEXT_MAP_OWN_KEYS);
    text_map_init(&marked, TEXT_MAP_OWN_KEYS);
    vec_init(&user_objs, sizeof(fdb_obj *), 0);
    vec_init(&session_objs, sizeof(fdb_obj *), 0);
    if (users == nullptr) {
        user_log(0, "init error: no /users");
        return;
    }
    init_accounts();
    // A run that ended with live connections left their traces in the documents.
    fdb_obj *root = users->obj;
    uint32_t pos = 0;
    while (text_map_item *it =
               root->children != nullptr ? text_map_next(root->children, &pos) : nullptr) {
        report_damage(static_cast<fdb_obj *>(it->value));
        session_objects(sessions_folder(static_cast<fdb_obj *>(it->value)), &session_objs);
        // Marked, not written: after a storm cut short thousands of them wait, and the passes
        // write them in their time once the loop and the links run.
        for (int32_t i = 0; i < session_objs.count; i++) {
            session_record *s = session_of_obj(reinterpret_cast<fdb_obj **>(session_objs.data)[i]);
            if (s == nullptr || (s->connected == 0 && s->connections == 0)) continue;
            s->connected = 0;
            s->connections = 0;
            mark_session(s);
        }
    }
}

void user_free() {
    // An orderly stop loses no presence: what the next pass would have written goes now.
    user_save_presence();
    text_map_free(&marked);
    text_map_free(&unsynced_folders);
    if (user_on_free != nullptr) user_on_free();
    prune_filters(true);
    vec_free(&user_objs);
    vec_free(&session_objs);
    user_objs = {};
    session_objs = {};
    expired_sessions.clear();
    next_expired = 0;
    users = nullptr;
    ns_http_on_session_token = nullptr;
    last_run = 0;
    writing = false;
}

// ---- Presence ----

namespace {

// One session's turn in the pass; true when it still has live connections. An expired session
// is listed for closing (close_expired). Both delays run on the monotonic clock: an administrator
// who sets the wall clock back or ahead must not log everybody out.
bool presence(session_record *s) {
    if ((s->flags & USER_SESSION_F_ONLINE) != 0 && s->disconnected != 0 &&
        offline_seconds(s) >= param_offline_interval) {
        s->flags &= static_cast<uint8_t>(~USER_SESSION_F_ONLINE);
        presence_changed(s, s->ip, 0);
    }
    if (session_expired(s)) {
        expired_sessions.emplace_back(obj_path(s->obj));
        return false;
    }
    return s->connected != 0;
}

// Closes the listed expired sessions until the monotonic clock reaches until (at least one
// close); true when none is left. Each close unlinks the session's file, which on a file system
// that discards freed blocks waits for the device: a thousand sessions expiring together held
// the loop for seconds. Those left wait for the next passes, refused meanwhile as expired.
bool close_expired(uint64_t until) {
    while (next_expired < expired_sessions.size()) {
        const std::string &path = expired_sessions[next_expired++];
        const session_record *s = session_of_obj(fdb_get_obj(&fdb, path.c_str()));
        if (s == nullptr || !session_expired(s)) continue;
        user_close_session(s->login, s->token);
        if (time_clock() >= until) break;
    }
    return next_expired >= expired_sessions.size();
}

// Writes the marked sessions of one account, then the account when marked, until the monotonic
// clock reaches until (at least one write); true when none is left. behind: the disk part goes to
// the database's writer thread (FDB_WRITE_BEHIND).
bool write_account(fdb_obj *user_obj, uint64_t until, bool behind) {
    struct flags_for_now {
        int was = save_flags;
        explicit flags_for_now(bool behind) { save_flags = behind ? FDB_WRITE_BEHIND : 0; }
        ~flags_for_now() { save_flags = was; }
    } flags(behind);
    vec objs;
    vec_init(&objs, sizeof(fdb_obj *), 0);
    session_objects(sessions_folder(user_obj), &objs);
    bool done = true;
    for (int32_t i = 0; i < objs.count && done; i++) {
        session_record *s = session_of_obj(reinterpret_cast<fdb_obj **>(objs.data)[i]);
        if (s == nullptr || (s->flags & USER_SESSION_F_UNSAVED) == 0) continue;
        obj_save(s->obj);
        done = time_clock() < until;
    }
    vec_free(&objs);
    if (!done) return false;
    if (user_record *u = user_of_obj(user_obj); u != nullptr && u->unsaved != 0) {
        obj_save(u->obj);
        return time_clock() < until;
    }
    return true;
}

// write_account for every marked account, each forgotten once written whole (or gone); true when
// none is left.
bool write_marked(uint64_t until, bool behind) {
    if (marked.count == 0) return true;
    // The paths first: a write neither adds nor removes marks, but the set must not change under
    // its walk.
    std::vector<std::string> paths;
    paths.reserve(marked.count);
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&marked, &pos)) paths.emplace_back(it->key);
    for (const std::string &path : paths) {
        if (!write_account(fdb_get_obj(&fdb, path.c_str()), until, behind)) return false;
        text_map_remove(&marked, path.c_str(), nullptr);
    }
    return true;
}

// The presence walk of the pass: offline, expiry and the recount, which only mark records.
void presence_walk() {
    prune_filters(false);
    fdb_obj *root = users != nullptr ? users->obj : nullptr;
    if (root == nullptr || fdb_children_count(root) == 0) {
        need_refresh_user_temp_groups = 0;
        return;
    }
    expired_sessions.clear();
    next_expired = 0;
    user_objs.count = 0;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(root->children, &pos)) vec_add(&user_objs, &it->value);
    for (int32_t i = 0; i < user_objs.count; i++) {
        fdb_obj *uo = reinterpret_cast<fdb_obj **>(user_objs.data)[i];
        if (user_of_obj(uo) == nullptr) continue;
        session_objects(sessions_folder(uo), &session_objs);
        uint16_t count = 0;
        for (int32_t j = 0; j < session_objs.count; j++) {
            session_record *s = session_of_obj(reinterpret_cast<fdb_obj **>(session_objs.data)[j]);
            if (s != nullptr && presence(s)) count++;
        }
        user_record *u = user_of_obj(uo);
        if (u == nullptr) continue;
        if (count != u->active_sessions) {
            u->active_sessions = count;
            mark_user(u);
        }
        if (need_refresh_user_temp_groups != 0) user_drop_temp_groups(u);
    }
    need_refresh_user_temp_groups = 0;
}

// The writes and folder syncs of the passes that the disk refused, taken at the next pass: each
// record is marked again, since memory, not the disk, knows its links and times, so that the pass
// writes it anew; one line a pass tells of them.
struct refused {
    int count = 0;
    std::string first;
    int err = 0;
};

void behind_failed(void *arg, const char *path, const char *name, int err) {
    auto *r = static_cast<refused *>(arg);
    if (r->count++ == 0) {
        r->first = std::string(path) + (name != nullptr ? "/" : "") + (name ? name : "");
        r->err = err;
    }
    if (name == nullptr) {
        add_path(&unsynced_folders, path);
        return;
    }
    fdb_obj *o = fdb_get_obj(&fdb, path);
    if (session_record *s = session_of_obj(o))
        mark_session(s);
    else if (user_record *u = user_of_obj(o))
        mark_user(u);
}

void take_refused() {
    refused r;
    if (fdb_behind_failed(&fdb, behind_failed, &r) == 0) return;
    user_log(0, "presence not written: %s, err: %s (%d refused)", r.first.c_str(), errstr(r.err),
             r.count);
    writing = true;
}

}  // namespace

// Each marked record is written once a pass, and the closing of expired sessions takes
// user_pass_write_ms of a periodic pass at most and goes on in the next ones: after a thousand
// log-ins, or as their sessions expire together, the loop keeps serving between them. The writes
// themselves, and the syncs of the sessions folders after them, are the database's writer
// thread's: an account is written synced (its file and its folder), and under a busy disk one
// such write waits for the device for tens of milliseconds.
void user_routine() {
    take_refused();
    const uint64_t second = user_clock();
    if (second != last_run) {
        last_run = second;
        presence_walk();
        // The sessions made and ended since the last pass last once the writer thread has synced
        // their folders.
        sync_sessions_folders(true);
        writing = true;
    }
    const uint64_t until = time_clock() + user_pass_write_ms;
    close_expired(until);
    if (writing && write_marked(until, true)) writing = false;
}

// ---- Writing presence ----

void user_save_presence() {
    // What the passes handed to the writer thread is on the disk first, then the rest.
    if (users != nullptr && users->obj != nullptr) fdb_settle(&fdb, users->obj->path);
    take_refused();
    write_marked(UINT64_MAX, false);
    sync_sessions_folders();
}

void user_detail::save_presence(fdb_obj *user_obj) {
    if (user_obj == nullptr) return;
    write_account(user_obj, UINT64_MAX, false);
    text_map_remove(&marked, user_obj->path, nullptr);
}

void user_detail::sessions_changed(const char *login) {
    add_path(&unsynced_folders, user_get_sessions_path(login));
}

void user_detail::sessions_moved(const char *from_login, const char *to_login) {
    const char *from = user_get_sessions_path(from_login);
    if (from == nullptr || text_map_remove(&unsynced_folders, from, nullptr) != 0) return;
    sessions_changed(to_login);
}

void user_detail::sync_sessions_folders(bool behind) {
    if (unsynced_folders.count == 0) return;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&unsynced_folders, &pos)) {
        // A folder gone with its account has nothing left to keep.
        if (!fdb_obj_exists(&fdb, it->key)) continue;
        const char *abs = fdb_abs_path(&fdb, it->key);
        const int rc = behind           ? fdb_behind_sync_folder(&fdb, it->key)
                       : abs != nullptr ? file_sync_dir(abs)
                                        : 0;
        if (rc != 0) user_log(0, "sessions not synced: %s, err: %s", it->key, errstr(rc));
    }
    text_map_free(&unsynced_folders);
}
