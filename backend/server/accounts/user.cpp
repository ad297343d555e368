// Accounts: paths, lookups, tokens and hashes, the two documents and the user JSON, and the
// account operations that only change one document or one object.
#include "user.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "errors.h"
#include "fdb.h"
#include "file.h"
#include "json.h"
#include "ns.h"
#include "obj.h"
#include "param.h"
#include "schema.h"
#include "sha256.h"
#include "str.h"
#include "time_.h"
#include "user_internal.h"
#include "var_data.h"

obj_rec *users = nullptr;
uint8_t need_refresh_user_temp_groups = 0;
uint32_t user_pass_write_ms = 20;
void (*user_on_json)(user_record *u, jstr *w) = nullptr;
void (*user_on_free)() = nullptr;
void (*user_on_presence)(const session_record *s, const char *ip, int online) = nullptr;
void (*user_on_session_end)(const uint32_t *, int32_t) = nullptr;

void user_init_hooks() {
    obj_on_read_user = user_read_user;
    obj_on_free_user = user_free_user;
    obj_on_save_user = user_save_user;
    obj_on_read_session = user_read_session;
    obj_on_free_session = user_free_session;
    obj_on_save_session = user_save_session;
}
uint64_t (*user_clock)() = time_s;
uint64_t (*user_clock_mono)() = user_turn_clock;

uint64_t user_turn_clock() {
    return static_cast<uint64_t>(ns_turn_clock());
}

const user_text_key user_doc_texts[16] = {
    {"passhash", &user_record::passhash},
    {"passsalt", &user_record::passsalt},
    {"home_page", &user_record::home_page},
    {"home_project", &user_record::home_project},
    {"home_url", &user_record::home_url},
    {"icon", &user_record::icon},
    {"name", &user_record::name},
    {"language", &user_record::language},
    {"department", &user_record::department},
    {"apikey", &user_record::apikey},
    {"position", &user_record::position},
    {"info", &user_record::info},
    {"phone", &user_record::phone},
    {"email", &user_record::email},
    {"last_ip", &user_record::last_ip},
    {"last_browser", &user_record::last_browser},
};

