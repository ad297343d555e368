// api_fdb_write: the methods that change the project database (save, documents, delete, move,
// upload, create, create next, clone, copy), the editor holds that let one login at a time edit an
// object, the build commands forwarded to the builder sibling and the server's side of the
// builder's "status" and "signal" events. Every write refuses while a build of the variables runs
// (prj_building), goes through the object layer's document write and leaves one journal entry,
// also when it refuses. A schedule's content, saved or brought by a copy or clone, passes
// obj_view's schedule check first: refused with 5044 and the denying node as the error's data.
// Owns nothing but the holds it puts into `holds` (init.h).
#pragma once

#include <cstdint>

struct ns_rpc_req;
struct ns_rpc_resp;
struct ns_rpc_subscription;
struct user_record;

// ---- Methods (each answers the request itself) ----
//
// The nine database writes first refuse, without a journal entry, a link without an unblocked
// user (5003), a read-only user (5047) and a missing required parameter (2456); then, journalled,
// a running build (5049) and a path or destination the database takes as no object path (2074).
// Below, "unheld" means no other login's editor hold covers the path (else 5046), "editable" that
// the caller has the edit right on it (else 5043 with the denying object's path as data),
// "existing" that it exists (else 5025 with the path); a refusal of obj_validate (1 for a path to
// be made, 2 for one to be removed, 3 for a save) answers its code. The journal entry (3001, for
// a delete 3002) names the final path. A change of the tree's shape (all but the two saves) that
// meets a held tree (2079: a backup or export being linked, a copy going in) waits for its
// release (api_wait.h), then runs again from its checks; it answers 2079 only past
// param_hold_wait_timeout. Whatever a write of the "@prop.json" of a project, node or gateway
// sends, the object keeps its id (prj_keep_id: a removal or a document without it is written with
// it, one that is no JSON object refused with 5045); an object made, copied or moved into another
// project gets a new one.

// true after writing, in order, each document named by a params key beginning with "@" of an
// existing, editable, unheld "path" that validates for a save: its value's "data" by its "format"
// ("json" re-serialised, "text", "base64"; any other skips the key; no data removes the
// document). A "base64" data that does not decode whole (str_base64_valid) refuses the save with
// 5045 before anything is written. The first failed write answers its code; the documents before
// it stay written.
void api_fdb_save(ns_rpc_req *req);
// true after writing the document "file" of an existing, editable, unheld "path" from "data"
// decoded from Base64 (absent or empty removes it). Requires "path,file,format"; a "format"
// other than "base64", and "data" that does not decode whole, are refused with 5045.
void api_fdb_save_doc(ns_rpc_req *req);
// true after removing an existing, editable, unheld "path" and its subtree, once it validates
// for removal. The answer comes once the objects left the database (fdb_delete_obj): a folder's
// files leave the disk afterwards, over the periodic passes (purge.h).
void api_fdb_delete(ns_rpc_req *req);
// The final destination, after moving an existing, editable, unheld "path" with an editable
// parent to "dest" (required; its parent editable), or, when "dest" exists, to its next free
// numbered name; with "strict" an existing "dest" is refused with 5024. The source validates for
// removal, the destination for creation.
void api_fdb_move(ns_rpc_req *req);
// The final destination, after copying an existing "path" the caller may view (else 5003 with
// the denying object's path) to "dest" as api_fdb_move places it; no hold is checked. A copy
// that brings a schedule the caller could not save is removed again and refused with 5044.
// A copy goes in whole or not at all (fdb_copy_begin): in the request's turn when it is small,
// else over the periodic passes (api_fdb_copy_ms), the request waiting for its answer, and its
// journal entry written then; the name is taken from the start. It holds its source and its
// target meanwhile, so that their shape stays (a change there waits, as above), and waits first
// for the changes that wait there already; a hold another puts on its target's tree meanwhile is
// waited for before the commit (2079 past the bound, nothing of the copy left). An object of the
// source removed behind the database's back answers 2075, the copy left out whole.
void api_fdb_copy(ns_rpc_req *req);
// The path of the copy, after copying "path" to the next free numbered name beside it, its
// parent editable, as api_fdb_copy copies; no hold or existence check (a missing source answers
// the database's code).
void api_fdb_clone(ns_rpc_req *req);
// "path", after making its object as its type demands (obj_create): refused with 5042 when it
// exists; its parent editable; the path validates for creation. No hold is checked.
void api_fdb_create(ns_rpc_req *req);
// The made path, after making the object at the next free numbered name beside an unheld "path"
// whose parent is editable, validated for creation.
void api_fdb_create_next(ns_rpc_req *req);
// true when it made the object at an unheld "path" with an editable parent (a folder with
// "folder", else a file), false when it was there; a file then holds "data" decoded from Base64,
// or stays as it was (a new one empty) without bytes; "data" that does not decode whole is
// refused with 5045 before anything is made. EFBIG for more than param_upload_max_size
// bytes, 2074 where the path's place is a symbolic link; a failure takes back what it made.
void api_fdb_upload(ns_rpc_req *req);
// {"path", "user"} of the editor hold now covering "path": made, refreshed (the caller's own,
// also on an ancestor) or, with "force", taken from another login (whose holds on the path and
// its ancestors go). null for a path outside "/projects/" or one the caller may not edit; 5025
// without data when it has no object; 5046 for another login's hold without "force". Refuses a
// link without a registered user (5003) and a read-only user (5047); journals nothing.
void api_editor_hold_object(ns_rpc_req *req);
// The request's params forwarded to the builder sibling's "build_projects" (start) or "cancel";
// its answer comes through the callbacks below. Refuses a read-only user (5047) and one without
// editor access (5003).
void api_editor_start_build(ns_rpc_req *req);
void api_editor_cancel_build(ns_rpc_req *req);

