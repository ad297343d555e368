// user_: the server's accounts and sessions. A user is the object "/users/<login>.user" with its
// profile, flags and password hash in "@prop.json"; each of its sessions is the file object
// "sessions/<token>.session" below it. The module checks passwords, makes sessions at log-in and
// for API keys, binds JSON-RPC connections to sessions, keeps presence (online, offline, expiry)
// once a second, and pushes "user_update" and "session_update". The records are payloads of the
// object layer (obj.h), which builds and re-reads them; every persistent change goes through
// obj_save. Account changes are saved at once and synced; presence (entries, leaves, activity,
// counts) is marked on the records and written by the presence pass, each record once a pass,
// and sessions are written without syncs of their own: a crash may lose the presence and the
// sessions of the last pass, never an account. Group membership and access decisions stay with
// the group module. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jstr.h"

struct obj_rec;
struct text_map;
struct ns_rpc_connection;
struct ns_rpc_subscription;
struct http_request;

// ---- Flags ----

// user_record::flags; each bit is also a key of the user document and of the user JSON.
enum user_flags : uint16_t {
    USER_F_ADMIN = 0x1,        // "admin": administrator
    USER_F_CHANGEPASS = 0x2,   // "changepass": must change the password; the old one is not asked
    USER_F_BLOCKED = 0x4,      // "blocked": no log-in, no session, no API use
    USER_F_READONLY = 0x8,     // "readonly": no writes, no edit or exec
    USER_F_ANONYMOUS = 0x10,   // "anonymous": the anonymous account
    USER_F_KIOSK_MODE = 0x20,  // "kiosk_mode": front end only
    USER_F_EDITOR_ACCESS = 0x40,  // "editor_access": may use the project editor
    USER_F_RECEIVE_EMAIL = 0x80,  // notification channels, stored and reported only
    USER_F_RECEIVE_TELEGRAM = 0x100,
    USER_F_RECEIVE_SMS = 0x200,
};

// session_record::flags.
enum : uint8_t {
    USER_SESSION_F_REMEMBER = 0x1,  // never expires by inactivity; persisted as "remember"
    USER_SESSION_F_ONLINE = 0x2,    // entered and not yet declared offline; not persisted
    USER_SESSION_F_CLOCKED = 0x4,   // active_mono and disconnected_mono are set; not persisted
    USER_SESSION_F_UNSAVED = 0x8,   // presence changed since the last write; the pass writes it
};

// Sizes of the caller buffers the module fills.
enum {
    USER_TOKEN_SIZE = 65,   // 64 lower-case hexadecimal digits and the NUL
    USER_LOGIN_SIZE = 256,  // a login as the session functions copy it, NUL included
};

// ---- Records ----

// Payload of a ".user" object, made zeroed by the object layer and kept across re-reads:
// user_free_user then user_read_user refill it. Texts are owned, null when absent.
struct user_record {
    obj_rec *obj;  // the user object's record
    char *login;   // the object's title: its name without ".user"
    char *home_page;
    char *home_project;
    char *home_url;
    char *passhash;  // 64 lower-case hexadecimal digits
    char *passsalt;  // the HMAC key of passhash; at most 64 characters
    char *icon;
    char *apikey;
    char *name;
    char *language;
    char *department;
    char *position;
    char *info;
    char *phone;
    char *email;
    char *last_ip;               // address of the user's last session activity
    char *last_browser;          // browser of the user's last session activity
    uint16_t flags;              // user_flags
    uint16_t active_sessions;    // sessions with live connections, recounted once a second
    uint32_t last_active;        // time_s seconds; 0 = never
    uint32_t last_connected;     //
    uint32_t last_disconnected;  //
    // Not persisted: 1 while presence fields changed since the last save (the pass saves it).
    uint8_t unsaved;
    // Not persisted; owned by the group module, released by user_free_user.
    char *temp_groups_project;  // the project the group names below belong to
    const char **temp_groups;   // owned NULL-terminated list of names from the group module's pool
    uint64_t temp_groups_sn;    // the access module's count of drops when they were read
    text_map *alarm_objects;    // alarm path -> alarm_object, or null until built
    // Scratch of the user's alarm recount, owned by the alarm module; alarm_text is emptied
    // (capacity 0) at every read.
    uint32_t alarm_changed;
    uint32_t alarm_activations;
    uint32_t alarm_unacked_activations;
    jstr alarm_text;
    // The alarm module's number for the visible paths of alarm_objects: users alike in rights
    // whose maps have the same number get the same counters. 0 (not yet numbered) whenever a map
    // is built.
    uint64_t alarm_shape;
    // Not persisted; owned by the access module (acs_node): per node row of the loaded variable
    // table what was decided on it for this user, valid while node_decisions_sn is that module's
    // count of what its decisions rest on; released by user_free_user.
    uint8_t *node_decisions;
    int32_t node_decisions_count;
    uint16_t node_decisions_flags;  // the user's flags they were decided with
    uint64_t node_decisions_sn;
};

