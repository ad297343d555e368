// jrnl_, ntf_: the event journal and the user notifications. Neither is stored here: each entry
// goes as "journal_write", each notification as "notification_write", to the db sibling
// (srv_db), unanswered and unretried. Journal entries are dated with the arrival of the API
// request that caused them (the start-time map jrnl_requests, filled and emptied through the API's
// request hooks). Also parses the notification templates that variables carry.
// Messages are built in the shared scratch writer temp_str (init.h): a caller keeps none of its
// own results there across a call of jrnl, ntf_create or ntf_send_browser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "jstr.h"
#include "text_map.h"
#include "vec.h"

struct ns_rpc_req;
struct user_record;

// ---- Journal event codes; the thousands digit is the entry's context ----
enum : int {
    JRNL_DB_CONNECTED = 1001,  // "error": 5028 after a crash, else 0
    JRNL_SERVICE_CONNECTED = 1002,
    JRNL_SERVICE_DISCONNECTED = 1003,
    JRNL_REBOOT = 1004,
    JRNL_SET_TIME = 1005,
    JRNL_SAVE_CONFIG = 1006,
    JRNL_DELETE_LOGS = 1007,
    JRNL_DDOS_FORGET = 1009,
    JRNL_DDOS_BLOCKED = 1010,
    JRNL_DDOS_UNBLOCKED = 1011,
    JRNL_RESET_TIME = 1012,
    JRNL_LOGIN = 2001,
    JRNL_LOGOUT = 2002,
    JRNL_SESSION_ONLINE = 2003,
    JRNL_SESSION_OFFLINE = 2004,
    JRNL_SESSION_CLOSE = 2005,
    JRNL_USER_CREATE = 2006,
    JRNL_USER_SAVE = 2007,
    JRNL_PROFILE_SAVE = 2008,
    JRNL_USER_DELETE = 2009,
    JRNL_USER_RESETPASS = 2010,
    JRNL_USER_CHANGEPASS = 2011,
    JRNL_USER_BLOCK = 2012,
    JRNL_USER_UNBLOCK = 2013,
    JRNL_ADMIN_DDOS_BLOCK = 2014,
    JRNL_ADMIN_DDOS_UNBLOCK = 2015,
    JRNL_OBJECT_WRITE = 3001,
    JRNL_OBJECT_DELETE = 3002,
    JRNL_BUILD_START = 3003,
    JRNL_BUILD_CANCEL = 3004,
    JRNL_BACKUP_CREATE = 3005,
    JRNL_BACKUP_RESTORE = 3006,
    JRNL_BACKUP_DELETE = 3007,
    JRNL_EXPORT = 3008,
    JRNL_IMPORT = 3009,
    JRNL_GATEWAY_ONLINE = 4001,
    JRNL_GATEWAY_OFFLINE = 4002,
    JRNL_GATEWAY_RESET_SECRET = 4003,
    JRNL_GATEWAY_EXEC = 4004,
    JRNL_GATEWAY_REBOOT = 4005,
    JRNL_VAR_SET = 5001,
    JRNL_ALARM_ACK = 5003,
    JRNL_ALARM_UNACK = 5004,
    JRNL_ALARM_SHELVE = 5005,
    JRNL_SCHEDULE_SET = 5007,
    JRNL_ALARM_EVENT = 6000,  // plus the alarm action 1 to 6; another action gives code 0
};

// ---- The request start times ----

// The start of one API request, kept from the request hook to the response hook; the map owns
// its key "<connection id>/<request id>".
struct jrnl_request {
    int64_t start;  // wall-clock ms at which the request hook ran
};

// Key to jrnl_request (owned). Lives from jrnl_init to jrnl_free.
extern text_map jrnl_requests;
// Raised by every entry sent; the refresh routine (routine.h) broadcasts "journal_update" and
// clears it.
extern uint8_t journal_updated;

// The wall clock of the journal and the notifications (time_ms; "created" takes its seconds);
// tests drive it.
extern uint64_t (*jrnl_clock)();

// ---- One caller member of an entry ----
// What a value was given as; the entry writes it as its key's row decides (see jrnl).
enum jrnl_kind : uint8_t { JRNL_INT, JRNL_DBL, JRNL_TEXT };

struct jrnl_arg {
    const char *key;
    jrnl_kind kind;
    int64_t i;
    double d;
    const char *s;  // null: a missing text
};

