// init_: the process's paths, folders and the front-end file "server.js". The path globals are
// owned absolute texts made by init_paths and released by free_paths; "server.js" is rebuilt
// from the settings (param.h) and the error index (errors.h) at every start.
#pragma once

#include <cstdint>

#include "json.h"
#include "jstr.h"
#include "lang.h"
#include "text_map.h"
#include "vec.h"

// The server's version, as the front end and the status API report it.
constexpr int SERVER_VERSION_NUMBER = 3186;
constexpr const char *SERVER_VERSION_DATE = "16.03.2025";

// ---- Process-wide state, made by init_env and released by free_env ----

// One editor hold: a user editing an object; a hold covers everything below its path.
struct editor_hold {
    char *path;     // owned; also its key in `holds`
    char *login;    // owned: the holding user
    uint64_t time;  // monotonic ms of the last take or refresh
};
// Frees a hold with its texts; the caller takes it out of `holds` first.
void init_free_hold(editor_hold *h);

extern int64_t stat_time_startup;     // corrected wall-clock ms of the start
extern json_buffer temp_json_buffer;  // shared output buffer of the JSON re-serialiser
extern lang_table *lng;               // translations from "lang.json" for param_language
extern char theme_path[256];          // "themes/<theme>/", cut at 255 bytes
extern jstr temp_str;                 // shared scratch writer; valid until its next use
extern text_map holds;                // object path to editor_hold
extern vec import_cln_files;          // owned path texts found by the last import clean-up
extern vec export_cln_files;          // the same for the export folder

// Flags the routines read besides the need-refresh flag (prj.h) and journal_updated (jrnl.h),
// which the writers of objects and journal entries raise: reboot is raised by the reboot
// request; rebooted is set by the reboot routine (routine.h), once.
extern uint8_t reboot;
extern uint8_t rebooted;

// The figures the status API reports, which the statistics routine (routine.h) fills: 0 until a
// sibling has answered; never reset.
// The supervisor's "info":
extern int64_t stat_supervisor_app_count;
extern int64_t stat_supervisor_app_runnings;
extern int64_t stat_supervisor_app_errors;
extern int64_t stat_supervisor_space_free;
extern int64_t stat_supervisor_space_total;
extern int64_t stat_supervisor_mem_usage;
extern int64_t stat_supervisor_mem_total;
extern double stat_supervisor_cpu_usage;
extern double stat_supervisor_cpu_usage_avg;
// The core's "info": its variables, its last change counter, changes per second between two
// answers.
extern int32_t stat_core_vars;
extern int64_t stat_core_changes;
extern double stat_signals_per_second;
// The gateway service's "driver_stat": bytes summed over its runs, and per second between two
// answers of one run.
extern int64_t stat_gateway_incoming_traffic;
extern int64_t stat_gateway_outgoing_traffic;
extern double stat_gateway_incoming_traffic_per_second;
extern double stat_gateway_outgoing_traffic_per_second;
// Gateways known and online: the entries of the gateway list and those with an online time,
// counted at each statistics pass.
extern uint32_t stat_gateway_count;
extern uint32_t stat_gateway_duvoze;

// Wall-clock seconds of the last calendar request, and its outcome: 0 after a good answer, the
// transport's code, the service's "code" for a 400 with a JSON body, else 2401.
extern uint32_t sync_calendar_last_time;
extern uint16_t sync_calendar_last_error;

// One clean-up pass over folder: removes, with their content, the paths of list (owned texts;
// through init_on_clean_remove when set), then, unless final, lists the folder's entries that
// are not hidden anew into list. A file therefore lives until the second pass after it appeared.
// A path for which init_on_clean_busy answers 1 is neither removed nor listed: a job still works
// in it.
void import_export_cleaner(const char *folder, vec *list, int final);
// Asked by the clean-up with the full path of an entry; 1 keeps it. Set by the API at start to
// its test of the running jobs; null: nothing is busy.
extern int (*init_on_clean_busy)(const char *path);
// Takes an entry the clean-up removes (its full path), to remove it off the loop. Set by the
// removals' module (purge.h) while its thread runs; null: the clean-up removes it at once.
extern void (*init_on_clean_remove)(const char *path);

// ---- Paths ----