// Payload of a ".session" object. connections, the online and unsaved flags and the monotonic
// twins survive re-reads: neither user_free_session nor user_read_session touches them (a twin is
// only set again when the document holds another wall time than the record).
struct session_record {
    obj_rec *obj;           // the session object's record
    char *token;            // the object's title, 64 characters
    char *login;            // the title of the user object two levels up
    char *browser;          // given at log-in, or null
    char *ip;               // client address of the latest first connection, or null
    char *apikey;           // set on sessions made for an API key only
    uint32_t active;        // time_s of the last activity
    uint32_t connected;     // time_s since which it has live connections; 0 without
    uint32_t disconnected;  // time_s its last live connection ended; 0 while connected
    uint32_t connections;   // live RPC connections bound to it; not persisted
    uint8_t flags;          // USER_SESSION_F_*
    // user_clock_mono readings of active and disconnected, from which idleness and the offline
    // delay are measured, so that no clock correction moves them; not persisted. A time read from
    // the document is aged once by the wall clock; it may be below 0.
    int64_t active_mono;
    int64_t disconnected_mono;
};

// ---- The user document's texts ----

// A key of the user document and the text field of the record it fills.
struct user_text_key {
    const char *key;
    char *user_record::*field;
};

// The texts of the user document, in its order: "passhash", "passsalt", the profile texts, then
// "last_ip" and "last_browser".
extern const user_text_key user_doc_texts[16];
// The profile texts among them, which the account methods take by their parameter names: the
// twelve from "home_page" to "email".
constexpr int USER_PROFILE_TEXTS_FIRST = 2;
constexpr int USER_PROFILE_TEXTS_COUNT = 12;

// ---- Globals ----

// The record of "/users", set by user_init; null before.
extern obj_rec *users;
// Raised whenever a group record is read; the presence pass drops every user's group-name cache
// while it is set, and clears it.
extern uint8_t need_refresh_user_temp_groups;
// 20 ms: the time a periodic pass may spend closing expired sessions and writing marked records
// (at least one of each); those left go on at the next periodic passes. Tests raise it to see a
// pass do everything.
extern uint32_t user_pass_write_ms;

// ---- Hooks ----

// The module's clock: the corrected wall clock in seconds (time_s), for every stored time and
// for the presence pass's gate. Tests drive time through it.
extern uint64_t (*user_clock)();
// Milliseconds of a clock that no correction moves (user_turn_clock): idleness and the offline
// delay are measured on it. Tests drive time through it.
extern uint64_t (*user_clock_mono)();
// The raw monotonic clock as the loop read it for its turn (ns_turn_clock): a session's idleness
// counts in seconds, and every call checks it, so one reading serves the turn's calls.
uint64_t user_turn_clock();

// ---- Paths: each function has one static buffer of FDB_PATH_MAX bytes, valid until its next
// call; null when the result does not fit or a login or token holds a "/" ----

const char *user_get_user_path(const char *login);                        // "/users/%s.user"
const char *user_get_sessions_path(const char *login);                    // ".../sessions"
const char *user_get_session_path(const char *login, const char *token);  // ".../%s.session"

// ---- Lookups ----

// The payload of the user object, or null.
user_record *user(const char *login);
// The payload of the session object, or null.
session_record *user_session(const char *login, const char *token);
// The user when that session exists and has not expired, else null.
user_record *user_get_user_by_session(const char *login, const char *token);
// The user of the session at that object path, or null when the path names no session object.
user_record *user_of_session(const char *session_path);
// 1 when the account exists whole (its object with "@prop.json"), else 0. A folder without its
// document is no account for any function here: it logs nobody in and gives way to a new account
// or a rename of its name.
int user_exists(const char *login);
// The full token of the user's first session whose masked form equals masked, in the database's
// order; null when none. The text belongs to the session record.
const char *user_gettoken(const char *login, const char *masked);
// Whether text (n bytes) is the token of a session that stands now (an expired one too, until the
// presence pass closes it): 64 lower-case hexadecimal digits naming a session of some account.
// Such a text is a credential wherever it stands: the journal shows it masked, and so do the
// network layer's logs, through ns_http_on_session_token, which user_init points here. One lookup
// per account, made only for a text of that shape; no record is made or read.
bool user_live_token(const char *text, size_t n);