// Writes one journal entry for req (the API request on whose behalf it is written; null for an
// event without a client): the caller's members, then "ip", "executor", "context", "event",
// "regtime", "evttime", "dt". Of the caller's members only the journal's keys are written, each
// as its row says: "context", "event", "error" integers; "value" a double; "project",
// "gateway", "object", "data", "var", "gvar", "tags", "description" escaped strings (null when
// missing); "evttime", "ip", "executor" replace the request's time, address and user. Any other
// key, or a value of a kind its key cannot take, is skipped. Nothing is sent while the db
// sibling has no link. Raises journal_updated.
void jrnl_write(ns_rpc_req *req, int event, const jrnl_arg *args, size_t count);

namespace jrnl_detail {
inline void put(jrnl_arg *out, const char *key, std::nullptr_t) {
    *out = {key, JRNL_TEXT, 0, 0, nullptr};
}
inline void put(jrnl_arg *out, const char *key, const char *s) {
    *out = {key, JRNL_TEXT, 0, 0, s};
}
inline void put(jrnl_arg *out, const char *key, char *s) {
    *out = {key, JRNL_TEXT, 0, 0, s};
}
inline void put(jrnl_arg *out, const char *key, double d) {
    *out = {key, JRNL_DBL, 0, d, nullptr};
}
inline void put(jrnl_arg *out, const char *key, float d) {
    *out = {key, JRNL_DBL, 0, double(d), nullptr};
}
template <class T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
inline void put(jrnl_arg *out, const char *key, T v) {
    *out = {key, JRNL_INT, int64_t(v), 0, nullptr};
}
inline void fill(jrnl_arg *) {}
// The list's closing null key.
inline void fill(jrnl_arg *, std::nullptr_t) {}
template <class V, class... Rest>
inline void fill(jrnl_arg *out, const char *key, V value, Rest... rest) {
    put(out, key, value);
    fill(out + 1, rest...);
}
}  // namespace jrnl_detail

// jrnl(req, event, key, value, key, value, ..., nullptr): jrnl_write over the pairs, each value
// taking its kind from its C++ type (an integer, a floating-point number, a text or nullptr for
// a missing text), so that no value can be read as another type. The closing null key may be
// left out.
template <class... A>
void jrnl(ns_rpc_req *req, int event, A... pairs) {
    constexpr size_t count = sizeof...(A) / 2;
    jrnl_arg args[count + 1] = {};
    jrnl_detail::fill(args, pairs...);
    jrnl_write(req, event, args, count);
}

// The request hook's step: remembers the request's start (now) under its key; a second request
// of the same key replaces the first. The response hook's step forgets it.
void jrnl_init_request(ns_rpc_req *req);
void jrnl_free_request(ns_rpc_req *req);
// Make and release jrnl_requests with every record in it. jrnl_init sets the user module's
// user_on_presence (user.h) to the entries 2003 and 2004; jrnl_free clears it. The API, a floor
// above, calls the two steps above around every request, so jrnl_init runs before the first
// request.
void jrnl_init();
void jrnl_free();

// ---- Notifications ----

// Event data of "user_notifications": {"count":-1,"type":<type>}, telling the front end to read
// its notifications anew.
//
// Sends one "notification_write" ("created", "watched", "type", "user", "notification", "tok")
// to the db sibling and logs it (ntf_log); nothing while the db sibling has no link. A session
// token given in token goes out masked, so the stored notification never holds a live secret.
void ntf_create(const char *login, int type, const char *text, const char *token, int watched);
// Pushes "user_notifications" to every live subscription whose connection's user has login.
void ntf_send_browser(const char *login, int type);
// ntf_create (watched 0) and ntf_send_browser for user; nothing for a null or blocked user.
void ntf_send_regular_notification(const user_record *user, int type, const char *text,
                                   const char *token);
// Variables' notification templates are parsed and kept only: nothing is sent for a change.
void ntf_send_var_notifications();
void ntf_init();
void ntf_free();

// ---- Notification templates ----

struct ntf_header {
    char *key;    // owned
    char *value;  // owned; null for a header line without ":"
};

struct ntf_section {
    vec headers;       // ntf_header, in text order
    jstr body;         // body lines joined by line feeds
    uint8_t has_body;  // 1 once a body line arrived
};

struct ntf_template {
    vec sections;  // ntf_section, in text order
};

// Parses text line by line: "#key:value" lines before a section's first body line are its
// headers ("#key" alone: a key without value); every other line is body; a "#" line after
// body lines opens the next section. No character but the line feed is trimmed. A new template
// the caller releases with ntf_free_template; null for a null text.
ntf_template *ntf_parse_template(const char *text);
// Releases the template with all its texts; null does nothing.
void ntf_free_template(ntf_template *tpl);