extern char *path_services_dir;  // the parent of the executable's folder: every service's folder
extern char *path_gateways_dir;  // "gateways" under the data directory
extern char *path_users_dir;     // "users" under the data directory
extern char *path_projects_dir;  // "projects" under the data directory
extern char *path_backups_dir;   // "backups" under the data directory
extern char *path_calendar_dir;  // "calendar" under the data directory
extern char *path_export_dir;    // "temp/export" beside the executable
extern char *path_import_dir;    // "temp/import" beside the executable
// The staging areas, where trees are staged and removed (purge.h): FDB_STAGE_NAME under the data
// directory, outside every project and the users folder, and "temp/.staging" beside the
// executable, which only the job folders use, and only when they lie on another file system
// than the data directory (a rename does not cross file systems).
extern char *path_stage_dir;
extern char *path_temp_stage_dir;
// Both, the data directory's first, as a null-terminated list for file_stage_into and purge_init.
const char *const *init_stage_areas();

// The text of "server.js" as last built.
extern jstr server_js;

// Empties the gzip cache folder (ns_http_param_gzip_cache_dir, else "cache" beside the
// executable; the folder stays), makes the path globals and creates the folders gateways, users,
// projects, backups, export, import and calendar in that order, then the staging areas, with
// their missing parents and mode 0750: a folder needs its search bit before anything can be made
// inside it. What the job folders hold then, left by a run that was stopped or cut short, is
// moved into a staging area for its removal to wait (purge_init takes it). Failures are not
// reported.
void init_paths();
// Releases the path globals.
void free_paths();

// The data directory is one process's at a time: the running server, or the console reset, which
// would otherwise take a live server's staged copies, imports and restores for leftovers. Takes
// an exclusive lock on the directory (made when missing, mode 0750) without waiting, and holds it
// until init_unlock_data or the end of the process. The lock lives as long as any copy of its
// descriptor: the descriptor is closed at every exec, and every child the process forks without
// one closes it first (proc_child_keep, proc.h), so no child can keep the lock past the process.
// 0, EWOULDBLOCK while another process holds it, or the errno of the failure.
int init_lock_data(const char *dir);
// Gives the lock back; nothing when none is held.
void init_unlock_data();

// Makes the state above: the start time, the static file server's cache settings (no browser
// caching, memory cache of param_http_cache_size), the translations, the theme path, the
// writers, maps and lists; gives "template_projects_text", when unset, and
// "brand_login_bottom_link_text", when at its default, their translations; empties the
// file-change list.
void init_env();
// Releases the state above with every index entry and hold, and removes the folder "temp"
// beside the executable when it is empty: what the job folders and its staging area hold stays
// for the next start, so that a stop never waits for a removal.
void free_env();

// In demo mode with "demo_ip_obfuscate" on, sets the network layer's address mask
// ns_param_ip_obfuscate, so every client address the server logs or journals is masked. The
// mask is non-zero and the same across restarts of one installation: digest bits of the
// machine's id and the data directory, so that a visitor cannot work it out from public facts.
void init_demo();

// ---- "server.js" ----

// Appends "var config={...};" and two line feeds: the 43 members the front end reads, setting
// texts escaped (null when unset), "demo_login" and "demo_password" null unless demo mode is on,
// since the file is served to anyone.
void get_config_js(jstr *w);
// Appends "var backend_errors=[...];" and two line feeds: one object per index entry in the
// map's order, "code" as the file gave it (unquoted), "name" quoted as it is, "desc" when known.
void get_errors_js(jstr *w);
// get_config_js, then get_errors_js.
void get_server_js(jstr *w);
// Rebuilds server_js and replaces "server.js" beside the executable whole, so a reader never
// sees half a file. A failed write is not reported.
void init_server_js();

// ---- Sibling services ----

struct service_entry;

// The ten siblings' entries in the service frame's table, set by init_srv for the life of the
// process. An entry is found whatever its "enabled" flag; a disabled sibling has no link.
extern service_entry *srv_db;
extern service_entry *srv_exec;
extern service_entry *srv_builder;
extern service_entry *srv_supervisor;
extern service_entry *srv_log_viewer;
extern service_entry *srv_drv_gateway;
extern service_entry *srv_core;
extern service_entry *srv_trends;
extern service_entry *srv_script;
extern service_entry *srv_scheduler;

// The first of the ten siblings that the sibling list at path does not name ("db" when the file
// is missing or not a JSON array); null when all ten are there. The start checks it before it
// writes anything, since the server must not run with an unset handle.
const char *init_srv_missing(const char *path);
// Looks the ten siblings up by name in the order above.
void init_srv();