// ---- Creation and deletion ----

// 0 for a login that can name an account, else 5027: empty, holding a control character (NUL
// included) or "/", or refused by the database as an object name.
int user_check_login(const char *login);
// user_create_record with an empty document.
int user_create(const char *login);
// Creates the account in one step with its document written from init's texts, flags and numbers
// (null: an empty document) and its folder "sessions" (obj_create_whole): a crash or a failure
// leaves no account or the whole one. 5027 for a login user_check_login refuses, 5011 when the
// account exists, 5045 for a document above "user_doc_max_size", else the database's result.
// The record init is only read (its obj is not used).
int user_create_record(const char *login, const user_record *init);
// Deletes the user with its sessions; the database's result.
int user_delete(const char *login);
// 5008 when the session is absent, else the database's result.
int user_delete_session(const char *login, const char *token);
// What user_rename would refuse, checked without changing anything: 5020 when old_login has no
// account, 5027 for a new login user_check_login refuses, 5011 when it has an account; else 0.
int user_check_rename(const char *old_login, const char *new_login);
// Moves the user object to the new login; on success every session below it takes the new
// login. The move's result (2073 when the target exists; nothing changes then).
int user_rename(const char *old_login, const char *new_login);

// ---- Credentials ----

// Two secrets compared in time that depends on their lengths only. False when either is null.
bool user_secret_equal(const char *a, const char *b);

// Checks the password and makes a new session, written at once without a sync (its folder is
// synced by the next presence pass): token_out (USER_TOKEN_SIZE bytes) receives its
// token and is "" on failure. 5004 for an unknown login or a wrong password (an account with a
// hash never takes an empty password, one without takes none), 5005 for a blocked user, 5025
// without the folder "sessions", 5039 when it holds 65535 sessions, 5026 when the session object
// cannot be made or saved (it is removed again), else 0. ip is not used. Binds nothing: that is
// user_tokin, within 10 seconds for a session not remembered (user_routine).
int user_login(const char *login, const char *password, int remember, const char *ip,
               const char *browser, char *token_out);
// The remembered session of the user holding the API key (the last found when several do): the
// existing one of token SHA-256(key), else a new one. Null when no user holds the key (*code
// 5009), when the user is blocked (5005) or when the session cannot be made or saved (5026);
// *code is 0 with a session. code may be null.
session_record *user_apikey_session(const char *key, int *code = nullptr);
// Checks in order: 5026 without login or new password, 5020 for an unknown user, 5012 when the
// user has no changepass flag, a stored hash and old is given but wrong (5026 when the damaged
// salt cannot hash it), 5040 when new is shorter than "password_min_size" (unless 0), 5026 for a
// damaged salt, 5019 when new gives the stored hash. Then stores the hash (with a new salt when
// none is stored), sets changepass to bit 0 of changepass and saves; the save's result. Nothing is
// stored on a refusal.
int user_change_password(const char *login, const char *old_password, const char *new_password,
                         int changepass);
// 5020 for an unknown user, else user_change_password without an old password.
int user_reset_password(const char *login, const char *new_password, int changepass);
// 5020 when absent, 5015 when already blocked, else sets the flag and saves (the save's result).
// Sessions stay: the caller closes them.
int user_block(const char *login);
// 5020 when absent, 5016 when not blocked, else clears the flag and saves.
int user_unblock(const char *login);
// Creates the account whole (user_create_record) with init's texts, flags and numbers (null:
// none) and the hash of password, changepass from init's flags: 5027 for a refused login, 5011
// when it exists, 5026 without a password, 5040 for one shorter than "password_min_size", else
// as user_create_record. init is only read; its passhash and passsalt are not used.
int user_create_account(const char *login, const char *password, const user_record *init);
// user_create_account with admin and editor_access set and changepass from bit 0 of the argument.
int user_create_admin(const char *login, const char *password, int changepass);
// Writes the 64 lower-case hexadecimal digits of HMAC-SHA-256(key = salt, message = password)
// and a NUL into out (65 bytes). 5026, with out "", for a salt longer than 64 characters, which
// no account of this module has: it is taken as damaged. A null text counts as empty.
int user_passhash(char *out, const char *salt, const char *password);
// 5006 unless the token is present and exactly 64 characters long, else 0.
int user_check_token(const char *token);
// 5041 unless the key is present and at least 16 characters long, else 0.
int user_check_apikey(const char *key);
// The masked form of a 64-character token: first 6, "...", last 6, in a static buffer valid
// until the next call; null for any other text.
const char *user_gettok(const char *token);