bool user_secret_equal(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return false;
    const size_t n = strlen(a);
    if (n != strlen(b)) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < n; i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

namespace user_detail {

uint32_t now() {
    return static_cast<uint32_t>(user_clock());
}

namespace {

// Seconds a session lives past its log-out interval before the presence pass ends it.
constexpr uint64_t kExpirySlackS = 10;

int64_t mono_now() {
    return static_cast<int64_t>(user_clock_mono());
}

// The monotonic reading of a wall second read from a document: as long ago as the wall clock
// says, and never in the future. A stored 0 (never active) is thus very old.
int64_t mono_of(uint32_t t) {
    const int64_t age = static_cast<int64_t>(user_clock()) - t;
    return mono_now() - (age > 0 ? age * 1000 : 0);
}

uint64_t seconds_since(int64_t mono) {
    const int64_t ms = mono_now() - mono;
    return ms > 0 ? static_cast<uint64_t>(ms) / 1000u : 0;
}

// The twins of the wall times just read. A re-read after a save finds the times it holds and
// keeps the twins, which a correction since then must not move; a time that changed in the
// document is aged once by the wall clock.
void clock_times(session_record *s, uint32_t active, uint32_t disconnected) {
    const bool clocked = (s->flags & USER_SESSION_F_CLOCKED) != 0;
    if (!clocked || active != s->active) s->active_mono = mono_of(active);
    if (!clocked || disconnected != s->disconnected) s->disconnected_mono = mono_of(disconnected);
    s->active = active;
    s->disconnected = disconnected;
    s->flags |= USER_SESSION_F_CLOCKED;
}

}  // namespace

void mark_active(session_record *s, uint32_t t) {
    s->active = t;
    s->active_mono = mono_now();
}

void mark_disconnected(session_record *s, uint32_t t) {
    s->disconnected = t;
    s->disconnected_mono = mono_now();
}

uint64_t idle_seconds(const session_record *s) {
    return seconds_since(s->active_mono);
}

uint64_t offline_seconds(const session_record *s) {
    return seconds_since(s->disconnected_mono);
}

void mark_made(session_record *s) {
    s->active = 0;
    s->active_mono = mono_now();
}

bool session_expired(const session_record *s) {
    // The log-out interval counts from the first entry. A session never entered has the slack
    // alone: a browser enters right after its log-in, and a pass falling between the two, as a
    // pass does now and then however fast the browser is, must not end the session under it.
    const uint64_t interval = s->active != 0 ? param_logout_interval : 0;
    return (s->flags & USER_SESSION_F_REMEMBER) == 0 && idle_seconds(s) >= interval + kExpirySlackS;
}

const char *text(const char *s) {
    return s != nullptr ? s : "(null)";
}

void set_text(char **field, const char *value) {
    char *copy = str_dup(value);
    free(*field);
    *field = copy;
}

namespace {

void *payload_of(fdb_obj *o, const char *type) {
    if (o == nullptr) return nullptr;
    obj_rec *rec = obj_read_obj(o);
    if (rec == nullptr || rec->type == nullptr || strcmp(rec->type, type) != 0) return nullptr;
    return rec->payload;
}

}  // namespace

user_record *user_of_obj(fdb_obj *o) {
    // Only a whole account counts: a folder without its document (left by a crash of a run that
    // made accounts step by step) can neither log in nor hold its name.
    if (o == nullptr || o->docs == nullptr || text_map_find(o->docs, "@prop.json") == nullptr)
        return nullptr;
    return static_cast<user_record *>(payload_of(o, "user"));
}

session_record *session_of_obj(fdb_obj *o) {
    return static_cast<session_record *>(payload_of(o, "session"));
}

fdb_obj *sessions_folder(fdb_obj *user_obj) {
    if (user_obj == nullptr || user_obj->children == nullptr) return nullptr;
    auto *f = static_cast<fdb_obj *>(text_map_get(user_obj->children, "sessions"));
    return f != nullptr && f->children != nullptr ? f : nullptr;
}

void session_objects(fdb_obj *folder, vec *out) {
    out->count = 0;
    if (folder == nullptr || folder->children == nullptr) return;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(folder->children, &pos)) vec_add(out, &it->value);
}

}  // namespace user_detail

using namespace user_detail;

// ---- Paths ----

namespace {

// A login or token names one path component: a "/" in it would reach another object. Made
// without printf, as every call finds its user this way, a byte longer than a path may be so
// that a cut one shows.
const char *format_path(char *buf, const char *format, const char *a, const char *b) {
    if ((a != nullptr && strchr(a, '/') != nullptr) || (b != nullptr && strchr(b, '/') != nullptr))
        return nullptr;
    char whole[FDB_PATH_MAX + 1];
    const int n = str_format_plain(whole, sizeof whole, format, text(a), text(b));
    if (n < 0 || n >= FDB_PATH_MAX) return nullptr;
    memcpy(buf, whole, size_t(n) + 1);
    return buf;
}

}  // namespace

const char *user_get_user_path(const char *login) {
    static char buf[FDB_PATH_MAX];
    return format_path(buf, "/users/%s.user%s", login, "");
}

const char *user_get_sessions_path(const char *login) {
    static char buf[FDB_PATH_MAX];
    return format_path(buf, "/users/%s.user/sessions%s", login, "");
}

const char *user_get_session_path(const char *login, const char *token) {
    static char buf[FDB_PATH_MAX];
    return format_path(buf, "/users/%s.user/sessions/%s.session", login, token);
}

// ---- Lookups ----

user_record *user(const char *login) {
    if (login == nullptr) return nullptr;
    return user_of_obj(fdb_get_obj(&fdb, user_get_user_path(login)));
}

session_record *user_session(const char *login, const char *token) {
    if (login == nullptr || token == nullptr) return nullptr;
    return session_of_obj(fdb_get_obj(&fdb, user_get_session_path(login, token)));
}

