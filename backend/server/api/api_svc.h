// api_svc: the administration of the sibling services. Lists, starts, stops and restarts them
// through the supervisor; reads, changes and resets their settings files, reads their schemas,
// lists and deletes their log files (all in "<services folder>/<service>"); relays the log
// viewer's live log to browsers as the "log" event and hands script debugging to the script
// service. Every handler runs the checks of its row in the method table first. The files'
// format is the settings library's (cfg.h); the links are the siblings' (init.h).
#pragma once

struct ns_rpc_req;
struct ns_rpc_subscription;

// ---- Names ----

// 1 when name can stand for one entry of a folder: not empty, no "/", not beginning with "."
// (which refuses "." and ".." too). Service names of every method and the log file names of
// "download/log/" must be such names; a method answers 5027 for one that is not.
int api_svc_is_name(const char *name);

// ---- Methods: api_<method name> ----

// Changes keys of services' "config.cfg" files. "config": {service: {key: value or null}}; a key
// is changed only where the file already has it without group, commented or not, and its value
// differs (null comments the line out); a file is replaced whole, only when a key changed. Every
// attempt past the predicates is journalled first (1006, "data" = "config" as JSON, whose
// credentials the journal hides as in every entry). Then the whole request is refused before
// anything is changed: 5045 for a "config" of another shape, a key or value holding CR, LF or NUL
// or a value that is an object or array; 5027 for a service that is no name; 5003 for a key naming
// what a service opens, serves, runs or connects to (every key "dir", "file", "path", "socket",
// "script" or ending "_" and one of these, in any case; "gateway_tunnel", "sync_calendar_url"),
// for "theme" and "logger_title" given a value that is no name (api_svc_is_name), and for a
// value redirecting to another file ("@FILE:"). One notification-log line "- key=value" per
// change, the values of keys naming credentials (ns_http_secret_key) written "***". Answers true.
// Serves "log_set_server_config" too.
void api_system_set_config(ns_rpc_req *req);
// Removes the service's "config.cfg": true, or the system error of a removal that left it.
void api_system_reset_config(ns_rpc_req *req);
// true when the service's "config.cfg" exists.
void api_system_check_config(ns_rpc_req *req);
// The supervisor's "list" with the request's params; 5032 while the supervisor is down.
void api_system_services(ns_rpc_req *req);
// The service's "config.cfg" as one flat object of strings, or the schema "config.shema" with a
// member per group ({} without the file).
void api_system_config_data(ns_rpc_req *req);
void api_system_config_schema(ns_rpc_req *req);
// [{"name","size"}] of the regular files (links not followed, names beginning with "." left
// out) in the service's "logs" folder, by full path in byte order; [] without the folder.
void api_system_log_files(ns_rpc_req *req);
// Journal 1007, then removes the regular files in the service's "logs" folder, stopping at the
// first failure; links and folders in it are left, a "logs" that is a link is not entered.
// Answers true.
void api_system_delete_logs(ns_rpc_req *req);
// The supervisor's "start", "stop" or "restart" with the "service" name as a JSON string for
// params (none without "service"); its answer is the answer. 5032 while it is down.
void api_system_start_service(ns_rpc_req *req);
void api_system_stop_service(ns_rpc_req *req);
void api_system_restart_service(ns_rpc_req *req);
// One member per service folder: its logging keys of "config.cfg" ("enabled", "ENABLED",
// "logger_enabled", "logger_write", "LOG_ENABLED" and every "log_*"), or the top-level "log_*"
// members of its "config.shema".
void api_log_get_server_config(ns_rpc_req *req);
void api_log_get_server_schema(ns_rpc_req *req);
// The script service's "debug" with the request's params; its answer is the answer.
void api_script_debug(ns_rpc_req *req);

// ---- The "log" event ----

// The rule of "log", also judged again whenever the link's user changes: 0 for an
// administrator's link, else 5003.
int api_svc_log_rule(ns_rpc_subscription *sub);
// Only an administrator's link may subscribe (else closed with 5003). The first live
// subscription subscribes "log" at the log viewer, the last one leaving unsubscribes it.
void api_cb_log_subscribed(ns_rpc_subscription *sub);
void api_cb_log_unsubscribed(ns_rpc_subscription *sub);
// The log viewer's remote subscription: its data goes to every live "log" subscription as it
// came; its close with an error closes them all with that code and message.
void api_cb_log_event(ns_rpc_subscription *sub, void *user);