// ---- Hooks (nullptr until the modules above set them at start) ----

// Runs in user_get_json after the record's own members, before the object closes, with the user
// and the writer; appends members and nothing else. The group module appends "projects" and
// "groups" (acs.h).
extern void (*user_on_json)(user_record *u, jstr *w);
// Runs first in user_free. The group module empties its cache of the users' groups.
extern void (*user_on_free)();
// Runs when a session goes online (online 1: its first live connection, not online before) or
// offline (0: without connections for "offline_interval" seconds), with the session and the
// client address; it may read both, and must not close sessions or write records. The journal
// writes 2003 or 2004 (jrnl.h).
extern void (*user_on_presence)(const session_record *s, const char *ip, int online);

// Runs whenever a session has ended (user_close_session, user_logout): closed by a method, by a
// block, a deletion or a password change, or expired in the presence pass. It runs once the
// session is gone, so that every link that was bound to it is bound to no user, with the ids of
// those links (links, count of them; some may be closing); it may end subscriptions, and must not
// close sessions or write records. The API judges the standing watches of those links again
// (api_user.h), before anything of another user can reach them.
extern void (*user_on_session_end)(const uint32_t *links, int32_t count);

// Sets the object layer's readers, free steps and savers of the types "user" and "session"
// (obj.h). The start calls it before obj_init; the hooks stay set, since obj_free still frees the
// records through them.
void user_init_hooks();

// ---- Records and documents (the object layer's type operations) ----

void user_read_user(obj_rec *rec);
void user_read_session(obj_rec *rec);
// Appends the user document of u to w: its keys in their fixed order, each only when set.
void user_write_doc(const user_record *u, jstr *w);
// Writes "@prop.json" through obj_write (synced: it holds the account); on success pushes
// "user_update". The write's result, or 5045 for a document above "user_doc_max_size". After a
// failure the record is read again from the unchanged document at its next lookup, so that no
// unsaved change stays in memory. Either way the record is no longer marked unsaved.
int user_save_user(obj_rec *rec);
// Writes the session document "@content" whole but without a sync (FDB_WRITE_UNSYNCED); pushes
// nothing. A failure is undone as above, except for the connection count and the online flag,
// which no document holds. Either way the session is no longer marked unsaved.
int user_save_session(obj_rec *rec);
// Releases the user's temp_groups and temp_groups_project (the names stay the group module's),
// so that the next access decision reads them anew.
void user_drop_temp_groups(user_record *user);
// Releases every alarm object of the user (var.h) and the map, leaving the user without one.
void user_free_alarm_objects(user_record *user);
// user_free_alarm_objects for every user whose record is made: a user without a record has none.
void user_free_every_alarm_objects();
// Release the payload's owned texts (a user's group cache, alarm objects and alarm text too);
// the payload stays with the record, and the fields neither touches keep their values.
void user_free_user(obj_rec *rec);
void user_free_session(obj_rec *rec);
// Appends the user JSON to w: the record's own members, then what user_on_json appends.
void user_get_json(user_record *u, jstr *w);

// ---- The console reset ----

// The console reset of the administrator ("server -p"): asks unless skip_question, then writes a
// new generated 12-character password into the "default_admin_login" account (its sessions
// closed), or creates the account when it is missing, and prints the login and password; then,
// unless skip_question, waits for Enter. A failure leaves the old account as it was and prints the
// error. Reads the configuration beside the executable; without "data_dir" there it stops with a
// message. Returns the exit status.
int reset_password(int skip_question);

// ---- Sessions and connections ----

