#include "api_user.h"

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "api.h"
#include "errors.h"
#include "fdb.h"
#include "init.h"
#include "jrnl.h"
#include "jstr.h"
#include "lang.h"
#include "ns_rpc.h"
#include "obj.h"
#include "param.h"
#include "service.h"
#include "str.h"
#include "user.h"

namespace {

constexpr const char *kAnonymous = "anonymous";

// Notification types of the log-in notifications.
enum : int { NTF_LOGIN_FAILED = 0, NTF_LOGIN_OK = 1 };

// ---- Parameters ----

// A text member of the params: null when absent, null or the params are no object.
bool has_param(const ns_rpc_req *req, const char *key) {
    return json_param_tok(req->params, key) != nullptr;
}

std::string text_or(const char *text, const char *fallback) {
    return text != nullptr ? text : fallback;
}

bool same(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// The flags an account's methods set, by their parameter names.
struct flag_field {
    const char *key;
    uint16_t bit;
};

// Every text a profile carries, in the order of the user document.
constexpr std::span<const user_text_key> kTexts(user_doc_texts + USER_PROFILE_TEXTS_FIRST,
                                                USER_PROFILE_TEXTS_COUNT);

// The texts a user may write into the own profile.
constexpr const char *kOwnTexts[] = {"home_page", "home_project", "home_url", "icon",
                                     "name",      "language",     "phone",    "email"};

constexpr flag_field kFlags[] = {
    {"admin", USER_F_ADMIN},
    {"changepass", USER_F_CHANGEPASS},
    {"blocked", USER_F_BLOCKED},
    {"readonly", USER_F_READONLY},
    {"kiosk_mode", USER_F_KIOSK_MODE},
    {"editor_access", USER_F_EDITOR_ACCESS},
    {"receive_email", USER_F_RECEIVE_EMAIL},
    {"receive_telegram", USER_F_RECEIVE_TELEGRAM},
    {"receive_sms", USER_F_RECEIVE_SMS},
};

constexpr uint16_t kReceiveFlags =
    USER_F_RECEIVE_EMAIL | USER_F_RECEIVE_TELEGRAM | USER_F_RECEIVE_SMS;

uint16_t all_flags() {
    uint16_t mask = 0;
    for (const flag_field &f : kFlags) mask = uint16_t(mask | f.bit);
    return mask;
}

// The named texts (all of kTexts when names is null) take the parameters of their names; an
// absent member clears its text.
void take_texts(user_record *u, const ns_rpc_req *req, const char *const *names, size_t count) {
    for (const user_text_key &t : kTexts) {
        bool wanted = names == nullptr;
        for (size_t i = 0; i < count && !wanted; i++) wanted = strcmp(names[i], t.key) == 0;
        if (!wanted) continue;
        char *&field = u->*t.field;
        free(field);
        field = str_dup(api_scalar_param(req, t.key));
    }
}

// The flags of mask take the parameters of their names (absent: off); the others stay.
void take_flags(user_record *u, const ns_rpc_req *req, uint16_t mask) {
    uint16_t flags = uint16_t(u->flags & ~mask);
    for (const flag_field &f : kFlags)
        if ((f.bit & mask) != 0 && json_bool(req->params, f.key)) flags = uint16_t(flags | f.bit);
    u->flags = flags;
}

// ---- Texts from clients ----

// How a text member is checked before a method reads it as a C text.
enum text_rule : uint8_t {
    NAME = 0x1,     // a login or name: no NUL and no other control character, else 5027
    SECRET = 0x2,   // a password: no NUL, else 5045
    PROFILE = 0x4,  // a profile text: no NUL and at most "user_text_max_size" bytes, else 5045
};

struct text_member {
    std::string_view key;
    uint8_t rules;
};

// Every text member the account methods take where a NUL ("\u0000") would cut it short: a
// login "x\u0000y" would act on the account "x", a password with "\u0000junk" appended would
// pass for the password before it, a profile text would be kept cut.
constexpr text_member kTextMembers[] = {
    {"login", NAME},          {"cur_login", NAME},      {"new_login", NAME},
    {"password", SECRET},     {"cur_password", SECRET}, {"new_password", SECRET},
    {"name", NAME | PROFILE}, {"home_page", PROFILE},   {"home_project", PROFILE},
    {"home_url", PROFILE},    {"icon", PROFILE},        {"language", PROFILE},
    {"department", PROFILE},  {"apikey", PROFILE},      {"position", PROFILE},
    {"info", PROFILE},        {"phone", PROFILE},       {"email", PROFILE},
};

// The row of kTextMembers whose key the key token holds, or -1; a key is matched as a lookup
// matches it (a primitive beginning "n" never).
int text_row(const json_token *key) {
    if (!json_is_str(key) && (key->type != JSON_PRIMITIVE || json_is_null(key))) return -1;
    const char *k = json_tos(key);
    if (k == nullptr) return -1;
    const std::string_view text(k, size_t(json_tol(key)));
    for (size_t i = 0; i < std::size(kTextMembers); i++)
        if (kTextMembers[i].key == text) return int(i);
    return -1;
}

// The refusal of a text member's value by the rules of its row, else 0.
int refusal_of(const text_member &m, const json_token *t) {
    if (!json_is_str(t)) return 0;
    const size_t len = size_t(json_tol(t));
    const char *v = json_tos(t);
    const bool cut = v == nullptr || strlen(v) != len;
    if ((m.rules & NAME) != 0) {
        bool control = cut;
        for (size_t i = 0; i < len && !control; i++)
            control = static_cast<unsigned char>(v[i]) < 0x20 || v[i] == 0x7f;
        if (control) return SERVER_ERROR_INVALID_NAME;
    }
    // Other control characters may belong in a free text (a line break in "info"); a NUL
    // never does.
    if ((m.rules & (SECRET | PROFILE)) != 0 && cut) return SERVER_ERROR_INVALID_FORMAT;
    if ((m.rules & PROFILE) != 0 && len > param_user_text_max_size)
        return SERVER_ERROR_INVALID_FORMAT;
    return 0;
}

// The refusal of the first text member of the params, in the table's order, that breaks its
// rules, else 0. Every call of the account methods asks it, so the params are walked once rather
// than looked up for each row; a key given twice counts by its first value, as a lookup finds it.
int text_refusal(const ns_rpc_req *req) {
    if (!json_is_object(req->params)) return 0;
    static_assert(std::size(kTextMembers) <= 32);
    uint32_t seen = 0;
    int first = -1, rc = 0;
    for (const json_token *key = json_first(req->params); key != nullptr; key = json_next(key)) {
        const int row = text_row(key);
        const json_token *value = json_value(key);
        if (row < 0 || value == nullptr || (seen & (1u << row)) != 0) continue;
        seen |= 1u << row;
        const int r = refusal_of(kTextMembers[row], value);
        if (r != 0 && (first < 0 || row < first)) {
            first = row;
            rc = r;
        }
    }
    return rc;
}

// Answers the refusal of text_refusal, when there is one; true when the texts may be read.
bool texts_ok(ns_rpc_req *req) {
    const int rc = text_refusal(req);
    if (rc != 0) ns_rpc_response_err(req, rc);
    return rc == 0;
}

// ---- Callers ----

// What a handler keeps of the caller's session: the record may be re-read or deleted while the
// handler works.
struct caller {
    bool known = false;
    bool has_ip = false;  // a unix peer has no address
    std::string login, token, ip, browser;
};

caller caller_of(ns_rpc_req *req) {
    caller c;
    if (const session_record *s = api_session(req)) {
        c.known = s->login != nullptr && s->token != nullptr;
        c.login = str_val(s->login);
        c.token = str_val(s->token);
        c.has_ip = s->ip != nullptr;
        c.ip = str_val(s->ip);
        c.browser = str_val(s->browser);
    }
    return c;
}

// The login the caller acts on: "login" when given, after the administrator check, else the
// caller's own. Empty when a check has answered.
bool target_login(ns_rpc_req *req, bool admin_for_any, std::string *out) {
    const user_record *me = api_user(req);
    const char *given = api_scalar_param(req, "login");
    const bool other =
        given != nullptr && (admin_for_any || me == nullptr || !same(given, me->login));
    if (other && api_is_admin(req) == 0) return false;
    *out = given != nullptr ? given : str_val(me != nullptr ? me->login : nullptr);
    return true;
}

// The checks of the methods that change accounts: an administrator with write access, the
// required parameters and the texts.
bool account_change_allowed(ns_rpc_req *req, const char *required) {
    return api_is_admin_writer(req) != 0 && api_required(req, required) != 0 && texts_ok(req);
}

// The end of a method that changes an account: its entry with the login and the result, then the
// answer.
void journal_and_answer(ns_rpc_req *req, int event, const char *login, int rc) {
    jrnl(req, event, "object", login, "error", rc);
    ns_rpc_response(req, rc);
}

// ---- Answers and texts ----

// The "data" of the log-in and log-out entries, written by the JSON writer so that whatever a
// browser calls itself stays one string.
std::string browser_data(const char *browser) {
    jstr w{};
    jstr_opn_obj(&w);
    jstr_akey_ustr(&w, "browser", 0, browser, 0);
    jstr_cls_obj(&w);
    std::string out(w.buf, w.len);
    jstr_free(&w);
    return out;
}

// The writer of a user's record: kept from one answer to the next, as "user_get" is asked at
// every page load, and given back after a large record. An answer written while another is
// being sent (from an event of the first) writes in a writer of its own.
jstr user_writer{};
bool user_writer_busy = false;
constexpr int64_t kKeptWriter = 1 << 16;

void answer_user(ns_rpc_req *req, user_record *u) {
    jstr own{};
    jstr *w = user_writer_busy ? &own : &user_writer;
    const bool kept = w == &user_writer;
    user_writer_busy = true;
    jstr_reset(w);
    user_get_json(u, w);
    ns_rpc_response_raw_object(req, w->buf, int64_t(w->len));
    if (kept) {
        user_writer_busy = false;
        if (int64_t(user_writer.cap) > kKeptWriter) jstr_free(&user_writer);
    }
    jstr_free(&own);
}

// Answers the list of the records of the children of a folder object whose type is type, each
// written by write(payload, writer).
template <class Fn>
void answer_children(ns_rpc_req *req, fdb_obj *folder, const char *type, Fn write) {
    jstr w{};
    jstr_opn_arr(&w);
    int32_t count = 0;
    if (folder != nullptr && folder->children != nullptr) {
        uint32_t pos = 0;
        while (text_map_item *it = text_map_next(folder->children, &pos)) {
            obj_rec *rec = obj_read_obj(static_cast<fdb_obj *>(it->value));
            if (rec != nullptr && same(rec->type, type) && rec->payload != nullptr) {
                write(rec->payload, &w);
                count++;
            }
        }
    }
    jstr_cls_arr(&w);
    ns_rpc_response_raw_array(req, w.buf, int64_t(w.len), count);
    jstr_free(&w);
}

ns_rpc_connection *db_link() {
    return srv_db != nullptr ? srv_db->link : nullptr;
}

// {"user":<login>} and the given members, for the db sibling.
void forward_to_db(ns_rpc_req *req, const char *method, bool with_filters) {
    const user_record *u = api_user(req);
    jstr w{};
    jstr_opn_obj(&w);
    jstr_akey_ustr(&w, "user", 0, u != nullptr ? u->login : nullptr, 0);
    if (with_filters) {
        if (has_param(req, "watched"))
            jstr_akey_int(&w, "watched", 0, json_bool(req->params, "watched") ? 1 : 0);
        if (has_param(req, "from")) jstr_akey_int(&w, "from", 0, json_int(req->params, "from"));
    }
    jstr_cls_obj(&w);
    ns_rpc_request_back(db_link(), method, w.buf, int64_t(w.len), req);
    jstr_free(&w);
}

// ---- Subscriptions ----

// The rule of "user_update" and "session_update": a live user, watching only itself (login is
// the watched login, null for all) unless an administrator. 0, or the code of the refusal.
int own_login_rule(ns_rpc_subscription *sub, const char *login) {
    const user_record *u = api_user_con(sub->rpc);
    if (u == nullptr || (api_is_admin_con(sub->rpc) == 0 && !same(login, u->login)))
        return SERVER_ERROR_ACCESS_DENIED;
    return 0;
}

void subscribe_own_login(ns_rpc_subscription *sub) {
    const char *login = json_str(sub->options, "login");
    if (const int code = own_login_rule(sub, login)) {
        ns_rpc_subscription_close(sub, nullptr, code, nullptr);
        return;
    }
    user_set_subscription_login(sub, login);
}

// The rule of "user_notifications": a bound session of a live, registered user.
int notifications_rule(ns_rpc_subscription *sub) {
    const user_record *u = api_user_con(sub->rpc);
    const session_record *s = api_session_con(sub->rpc);
    return u == nullptr || s == nullptr || (u->flags & USER_F_ANONYMOUS) != 0
               ? SERVER_ERROR_ACCESS_DENIED
               : 0;
}

// A standing subscription is judged as if made now; the login it watches is the one its
// subscribe recorded.
struct event_rule {
    const char *event;
    api_user_rule rule;
};

constexpr event_rule kUserRules[] = {
    {"user_update",
     [](ns_rpc_subscription *sub) { return own_login_rule(sub, user_subscription_login(sub)); }},
    {"session_update",
     [](ns_rpc_subscription *sub) { return own_login_rule(sub, user_subscription_login(sub)); }},
    {"user_notifications", notifications_rule},
};

// The rules of the other API modules' events, added at start.
std::vector<event_rule> &extra_rules() {
    static std::vector<event_rule> rules;
    return rules;
}

// The db sibling's count of a subscriber's notifications: its first data, when the subscription
// (known by name, since it may have ended meanwhile) still stands.
void api_cb_db_count_notification(ns_rpc_req *, ns_rpc_resp *resp, void *user) {
    char *name = static_cast<char *>(user);
    ns_rpc_subscription *sub = ns_rpc_get_subscription(name);
    free(name);
    if (sub == nullptr || resp == nullptr || resp->error != nullptr || resp->result == nullptr)
        return;
    int32_t len = 0;
    char *text = json_stringify(resp->result, &len);
    if (text != nullptr) ns_rpc_subscription_data(sub, nullptr, text, len);
    free(text);
}

}  // namespace

// ---- Log-in and sessions ----

void api_user_login(ns_rpc_req *req) {
    if (api_required(req, "login") == 0 || !texts_ok(req)) return;
    const char *login = api_scalar_param(req, "login");
    const char *password = api_scalar_param(req, "password");
    const std::string browser = text_or(api_scalar_param(req, "browser"), "Unknown");
    const int remember = int(json_int(req->params, "remember"));
    const std::string ip = str_val(ns_rpc_get_remote_ip(req->rpc));

    char token[USER_TOKEN_SIZE];
    const int rc = user_login(login, password != nullptr ? password : "", remember, ip.c_str(),
                              browser.c_str(), token);
    jrnl(req, JRNL_LOGIN, "executor", login, "error", rc, "data",
         browser_data(browser.c_str()).c_str());
    if (rc != 0) {
        ns_rpc_response_err(req, rc);
        const std::string text =
            str_val(langf(&lng, "ntf_error_login", ip.c_str(), browser.c_str()));
        ntf_send_regular_notification(user(login), NTF_LOGIN_FAILED, text.c_str(), nullptr);
        return;
    }
    ns_rpc_response_str(req, token, 0);
    const std::string text =
        str_val(langf(&lng, "ntf_success_login", ip.c_str(), browser.c_str(), user_gettok(token)));
    ntf_send_regular_notification(user(login), NTF_LOGIN_OK, text.c_str(), token);
}

void api_user_tokin(ns_rpc_req *req) {
    if (api_required(req, "login,token") == 0 || !texts_ok(req)) return;
    const char *login = api_scalar_param(req, "login");
    const char *token = api_scalar_param(req, "token");
    ns_rpc_connection *rpc = req->rpc;
    // The address lives in a buffer that the next lookup of any address reuses.
    const char *address = ns_rpc_get_remote_ip(rpc);
    const std::string ip = str_val(address);
    const int rc = user_tokin(login, token, address != nullptr ? ip.c_str() : nullptr);
    if (rc == 0) {
        // A link counts in one session at a time: the one it was bound to is left first, so
        // that its count of live connections stays true.
        api_log_out(rpc);
        user_bind_session(rpc, user_session(login, token));
        api_user_recheck_links(&rpc->id, 1);
    }
    ns_rpc_response(req, rc);
}

void api_user_logout(ns_rpc_req *req) {
    if (api_is_registered_user(req) == 0) return;
    const caller me = caller_of(req);
    const int rc =
        me.known ? user_logout(me.login.c_str(), me.token.c_str()) : SERVER_ERROR_SESSION_NOT_FOUND;
    jrnl(req, JRNL_LOGOUT, "executor", me.login.c_str(), "error", rc, "data",
         browser_data(me.browser.c_str()).c_str());
    ns_rpc_response(req, rc);
}

void api_user_active(ns_rpc_req *req) {
    if (api_is_user(req) == 0) return;
    const caller me = caller_of(req);
    if (me.known) user_active(me.login.c_str(), me.token.c_str());
    ns_rpc_response_true(req);
}

void api_user_get(ns_rpc_req *req) {
    user_record *me = api_checked_user(req);
    if (me == nullptr || api_text_params(req) == 0 || !texts_ok(req)) return;
    const char *login = api_scalar_param(req, "login");
    if (login != nullptr && api_is_admin_of(req, me) == 0) return;
    user_record *u = login != nullptr ? user(login) : me;
    if (u == nullptr) {
        ns_rpc_response_err(req, SERVER_ERROR_USER_NOT_FOUND);
        return;
    }
    answer_user(req, u);
}

void api_user_sessions(ns_rpc_req *req) {
    if (api_is_registered_user(req) == 0 || api_text_params(req) == 0 || !texts_ok(req)) return;
    std::string login;
    if (!target_login(req, false, &login)) return;
    if (user_exists(login.c_str()) == 0) {
        ns_rpc_response_err(req, SERVER_ERROR_USER_NOT_FOUND);
        return;
    }
    answer_children(
        req, fdb_get_obj(&fdb, user_get_sessions_path(login.c_str())), "session",
        [](void *s, jstr *w) { user_session_get_json(static_cast<session_record *>(s), w); });
}

void api_user_close_session(ns_rpc_req *req) {
    if (api_is_user(req) == 0 || api_required(req, "tok") == 0 || !texts_ok(req)) return;
    std::string login;
    if (!target_login(req, true, &login)) return;
    int rc = SERVER_ERROR_USER_NOT_FOUND;
    if (user_exists(login.c_str()) != 0) {
        const char *token = user_gettoken(login.c_str(), api_scalar_param(req, "tok"));
        rc = token == nullptr ? SERVER_ERROR_OBJECT_NOT_FOUND
                              : user_close_session(login.c_str(), token);
    }
    jrnl(req, JRNL_SESSION_CLOSE, "object", login.c_str(), "error", rc);
    ns_rpc_response(req, rc);
}

// ---- The own account ----

void api_user_changepass(ns_rpc_req *req) {
    if (api_is_registered_user(req) == 0 || api_is_write_access(req) == 0 ||
        api_required(req, "cur_password,new_password") == 0 || !texts_ok(req))
        return;
    const caller me = caller_of(req);
    const user_record *u = api_user(req);
    const char *current = api_scalar_param(req, "cur_password");
    int rc = 0;
    if (!me.known || u == nullptr)
        rc = SERVER_ERROR_SESSION_NOT_FOUND;
    else if (current == nullptr && (u->flags & USER_F_CHANGEPASS) == 0)
        // Without the change flag the current password is proven, never skipped: a null
        // "cur_password" would otherwise read as "not asked".
        rc = SERVER_ERROR_CONFIRM_PASSWORD;
    else
        rc = user_change_password(me.login.c_str(), current, api_scalar_param(req, "new_password"),
                                  0);
    if (rc == 0) user_close_sessions(me.login.c_str(), me.token.c_str());
    jrnl(req, JRNL_USER_CHANGEPASS, "error", rc);
    ns_rpc_response(req, rc);
}

void api_user_save_profile(ns_rpc_req *req) {
    if (api_is_registered_user(req) == 0 || api_required(req, "login") == 0 ||
        api_is_write_access(req) == 0 || !texts_ok(req))
        return;
    user_record *u = api_user(req);
    take_texts(u, req, kOwnTexts, sizeof(kOwnTexts) / sizeof(kOwnTexts[0]));
    take_flags(u, req, kReceiveFlags);
    const int rc = user_save_user(u->obj);
    jrnl(req, JRNL_PROFILE_SAVE, "error", rc);
    ns_rpc_response(req, rc);
}

// ---- Account administration ----

void api_user_list(ns_rpc_req *req) {
    if (api_is_admin(req) == 0) return;
    answer_children(req, users != nullptr ? users->obj : nullptr, "user",
                    [](void *u, jstr *w) { user_get_json(static_cast<user_record *>(u), w); });
}

void api_user_create(ns_rpc_req *req) {
    if (!account_change_allowed(req, "login,password")) return;
    const char *login = api_scalar_param(req, "login");
    int rc = 0;
    if (same(login, kAnonymous)) {
        rc = SERVER_ERROR_OPERATION_FAILED;
    } else {
        // Every field goes into the one step that makes the account, so that it never exists
        // with a password but without the rest.
        user_record u{};
        take_texts(&u, req, nullptr, 0);
        take_flags(&u, req, all_flags());
        rc = user_create_account(login, api_scalar_param(req, "password"), &u);
        for (const user_text_key &t : kTexts) free(u.*t.field);
    }
    journal_and_answer(req, JRNL_USER_CREATE, login, rc);
}

void api_user_save(ns_rpc_req *req) {
    if (!account_change_allowed(req, "cur_login,new_login")) return;
    const std::string cur = str_val(api_scalar_param(req, "cur_login"));
    const char *new_login = api_scalar_param(req, "new_login");
    const caller me = caller_of(req);
    const bool renames = !same(new_login, cur.c_str());
    int rc = 0;
    int transition = 0;  // the journal code of a block change, or 0
    user_record *u = nullptr;
    // No account becomes the anonymous one by a rename either: the start deletes or keeps that
    // account by its name alone.
    if (cur == kAnonymous || same(new_login, kAnonymous)) rc = SERVER_ERROR_OPERATION_FAILED;
    // Whatever the move would refuse is refused before any field is written.
    else if (renames && (rc = user_check_rename(cur.c_str(), new_login)) != 0)
        ;
    else if ((u = user(cur.c_str())) == nullptr)
        rc = SERVER_ERROR_USER_NOT_FOUND;
    if (u != nullptr) {
        const bool was = (u->flags & USER_F_BLOCKED) != 0, now = json_bool(req->params, "blocked");
        transition = was && !now ? JRNL_USER_UNBLOCK : !was && now ? JRNL_USER_BLOCK : 0;
        take_texts(u, req, nullptr, 0);
        take_flags(u, req, all_flags());
        rc = user_save_user(u->obj);
    }
    if (rc == 0 && renames) {
        user_close_sessions(cur.c_str(), me.token.c_str());
        // An administrator who renames the own account stays logged in: the session moves, and
        // every link bound to it follows.
        rc = user_rename(cur.c_str(), new_login);
    }
    jrnl(req, JRNL_USER_SAVE, "object", new_login, "error", rc);
    if (rc == 0 && transition != 0) {
        const caller now = caller_of(req);
        jrnl(nullptr, transition, "ip", now.has_ip ? now.ip.c_str() : nullptr, "executor",
             now.login.c_str(), "object", new_login, "error", 0);
        if (transition == JRNL_USER_BLOCK) {
            user_close_sessions(cur.c_str(), nullptr);
            user_close_sessions(new_login, nullptr);
        }
    }
    api_user_recheck_subscriptions();
    ns_rpc_response(req, rc);
}

void api_user_block(ns_rpc_req *req) {
    if (!account_change_allowed(req, "login")) return;
    const char *login = api_scalar_param(req, "login");
    const user_record *me = api_user(req);
    int rc = SERVER_ERROR_BLOCK_SELF;
    if (me == nullptr || !same(login, me->login)) {
        rc = user_block(login);
        if (rc == 0) user_close_sessions(login, nullptr);
    }
    api_user_recheck_subscriptions();
    journal_and_answer(req, JRNL_USER_BLOCK, login, rc);
}

void api_user_unblock(ns_rpc_req *req) {
    if (!account_change_allowed(req, "login")) return;
    const char *login = api_scalar_param(req, "login");
    const int rc = user_unblock(login);
    journal_and_answer(req, JRNL_USER_UNBLOCK, login, rc);
}

void api_user_resetpass(ns_rpc_req *req) {
    if (!account_change_allowed(req, "login,password")) return;
    const char *login = api_scalar_param(req, "login");
    int rc = SERVER_ERROR_OPERATION_FAILED;
    if (!same(login, kAnonymous)) {
        rc = user_reset_password(login, api_scalar_param(req, "password"),
                                 json_int(req->params, "changepass") != 0 ? 1 : 0);
        if (rc == 0) user_close_sessions(login, nullptr);
    }
    journal_and_answer(req, JRNL_USER_RESETPASS, login, rc);
}

void api_user_delete(ns_rpc_req *req) {
    if (!account_change_allowed(req, "login")) return;
    const char *login = api_scalar_param(req, "login");
    const user_record *me = api_user(req);
    int rc = 0;
    if (same(login, kAnonymous))
        rc = SERVER_ERROR_OPERATION_FAILED;
    else if (me != nullptr && same(login, me->login))
        rc = SERVER_ERROR_DELETE_SELF;
    else {
        user_close_sessions(login, nullptr);
        rc = user_delete(login);
    }
    api_user_recheck_subscriptions();
    journal_and_answer(req, JRNL_USER_DELETE, login, rc);
}

// ---- Notifications ----

void api_user_notifications(ns_rpc_req *req) {
    if (api_is_registered_user(req) == 0) return;
    forward_to_db(req, "notification_read", true);
}

void api_user_notifications_watched(ns_rpc_req *req) {
    if (api_is_registered_user(req) == 0) return;
    forward_to_db(req, "notification_watch", false);
}

// ---- Subscribe handlers ----

void api_cb_user_update_subscribed(ns_rpc_subscription *sub) {
    subscribe_own_login(sub);
}

void api_cb_session_update_subscribed(ns_rpc_subscription *sub) {
    subscribe_own_login(sub);
}

void api_cb_user_notifications_subscribed(ns_rpc_subscription *sub) {
    if (const int code = notifications_rule(sub)) {
        ns_rpc_subscription_close(sub, nullptr, code, nullptr);
        return;
    }
    const user_record *u = api_user_con(sub->rpc);
    const session_record *s = api_session_con(sub->rpc);
    jstr w{};
    jstr_opn_obj(&w);
    jstr_akey_ustr(&w, "user", 0, u->login, 0);
    jstr_akey_ustr(&w, "tok", 0, user_gettok(s->token), 0);
    jstr_cls_obj(&w);
    ns_rpc_request(db_link(), "notification_count", w.buf, int64_t(w.len),
                   api_cb_db_count_notification, str_dup(sub->name));
    jstr_free(&w);
}

void api_user_add_rule(const char *event, api_user_rule rule) {
    extra_rules().push_back({event, rule});
}

void api_user_clear_rules() {
    extra_rules().clear();
}

namespace {

// The rule of the event, or null when none judges it.
api_user_rule rule_of(const char *event, const std::vector<event_rule> &more) {
    for (const event_rule &r : kUserRules)
        if (same(event, r.event)) return r.rule;
    for (const event_rule &r : more)
        if (same(event, r.event)) return r.rule;
    return nullptr;
}

// Judges the standing subscriptions of the link (0: of every link) by the rules: one walk of the
// subscriptions, whatever the number of rules.
void recheck_link(uint32_t link) {
    // A copy: a rule never adds rules, but the walk must not depend on it.
    const std::vector<event_rule> more = extra_rules();
    int count = 0;
    ns_rpc_subscription **subs = ns_rpc_get_subscriptions(link, nullptr, nullptr, &count);
    for (int i = 0; i < count; i++) {
        ns_rpc_subscription *sub = subs[i];
        // One that an unsubscribe step below ended already.
        if ((sub->flags & NS_RPC_SUB_F_ENDED) != 0 || sub->event == nullptr) continue;
        const api_user_rule rule = rule_of(sub->event, more);
        const int code = rule != nullptr ? rule(sub) : 0;
        if (code == 0) continue;
        ns_rpc_subscription_close(sub, nullptr, code, nullptr);
        // Then the event's own unsubscribe step lets go of all the subscription holds (the
        // variables it watches, a relay at a sibling), as a peer's whole unsubscribe would:
        // without options, and after the close, so the handler sees it gone already.
        const api_subscription_def *d = ns_rpc_get_api_subscription(sub->event);
        if (d != nullptr && d->on_unsubscribe != nullptr) {
            json_token *options = sub->options;
            sub->options = nullptr;
            d->on_unsubscribe(sub);
            sub->options = options;
        }
    }
    free(subs);
}

}  // namespace

void api_user_recheck_subscriptions() {
    recheck_link(0);
}

namespace {
bool recheck_asked = false;
}  // namespace

void api_user_recheck_later() {
    recheck_asked = true;
}

void api_user_routine() {
    if (!recheck_asked) return;
    recheck_asked = false;
    recheck_link(0);
}

void api_user_recheck_links(const uint32_t *links, int32_t count) {
    for (int32_t i = 0; i < count; i++)
        if (links[i] != 0) recheck_link(links[i]);
}
