// init_: the process's paths, folders and the front-end file "server.js". The path globals are
// owned absolute texts made by init_paths and released by free_paths; "server.js" is rebuilt
// from the settings (param.h) and the error index (errors.h) at every start.
#pragma once

#include "jstr.h"

// The server's version, as the front end and the status API report it.
constexpr int SERVER_VERSION_NUMBER = 3186;
constexpr const char *SERVER_VERSION_DATE = "16.03.2025";

// ---- Paths ----

extern char *path_services_dir;  // the parent of the executable's folder: every service's folder
extern char *path_gateways_dir;  // "gateways" under the data directory
extern char *path_users_dir;     // "users" under the data directory
extern char *path_projects_dir;  // "projects" under the data directory
extern char *path_backups_dir;   // "backups" under the data directory
extern char *path_calendar_dir;  // "calendar" under the data directory
extern char *path_export_dir;    // "temp/export" beside the executable
extern char *path_import_dir;    // "temp/import" beside the executable

// The text of "server.js" as last built.
extern jstr server_js;

// Empties the gzip cache folder (ns_http_param_gzip_cache_dir, else "cache" beside the
// executable; the folder stays), makes the path globals and creates the folders gateways, users,
// projects, backups, export, import and calendar in that order, with their missing parents and
// mode 0750: a folder needs its search bit before anything can be made inside it. Failures are
// not reported.
void init_paths();
// Releases the path globals.
void free_paths();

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