// ---- Builder events ----

// A browser subscribed to "builder": an editor gets the need-build state at once, anyone else's
// subscription is closed with 5003.
void api_cb_builder_subscribed(ns_rpc_subscription *sub);
// The builder's "status" and "signal" notifications (remote subscriptions on its link): relayed
// to every "builder" subscriber; "building_vars_started" sets prj_building, and
// "building_vars_finished" clears it and reloads the variables and what hangs on them.
void api_cb_builder_status_event(ns_rpc_subscription *sub, void *user);
void api_cb_builder_signal_event(ns_rpc_subscription *sub, void *user);
// The builder's link went down: a build it was running will never report its end, so the
// building flag is cleared (with a log line) rather than refusing every write until a restart.
void api_builder_link_lost();
// The answers of the builder to the forwarded build requests (or the link's 2450 or 2451); user
// is the browser's request. Each journals 3003 (start) or 3004 (cancel) with the request's
// "project" and the answer's error code, then relays the answer unchanged.
void api_cb_editor_start_build(ns_rpc_req *own, ns_rpc_resp *resp, void *user);
void api_cb_editor_cancel_build(ns_rpc_req *own, ns_rpc_resp *resp, void *user);

// ---- Imports ----

// The schedule check of a tree just brought into the database from outside (an import): every
// schedule document in it must pass the check a save of it by u would (a JSON object naming only
// variables u may command), or the whole tree is deleted again and 5044 answered; with no user
// it is deleted and 5003 answered; else 0.
int api_fdb_check_imported(const char *path, user_record *u);
// The same check, leaving the tree where it is whatever the answer: for a caller that puts back
// what the tree replaced.
int api_fdb_check_schedules(const char *path, user_record *u);

// ---- Work over the periodic passes ----

// The copies' slices of a pass run until api_fdb_copy_ms of the monotonic clock (50), the oldest
// copy one slice at least; half of it in the request's own turn. Nothing goes in while a build
// runs.
extern uint32_t api_fdb_copy_ms;
// The slices of the copies under way; the periodic pass calls it. The number still under way.
int api_fdb_write_routine();
// Forgets the copies under way at a stop, giving back their holds: their staged trees stay for
// the next start to remove, their requests unanswered.
void api_fdb_write_free();