user_record *user_get_user_by_session(const char *login, const char *token) {
    const session_record *s = user_session(login, token);
    return s != nullptr && !session_expired(s) ? user(login) : nullptr;
}

user_record *user_of_session(const char *session_path) {
    session_record *s = session_of_obj(fdb_get_obj(&fdb, session_path));
    return s != nullptr ? user(s->login) : nullptr;
}

int user_exists(const char *login) {
    return user(login) != nullptr ? 1 : 0;
}

const char *user_gettoken(const char *login, const char *masked) {
    if (login == nullptr || masked == nullptr) return nullptr;
    // The masked form of each session comes in user_gettok's buffer, which masked may be.
    char want[16];
    snprintf(want, sizeof want, "%s", masked);
    fdb_obj *folder = fdb_get_obj(&fdb, user_get_sessions_path(login));
    if (folder == nullptr || folder->children == nullptr) return nullptr;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(folder->children, &pos)) {
        session_record *s = session_of_obj(static_cast<fdb_obj *>(it->value));
        if (s == nullptr) continue;
        const char *m = user_gettok(s->token);
        if (m != nullptr && strcmp(m, want) == 0) return s->token;
    }
    return nullptr;
}

bool user_live_token(const char *text, size_t n) {
    if (text == nullptr || n != USER_TOKEN_SIZE - 1 || users == nullptr || users->obj == nullptr ||
        users->obj->children == nullptr)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!isdigit(static_cast<unsigned char>(text[i])) && (text[i] < 'a' || text[i] > 'f'))
            return false;
    const std::string name = std::string(text, n) + ".session";
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(users->obj->children, &pos)) {
        const fdb_obj *folder = sessions_folder(static_cast<fdb_obj *>(it->value));
        if (folder != nullptr && text_map_get(folder->children, name.c_str()) != nullptr)
            return true;
    }
    return false;
}

// ---- Creation and deletion ----