// The connection's user slot holds an owned copy of the bound session's object path.
// bind: replaces it by the session's path (nothing for a null session) and lets the link send
// messages up to the WebSocket layer's bound; unbind: releases it and holds the link's messages
// to "rpc_max_unbound_message" again.
void user_bind_session(ns_rpc_connection *rpc, session_record *s);
void user_unbind_session(ns_rpc_connection *rpc);
// The session bound to an incoming connection; null when unbound, outgoing, or the session is
// gone or expired (the presence pass has not closed it yet).
session_record *user_session_of_connection(ns_rpc_connection *rpc);
// The user of that session, or null.
user_record *user_of_connection(ns_rpc_connection *rpc);
// A connection enters the session: 5006 for a malformed token, 5008 for an unknown or expired
// session, 5005 for a blocked user, else 0; the first live connection sets the session's address
// and times and the user's, marks both unsaved for the presence pass, runs user_on_presence when
// the session was not online; pushes "session_update". On success the address is marked
// authorized in the flood guard, unless the user is anonymous. The caller binds the connection
// after 0.
int user_tokin(const char *login, const char *token, const char *ip);
// A connection leaves the session: 5006, 5008, else 0; the last live connection sets the
// disconnect time of the session and the user and marks both unsaved; pushes "session_update".
// The caller unbinds the connection.
int user_tokout(const char *login, const char *token);
// Closes softly, or only unbinds, every incoming connection bound to a session of the login
// (and of the token, when one is given).
void user_disconnect(const char *login, const char *token);
void user_unbind(const char *login, const char *token);
// 5008 when absent; else disconnects it, leaves it and deletes it (the deletion's result).
int user_close_session(const char *login, const char *token);
// user_close_session for every session of the user except keep (all for null). Always 0.
int user_close_sessions(const char *login, const char *keep);
// Unbinds the session's connections (they stay open), leaves it and deletes it: the deletion's
// result.
int user_logout(const char *login, const char *token);
// Records activity: the user's last_active, last_ip and last_browser (marked unsaved for the
// presence pass), the session's active time (in memory until its next save). Always 0, also when
// either is absent; an expired session counts as absent.
int user_active(const char *login, const char *token);
// The user named by the request's cookies "login" and "token", when that session exists and has
// not expired.
user_record *user_get_from_http_request(http_request *request);

// ---- Pushes ----

// Appends the session JSON to w (the token masked).
void user_session_get_json(session_record *s, jstr *w);
// "session_update" with the session JSON, "user_update" with the user JSON, each to every live
// subscription of the event whose login filter is unset or equals the login. Both build their
// data in temp_str.
void user_session_update(session_record *s);
void user_update(user_record *u);
// Records the login filter of a "session_update" or "user_update" subscription (null: every
// login). The subscribe handler calls it after its checks; the module forgets the filter when
// the subscription ends.
void user_set_subscription_login(ns_rpc_subscription *sub, const char *login);
// The login filter recorded for the subscription; null for every login (or none recorded). The
// text is the module's, valid until the filter changes or the subscription ends.
const char *user_subscription_login(const ns_rpc_subscription *sub);

// ---- Life cycle and presence ----

// Sets `users`, makes the first administrator when the users folder holds no account file and
// clears the connection state that a previous run left in the session records, marking them for the
// presence passes to write. Closes nothing: sessions that expired while the server was down go in
// the passes. Runs after the object layer is up.
void user_init();
// Releases what user_init and the pushes made.
void user_free();
// The presence pass, at most once per wall-clock second: sessions without connections for
// "offline_interval" seconds go offline (user_on_presence); sessions not remembered and inactive
// for "logout_interval" + 10 seconds are listed as expired; each user's active_sessions is
// recounted; the sessions folders due are synced. Until its first entry a session made by a
// log-in is inactive from its making with an interval of 0: one that nobody enters ends 10 seconds
// after the log-in. Then, in this call and the next ones until none is left, the expired sessions
// are closed and the marked records written as user_save_presence writes them, both within
// user_pass_write_ms a call. The pass's writes and folder syncs are handed to the file database's
// writer thread (FDB_WRITE_BEHIND), so that none waits for the disk in the loop; those the disk
// refused are logged at the next pass and their records written again.
void user_routine();
// Writes every session marked unsaved (without syncs) and saves every user marked unsaved, then
// syncs once each sessions folder that gained or lost a session since it was last synced, so that
// the log-ins and log-outs since reach the disk with one sync of their folder for all of them.
// The presence pass does the same in its steps, and user_free runs it, so that an orderly stop
// loses nothing: it first waits for what the passes handed to the writer thread.
void user_save_presence();
