// api_backup: exports, imports and project backups as jobs of the exec sibling. The server copies
// what is to be packed into a job folder, or writes the uploaded archive, and asks the exec
// service to run "pack_backup.sh" or "unpack_backup.sh" (beside the executable) on it; the exec
// service's answer is the method's answer, and its later "async" event finishes the job: the
// unpacked objects are imported, the temporary folders removed, and the result pushed to the
// browser's "async" subscription when it still has one. Each job packs from or unpacks into a
// folder of its own (named with the run's id; an export's with a random part), and its end is taken
// only when it names this run's id beside the job's number: the exec service outlives the server,
// and the end of an earlier run's job is no end of any job here. Owns the records of the running
// jobs, the project of every export archive it made, and what it judged of projects' trees for
// their backups with the calls that wait for it; the folders are init's (path_export_dir,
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

//
// Each refuses a link without a registered user (5003; "backup_delete": without an administrator,
// 5010), a read-only user where it writes (5047) and a missing required parameter (2456); every
// later refusal is journalled with the job's code (3005 to 3009) before it is answered. The four
// jobs are refused 5053, after their other refusals and before anything is written, while the
// process runs api_backup_jobs_max jobs or the user api_backup_user_jobs (each from its request
// until its end: linked, waiting for the exec service, unpacking or going in). A job the exec
// service took on ends with 2450 when its end can no longer come (the exec link or its "async"
// subscription is lost), and with 2451 when it has not come within param_exec_job_timeout; see
// api_backup_routine.

// Packs into an export archive named after the one path, or after the first path's folder, the
// objects of "paths" (an array of 1 to 1000 object paths inside projects: else 2456, more 5045),
// each outermost path copied whole unless the caller may not edit it or it does not exist. A
// copy holding anything the caller may not view refuses 5003 with the denying object's path; an
// export that would copy nothing refuses 5003 with the first path given, before the bounds of the
// jobs (an empty archive is no job). The job's result is the archive's download path
// "/export/<archive>".
void api_fdb_export(ns_rpc_req *req);
// Writes "data" decoded from Base64 as the archive "file" (a ".tgz" name, else 5045) in the
// import folder and unpacks it; the job's result is [{"import", "path", "error"}], one element
// per entry imported into the folder object "path" ("error" only on failure). Refused while a
// build runs (5049), without the edit right on "path" (5003 with the denying object's path),
// under another login's hold (5046), and while that archive exists (5048).
void api_fdb_import(ns_rpc_req *req);
// Packs the project folder "/projects/<project>.project" into "<project>-<stamp>.tgz" in the
// backups folder, and writes beside it (".<backup>.list") the ids and paths of the nodes and
// gateways it holds, by which the backup is later judged; the job's result is true. Refused for no
// such project (5025), without the edit right of the project object's own rules (5043 with its
// path), for a project holding anything the caller may not view (5003 with the denying object's
// path), for a caller who is not an administrator while the project has param_backups_per_project
// backups (those in the backups folder and those under way: 5053, as only an administrator may
// delete them), and when that second's archive exists (5024); a failed copy answers its errno.
void api_backup_create(ns_rpc_req *req);
// [{"name", "size"}]: the regular files of the backups folder whose name holds a project (only
// those of "project" when given); an administrator sees all of them, anyone else those of the
// existing projects he may edit and in which he may view everything (as "backup_create" asks),
// and of these only the backups that hold nothing he may not view now: each node and gateway
// its list names must stand in the project now (found by its id wherever it was moved inside
// the project) where he may view it. A node deleted or moved into another project since, a
// project now at the backup's path with another id, and a backup without its list (made before
// lists were written) are an administrator's alone. For anyone else a project's tree is walked
// once for the call, whatever the number of its backups, and not again while the access
// decisions stand; a large one over the periodic passes, the answer waiting meanwhile.
void api_backup_list(ns_rpc_req *req);
// true after removing the archive "backup" and its list from the backups folder. Refused for a
// name too short to hold a project (2456), without the edit right on that project (5003) and for
// no such file (5025); a failed removal answers its errno. Journalled also on success.
void api_backup_delete(ns_rpc_req *req);
// Unpacks the archive "backup" of the backups folder; the job's result is [{"import", "path",
// "error"}]: the backup's project tree put in place of the project's (or left out, the project
// kept, with the code of the failing step), any other entry refused 5003. Refused while a build
// runs (5049), for a name too short to hold a project (2456), without the edit right on the
// project or to a backup "backup_list" does not show the caller (5003, judged as there, the
// answer waiting while the project's tree is), for no such archive (5025 with the backup's name)
// and while a restore of that backup runs (5048).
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
// {"id", "result" or "error"} to the "async" subscriptions of the browser's connection. The
// entries of an unpacked import or restore go into the database over the periodic passes (see
// api_backup_import_ms), the first slices at once, and its push follows the last. An event of
// another run's job, for no running job of this process, for an import or restore under
// way, for a job found lost, or for a job whose folder is still being linked (not yet sent),
// changes nothing and is logged. A close of the subscription (the link went down: 2450) marks every
// job the exec service took on as lost with the close's code; api_backup_routine ends them.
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
// export's is the project of its first path; a backup's is named by its name). An export is
// only its own asker's; a backup only as "backup_list" shows it to the user. Administrators are
// admitted by the router itself, also to files of no project. 0 when he may not. -1 while a
// backup's project tree is still being judged over the periodic passes: again(ticket) then runs
// once, from a later pass, after which the caller asks again (null: nobody is told).
int api_backup_may_download(user_record *u, int exported, const char *name,
                            void (*again)(uint64_t ticket), uint64_t ticket);