int user_check_login(const char *login) {
    // The name of the account's folder, ".user" included, must fit one directory entry.
    constexpr size_t LOGIN_MAX = 255 - 5;
    if (login == nullptr || login[0] == '\0' || strlen(login) > LOGIN_MAX)
        return SERVER_ERROR_INVALID_NAME;
    for (const char *p = login; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return SERVER_ERROR_INVALID_NAME;
    const char *path = user_get_user_path(login);
    return path != nullptr && fdb_check_obj_path(&fdb, path) == 0 ? 0 : SERVER_ERROR_INVALID_NAME;
}

namespace user_detail {

bool account_doc_on_disk(const char *folder) {
    const char *abs = fdb_abs_path(&fdb, folder);
    return abs != nullptr && file_exists_in_dir(abs, "@prop.json") != 0;
}

bool account_type_known(const char *login) {
    const char *path = user_get_user_path(login);
    const char *type = path != nullptr ? obj_type_ex(path, 1) : nullptr;
    return type != nullptr && strcmp(type, "user") == 0;
}

}  // namespace user_detail

namespace {

// A folder at the path that is no whole account gives way to a new one of that name. A folder
// whose document is on the disk stays, whatever its record says.
int clear_fragment(const char *login) {
    const std::string path = str_val(user_get_user_path(login));
    if (user_exists(login)) return 0;
    if (account_doc_on_disk(path.c_str())) return SERVER_ERROR_USER_EXISTS;
    if (!obj_exists(path.c_str())) return 0;
    user_log(0, "incomplete account removed: %s", login);
    return obj_delete(path.c_str());
}

}  // namespace

int user_create(const char *login) {
    return user_create_record(login, nullptr);
}

int user_create_record(const char *login, const user_record *init) {
    if (int rc = user_check_login(login); rc != 0) return rc;
    if (user_exists(login)) return SERVER_ERROR_USER_EXISTS;
    if (!account_type_known(login)) return SERVER_ERROR_UNKNOWN_TYPE;
    if (int rc = clear_fragment(login); rc != 0) return rc;
    const std::string path = str_val(user_get_user_path(login));
    const user_record empty{};
    jstr w{};
    user_write_doc(init != nullptr ? init : &empty, &w);
    int rc = SERVER_ERROR_INVALID_FORMAT;
    if (w.len <= param_user_doc_max_size) {
        const fdb_doc_init doc = {"@prop.json", w.buf, int64_t(w.len)};
        rc = obj_create_whole(path.c_str(), &doc, 1);
    }
    jstr_free(&w);
    return rc;
}

int user_delete(const char *login) {
    if (login == nullptr) return SERVER_ERROR_USER_NOT_FOUND;
    return obj_delete(user_get_user_path(login));
}

int user_delete_session(const char *login, const char *token) {
    if (user_session(login, token) == nullptr) return SERVER_ERROR_SESSION_NOT_FOUND;
    const int rc = obj_delete(user_get_session_path(login, token));
    sessions_changed(login);
    return rc;
}

int user_check_rename(const char *old_login, const char *new_login) {
    if (!user_exists(old_login)) return SERVER_ERROR_USER_NOT_FOUND;
    if (int rc = user_check_login(new_login); rc != 0) return rc;
    return user_exists(new_login) ? SERVER_ERROR_USER_EXISTS : 0;
}

int user_rename(const char *old_login_in, const char *new_login_in) {
    if (old_login_in == nullptr || new_login_in == nullptr) return FDB_ERROR_OBJ_PATH;
    // The caller's texts may be the account's own, which the saves below release.
    const std::string old_copy = old_login_in, new_copy = new_login_in;
    const char *old_login = old_copy.c_str(), *new_login = new_copy.c_str();
    if (user_check_login(new_login) == 0 && !str_equal(old_login, new_login)) {
        if (int rc = clear_fragment(new_login); rc != 0) return rc;
    }
    char from[FDB_PATH_MAX];
    const char *p = user_get_user_path(old_login);
    if (p == nullptr) return FDB_ERROR_OBJ_PATH;
    strcpy(from, p);
    if (user_get_user_path(new_login) == nullptr) return FDB_ERROR_OBJ_PATH;
    // The move makes every record below re-read its document: presence not yet written would be
    // lost.
    save_presence(fdb_get_obj(&fdb, from));
    const char *to = user_get_user_path(new_login);
    const int rc = fdb_move_obj(&fdb, from, to);
    if (rc != 0) return rc;
    sessions_moved(old_login, new_login);
    rebind_links(from, to);
    fdb_obj *folder = fdb_get_obj(&fdb, user_get_sessions_path(new_login));
    if (folder == nullptr || folder->children == nullptr) return 0;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(folder->children, &pos))
        if (session_record *s = session_of_obj(static_cast<fdb_obj *>(it->value)))
            set_text(&s->login, new_login);
    return 0;
}

// ---- Tokens and hashes ----

int user_passhash(char *out, const char *salt, const char *password) {
    out[0] = '\0';
    if (salt != nullptr && strlen(salt) > 64) return SERVER_ERROR_OPERATION_FAILED;
    sha256_hmac_str(out, salt, -1, password, -1);
    return 0;
}

int user_check_token(const char *token) {
    return token != nullptr && strlen(token) == 64 ? 0 : SERVER_ERROR_INVALID_TOKEN;
}

int user_check_apikey(const char *key) {
    return key != nullptr && strlen(key) >= 16 ? 0 : SERVER_ERROR_INVALID_APIKEY;
}

const char *user_gettok(const char *token) {
    static char buf[16];
    if (token == nullptr || strlen(token) != 64) return nullptr;
    snprintf(buf, sizeof buf, "%.6s...%.6s", token, token + 58);
    return buf;
}

// ---- Documents ----

namespace {

struct flag_key {
    const char *key;
    uint16_t bit;
};

// The document's order of the flags.
const flag_key kFlagKeys[] = {
    {"anonymous", USER_F_ANONYMOUS},
    {"receive_email", USER_F_RECEIVE_EMAIL},
    {"receive_telegram", USER_F_RECEIVE_TELEGRAM},
    {"receive_sms", USER_F_RECEIVE_SMS},
    {"kiosk_mode", USER_F_KIOSK_MODE},
    {"editor_access", USER_F_EDITOR_ACCESS},
    {"changepass", USER_F_CHANGEPASS},
    {"blocked", USER_F_BLOCKED},
    {"readonly", USER_F_READONLY},
    {"admin", USER_F_ADMIN},
};

}  // namespace

