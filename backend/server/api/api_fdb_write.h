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

void api_fdb_save(ns_rpc_req *req);
void api_fdb_save_doc(ns_rpc_req *req);
void api_fdb_delete(ns_rpc_req *req);
void api_fdb_move(ns_rpc_req *req);
void api_fdb_upload(ns_rpc_req *req);
void api_fdb_create(ns_rpc_req *req);
void api_fdb_create_next(ns_rpc_req *req);
void api_fdb_clone(ns_rpc_req *req);
void api_fdb_copy(ns_rpc_req *req);
void api_editor_hold_object(ns_rpc_req *req);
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
// The answers of the builder to the forwarded build requests; user is the browser's request.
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
