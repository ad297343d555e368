// api_backup: exports, imports and project backups as jobs of the exec sibling. The server copies
// what is to be packed into a job folder, or writes the uploaded archive, and asks the exec
// service to run "pack_backup.sh" or "unpack_backup.sh" (beside the executable) on it; the exec
// service's answer is the method's answer, and its later "async" event finishes the job: the
// unpacked objects are imported, the temporary folders removed, and the result pushed to the
// browser's "async" subscription when it still has one. Owns the records of the running jobs and
// the project of every export archive it made; the folders are init's (path_export_dir,
// path_import_dir, path_backups_dir).
//
// Every name that reaches a job's command line (an uploaded file, a backup, a project, an export's
// base name) must pass api_backup_is_name, or the method answers 5027 before anything is made;
// the command line quotes every word for a POSIX shell all the same.
#pragma once

#include <cstdint>

struct ns_rpc_req;
struct ns_rpc_resp;
struct ns_rpc_subscription;
struct user_record;

// ---- Methods (each answers the request itself; the four jobs answer with the exec service's
// answer, from the callbacks below) ----

void api_fdb_export(ns_rpc_req *req);
void api_fdb_import(ns_rpc_req *req);
void api_backup_create(ns_rpc_req *req);
void api_backup_list(ns_rpc_req *req);
void api_backup_delete(ns_rpc_req *req);
void api_backup_restore(ns_rpc_req *req);

// The exec service's answers to the job requests; user is the browser's queued request. Each
// writes its journal entry and relays the answer unchanged; an error ends the job at once, its
// temporary folders removed.
void api_cb_fdb_export(ns_rpc_req *own, ns_rpc_resp *resp, void *user);
void api_cb_fdb_import(ns_rpc_req *own, ns_rpc_resp *resp, void *user);
void api_cb_backup_create(ns_rpc_req *own, ns_rpc_resp *resp, void *user);
void api_cb_backup_restore(ns_rpc_req *own, ns_rpc_resp *resp, void *user);

// The exec service's "async" event (a remote subscription on its link, made on every connect):
// finishes the job its payload names, whether or not the browser still listens, and pushes
// {"id", "result" or "error"} to the "async" subscriptions of the browser's connection. An event
// for no running job of this process changes nothing.
void api_cb_exec_event(ns_rpc_subscription *sub, void *user);

// ---- Names, folders and downloads ----

// 1 when name is one non-empty word of [A-Za-z0-9._-] that does not begin with ".", else 0.
int api_backup_is_name(const char *name);
// 1 while path (a folder's path joined with "/" and an entry's name) is a folder or archive of
// a running job: the clean-up of the temporary folders leaves it alone. The start sets it as
// init_on_clean_busy.
int api_backup_busy(const char *path);
// 1 when the user may download the file name of the export folder (exported 1) or of the
// backups folder (0): a user who is not blocked and has the edit right on the file's project (an
// export's is the project of its first path; a backup's is named by its name). Administrators
// are admitted by the router itself, also to files of no project.
int api_backup_may_download(user_record *u, int exported, const char *name);
// Forgets the running jobs and the exports' projects (their folders stay for the clean-up).
void api_backup_free();

// ---- Removal of finished trees ----

// A job's folder and the tree a restore replaced leave the disk in slices, so that a project of
// thousands of files never holds the loop: the first slice runs at once (a small tree is gone
// with it), what is left is moved aside under a hidden temporary name (so that its name is free
// at once; the start removes such leftovers) and taken a slice a periodic pass. A slice stops
// after api_backup_slice_entries removed entries (256), one of a pass also after
// api_backup_slice_ms of the monotonic clock (20).
extern uint32_t api_backup_slice_ms;
extern uint32_t api_backup_slice_entries;
// One slice of the pending removals; the periodic pass calls it. The number of trees still
// pending after it.
int api_backup_routine();
