// Helpers shared by the user module's files; no other module includes this header.
#pragma once

#include <cstdint>

#include "user.h"
#include "vec.h"

struct fdb_obj;

namespace user_detail {

// The current wall-clock second through user_clock, as the 32-bit fields store it.
uint32_t now();
// Activity and the end of the last connection: the wall second t goes in the field the document
// keeps, the monotonic reading in its twin.
void mark_active(session_record *s, uint32_t t);
void mark_disconnected(session_record *s, uint32_t t);
// Whole seconds since the last activity and since the last connection ended, on the monotonic
// clock: a correction of the wall clock moves neither.
uint64_t idle_seconds(const session_record *s);
uint64_t offline_seconds(const session_record *s);
// A session just made: its active time stays 0 until its first entry, while its twin starts the
// time it has for that entry.
void mark_made(session_record *s);
// Whether the session is not remembered and has been idle for "logout_interval" + 10 seconds, or
// for 10 seconds since it was made when it was never entered (active time 0): the presence pass
// closes it, and until then nothing may enter or use it.
bool session_expired(const session_record *s);
// A text for printf: "(null)" for null, so log lines never pass a null to "%s".
const char *text(const char *s);
// Replaces *field by an owned copy of value (null for null).
void set_text(char **field, const char *value);

// The payload of an object of that type, or null; the record is made or re-read on the way.
user_record *user_of_obj(fdb_obj *o);
session_record *session_of_obj(fdb_obj *o);
// The sessions folder of a user object, or null.
fdb_obj *sessions_folder(fdb_obj *user_obj);
// Fills out with the session objects of a folder (pointers; out must have the item size of a
// pointer), so that closing one of them during a walk leaves the walk intact.
void session_objects(fdb_obj *folder, vec *out);

// Links bound to a session below the user object path from now name the same session below to:
// a rename moves the sessions, and every link of them stays logged in.
void rebind_links(const char *from, const char *to);

// The fdb_write_doc_ex flags the saves of account and session records add to their own:
// FDB_WRITE_BEHIND while the presence pass writes, so that no turn of the loop waits for the disk
// for them; 0 otherwise, so that a method's change is on the disk when it answers.
extern int save_flags;

// Writes the marked sessions of one account (without syncs) and saves the account when marked.
void save_presence(fdb_obj *user_obj);
// The login's sessions folder gained or lost a session: the next presence pass syncs it.
void sessions_changed(const char *login);
// A rename moved the account's sessions folder: a sync still due follows it.
void sessions_moved(const char *from_login, const char *to_login);
// Syncs each sessions folder due once and forgets them; a folder gone meanwhile is skipped.
// behind: the syncs are handed to the database's writer thread, after the writes behind before
// them (fdb_behind_sync_folder), instead of done at once.
void sync_sessions_folders(bool behind = false);

// Whether the disk holds the document of the account folder at the object path, whatever the
// type tables make of it: a schema that does not evaluate leaves them without the type of
// accounts, and the accounts are there all the same.
bool account_doc_on_disk(const char *folder);
// Whether the type tables know the folder of the login's account as an account: without that
// (a schema that does not evaluate) no account document is written.
bool account_type_known(const char *login);
// The accounts made at start: the first administrator, only while the disk holds no account,
// and the anonymous account.
void init_accounts();
// Drops the login filters of subscriptions that ended; everything at user_free.
void prune_filters(bool all);

}  // namespace user_detail