void user_read_user(obj_rec *rec) {
    auto *u = static_cast<user_record *>(obj_init_payload(rec, sizeof(user_record)));
    if (u == nullptr) return;
    u->obj = rec;
    const json_token *doc = obj_doc_json(rec, "@prop.json");
    u->login = str_dup(obj_title(rec));
    for (const auto &k : user_doc_texts) u->*k.field = json_param_strd(doc, k.key);
    u->flags = 0;
    for (const auto &k : kFlagKeys)
        if (json_param_bool(doc, k.key)) u->flags |= k.bit;
    u->last_active = static_cast<uint32_t>(json_param_int(doc, "last_active"));
    u->last_connected = static_cast<uint32_t>(json_param_int(doc, "last_connected"));
    u->last_disconnected = static_cast<uint32_t>(json_param_int(doc, "last_disconnected"));
    u->active_sessions = static_cast<uint16_t>(json_param_int(doc, "active_sessions"));
    jstr_free(&u->alarm_text);
}

void user_drop_temp_groups(user_record *user) {
    free(user->temp_groups_project);
    user->temp_groups_project = nullptr;
    free(user->temp_groups);
    user->temp_groups = nullptr;
}

void user_free_alarm_objects(user_record *user) {
    if (user == nullptr || user->alarm_objects == nullptr) return;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(user->alarm_objects, &pos)) {
        auto *ao = static_cast<alarm_object *>(it->value);
        free(ao->path);
        free(ao);
    }
    text_map_free(user->alarm_objects);
    free(user->alarm_objects);
    user->alarm_objects = nullptr;
}

void user_free_every_alarm_objects() {
    fdb_obj *root = users != nullptr ? users->obj : nullptr;
    if (root == nullptr || root->children == nullptr) return;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(root->children, &pos)) {
        const auto *rec = static_cast<obj_rec *>(static_cast<fdb_obj *>(it->value)->user);
        if (rec == nullptr || rec->payload == nullptr || rec->type == nullptr ||
            strcmp(rec->type, "user") != 0) {
            continue;
        }
        user_free_alarm_objects(static_cast<user_record *>(rec->payload));
    }
}

void user_free_user(obj_rec *rec) {
    auto *u = rec != nullptr ? static_cast<user_record *>(rec->payload) : nullptr;
    if (u == nullptr) return;
    free(u->login);
    u->login = nullptr;
    for (const auto &k : user_doc_texts) {
        free(u->*k.field);
        u->*k.field = nullptr;
    }
    user_drop_temp_groups(u);
    user_free_alarm_objects(u);
    jstr_free(&u->alarm_text);
    free(u->node_decisions);
    u->node_decisions = nullptr;
    u->node_decisions_count = 0;
    u->node_decisions_sn = 0;
}

void user_write_doc(const user_record *u, jstr *w) {
    jstr_opn_obj(w);
    for (const auto &k : user_doc_texts)
        if (const char *v = u->*k.field) jstr_akey_ustr(w, k.key, -1, v, -1);
    for (const auto &k : kFlagKeys)
        if (u->flags & k.bit) jstr_akey_bool(w, k.key, -1, 1);
    if (u->last_active != 0) jstr_akey_uint(w, "last_active", -1, u->last_active);
    if (u->last_connected != 0) jstr_akey_uint(w, "last_connected", -1, u->last_connected);
    if (u->last_disconnected != 0) jstr_akey_uint(w, "last_disconnected", -1, u->last_disconnected);
    if (u->active_sessions != 0) jstr_akey_uint(w, "active_sessions", -1, u->active_sessions);
    jstr_cls_obj(w);
}