// Forgets the running jobs and the exports' projects (their folders stay for the clean-up).
void api_backup_free();

// Most jobs one user (4) and the whole process (16) may run at once; past either the four jobs
// are refused 5053.
extern uint32_t api_backup_user_jobs;
extern uint32_t api_backup_jobs_max;

// ---- Work over the periodic passes ----

// A job's folder and the tree a restore replaced leave their paths at once, into the staging
// area, and the disk off the loop (purge.h).
// An import or restore takes its entries in order, each in slices: its unpacked tree pruned a
// folder at a time, then scanned into the database an object at a time, where nobody sees it
// until it comes in whole (an import's with its new ids, a restore's in the project's place).
// The slices of a pass go on until api_backup_import_ms of the monotonic clock (50; one time for
// all the imports and restores of a pass, half of it in the event's turn), one slice at least;
// nothing goes in while a build runs. The job keeps its folder and the result written so far
// until its last entry; a stop in between drops the rest, and the start removes what the entry
// under way had staged.
// An export's and a backup's folder is linked the same way before it is packed: in the request's
// turn for half that time, then in the passes, sharing a pass's time with the imports and
// restores (the first of them links one entry at least); the exec service is asked once it is
// whole, the browser's request still waiting or not. Meanwhile the trees it links are held in
// the database (fdb_hold): their shape cannot change (a creation, deletion, move, copy, import or
// restore there answers 2079), so the archive holds them as they stood when the job began.
// A project's tree that a listing, restore or download of someone who is no administrator waits
// for is walked the same way, an object at a time: in the call's turn for half that time, then
// first in each pass's time (one object at least); a change of the tree's shape, rules or
// groups meanwhile begins the walk anew, and after three such new beginnings while calls wait,
// the next pass walks what they need whole.
extern uint32_t api_backup_import_ms;
// The end of the jobs whose end can no longer come (2450, or the lost subscription's code) or is
// overdue (2451): each journalled with its job's code, the error pushed as "async" to the
// browser's connection, its folders removed; then the walks of project trees that listings,
// restores and downloads wait for (the calls whose trees are judged run again), then the slices
// of the imports and restores under way, then of the folders being linked, all within one
// api_backup_import_ms. The periodic pass calls it. The number of jobs and calls still pending
// after it.
int api_backup_routine();