namespace {

// A change whose save failed must not live on in memory: the record is read again from the
// document, which kept the old content.
int saved(obj_rec *rec, int rc) {
    if (rc != 0) rec->flags |= OBJ_FLAG_INVALID;
    return rc;
}

}  // namespace

int user_detail::save_flags = 0;

int user_save_user(obj_rec *rec) {
    auto *u = rec != nullptr ? static_cast<user_record *>(rec->payload) : nullptr;
    if (u == nullptr) return SERVER_ERROR_OPERATION_FAILED;
    u->unsaved = 0;
    jstr *w = &temp_str;
    jstr_reset(w);
    user_write_doc(u, w);
    if (w->len > param_user_doc_max_size) return saved(rec, SERVER_ERROR_INVALID_FORMAT);
    const int rc =
        obj_write_ex(rec, "@prop.json", w->buf, static_cast<int64_t>(w->len), save_flags);
    if (rc == 0) user_update(u);
    return saved(rec, rc);
}

void user_read_session(obj_rec *rec) {
    auto *s = static_cast<session_record *>(obj_init_payload(rec, sizeof(session_record)));
    if (s == nullptr) return;
    s->obj = rec;
    s->token = str_dup(obj_title(rec));
    // The login is the title of the user object two levels up: ".../<login>.user/sessions/x".
    const fdb_obj *o = rec->obj;
    const fdb_obj *owner = o != nullptr && o->parent != nullptr ? o->parent->parent : nullptr;
    const char *t = owner != nullptr ? fdb_title(owner->path) : nullptr;
    s->login = str_dup(t);
    const json_token *doc = obj_doc_json(rec, "@content");
    s->flags = static_cast<uint8_t>(
        (s->flags & (USER_SESSION_F_ONLINE | USER_SESSION_F_CLOCKED | USER_SESSION_F_UNSAVED)) |
        (json_param_bool(doc, "remember") ? USER_SESSION_F_REMEMBER : 0));
    clock_times(s, static_cast<uint32_t>(json_param_int(doc, "active")),
                static_cast<uint32_t>(json_param_int(doc, "disconnected")));
    s->connected = static_cast<uint32_t>(json_param_int(doc, "connected"));
    s->apikey = json_param_strd(doc, "apikey");
    s->ip = json_param_strd(doc, "ip");
    s->browser = json_param_strd(doc, "browser");
}

void user_free_session(obj_rec *rec) {
    auto *s = rec != nullptr ? static_cast<session_record *>(rec->payload) : nullptr;
    if (s == nullptr) return;
    for (char **f : {&s->token, &s->login, &s->browser, &s->ip, &s->apikey}) {
        free(*f);
        *f = nullptr;
    }
}

int user_save_session(obj_rec *rec) {
    auto *s = rec != nullptr ? static_cast<session_record *>(rec->payload) : nullptr;
    if (s == nullptr) return SERVER_ERROR_OPERATION_FAILED;
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_obj(w);
    if (s->flags & USER_SESSION_F_REMEMBER) jstr_akey_bool(w, "remember", -1, 1);
    if (s->active != 0) jstr_akey_uint(w, "active", -1, s->active);
    if (s->connected != 0) jstr_akey_uint(w, "connected", -1, s->connected);
    if (s->disconnected != 0) jstr_akey_uint(w, "disconnected", -1, s->disconnected);
    if (s->apikey != nullptr) jstr_akey_ustr(w, "apikey", -1, s->apikey, -1);
    if (s->ip != nullptr) jstr_akey_ustr(w, "ip", -1, s->ip, -1);
    if (s->browser != nullptr) jstr_akey_ustr(w, "browser", -1, s->browser, -1);
    jstr_cls_obj(w);
    s->flags &= static_cast<uint8_t>(~USER_SESSION_F_UNSAVED);
    // A session may be lost with a crash of the machine (its browser logs in again): its write
    // waits for no disk, and the presence pass syncs its folder when the session is new.
    return saved(rec, obj_write_ex(rec, "@content", w->buf, static_cast<int64_t>(w->len),
                                   FDB_WRITE_UNSYNCED | save_flags));
}

// ---- The user JSON ----

namespace {

// One member of the user JSON: a text field, a flag bit or a number field.
struct json_member {
    std::string_view key;  // its length known here, not counted at every answer
    char *user_record::*text;
    uint16_t bit;
    uint32_t user_record::*number;
};

// The user JSON's members before "projects" and "groups", in the order clients read them.
const json_member kJsonMembers[] = {
    {"login", &user_record::login, 0, nullptr},
    {"apikey", &user_record::apikey, 0, nullptr},
    {"home_page", &user_record::home_page, 0, nullptr},
    {"home_project", &user_record::home_project, 0, nullptr},
    {"home_url", &user_record::home_url, 0, nullptr},
    {"icon", &user_record::icon, 0, nullptr},
    {"anonymous", nullptr, USER_F_ANONYMOUS, nullptr},
    {"changepass", nullptr, USER_F_CHANGEPASS, nullptr},
    {"blocked", nullptr, USER_F_BLOCKED, nullptr},
    {"readonly", nullptr, USER_F_READONLY, nullptr},
    {"admin", nullptr, USER_F_ADMIN, nullptr},
    {"name", &user_record::name, 0, nullptr},
    {"language", &user_record::language, 0, nullptr},
    {"department", &user_record::department, 0, nullptr},
    {"position", &user_record::position, 0, nullptr},
    {"info", &user_record::info, 0, nullptr},
    {"phone", &user_record::phone, 0, nullptr},
    {"email", &user_record::email, 0, nullptr},
    {"receive_email", nullptr, USER_F_RECEIVE_EMAIL, nullptr},
    {"receive_telegram", nullptr, USER_F_RECEIVE_TELEGRAM, nullptr},
    {"receive_sms", nullptr, USER_F_RECEIVE_SMS, nullptr},
    {"kiosk_mode", nullptr, USER_F_KIOSK_MODE, nullptr},
    {"editor_access", nullptr, USER_F_EDITOR_ACCESS, nullptr},
    {"active_sessions", nullptr, 0, nullptr},  // the one 16-bit number
    {"last_ip", &user_record::last_ip, 0, nullptr},
    {"last_browser", &user_record::last_browser, 0, nullptr},
    {"last_active", nullptr, 0, &user_record::last_active},
    {"last_connected", nullptr, 0, &user_record::last_connected},
    {"last_disconnected", nullptr, 0, &user_record::last_disconnected},
};

}  // namespace

void user_get_json(user_record *u, jstr *w) {
    jstr_opn_obj(w);
    for (const auto &m : kJsonMembers) {
        if (m.text != nullptr)
            jstr_akey_ustr(w, m.key.data(), int64_t(m.key.size()), u->*m.text, -1);
        else if (m.bit != 0)
            jstr_akey_bool(w, m.key.data(), int64_t(m.key.size()), (u->flags & m.bit) != 0);
        else if (m.number != nullptr)
            jstr_akey_uint(w, m.key.data(), int64_t(m.key.size()), u->*m.number);
        else
            jstr_akey_uint(w, m.key.data(), int64_t(m.key.size()), u->active_sessions);
    }
    if (user_on_json != nullptr) user_on_json(u, w);
    jstr_cls_obj(w);
}

// ---- Blocking ----

namespace {

int set_blocked(const char *login, bool blocked) {
    user_record *u = user(login);
    if (u == nullptr) return SERVER_ERROR_USER_NOT_FOUND;
    const bool is = (u->flags & USER_F_BLOCKED) != 0;
    if (is == blocked)
        return blocked ? SERVER_ERROR_USER_ALREADY_BLOCKED : SERVER_ERROR_USER_ALREADY_UNBLOCKED;
    u->flags =
        static_cast<uint16_t>(blocked ? u->flags | USER_F_BLOCKED : u->flags & ~USER_F_BLOCKED);
    return obj_save(u->obj);
}

}  // namespace

int user_block(const char *login) {
    return set_blocked(login, true);
}

int user_unblock(const char *login) {
    return set_blocked(login, false);
}
