// param_: the server's own settings. Every key is a global named param_<key> (the network
// layer's keys fill its own ns_param_ globals), read once at start from "config.cfg" over
// "config.default", before the logger starts and before any module initialises; a change needs a
// restart. Text settings point into the configuration object, which the service frame keeps for
// the life of the process. Also the category log switches and the layout check of the data
// directory, which runs as the last step of reading the settings.
#pragma once

#include <cstdint>

#include "schema.h"

struct cfg_file;

// ---- Settings, in declaration order (the order of "config.default") ----
// Texts are null when the key is unset and has no default. Paths are absolute after reading
// (resolved against the executable's folder unless absolute or containing "://").

extern const char *param_language;                 // "ru": translations and front-end language
extern const char *param_theme;                    // "dark": folder under "themes/"
extern const char *param_alarm_sound_file;         // front end only
extern const char *param_notification_sound_file;  // front end only

extern uint32_t param_port_http;                  // 80; 0 = no HTTP listener
extern uint32_t param_port_https;                 // 443; 0 = no HTTPS listener
extern uint8_t param_redirect_to_https;           // 1: plain HTTP requests go to the HTTPS port
extern const char *param_defurl;                  // "#interface/projects": the front end's start
extern uint32_t param_password_min_size;          // 8 bytes; 0 = no minimum
extern uint8_t param_allow_anonymous;             // 0: the anonymous account exists when 1
extern const char *param_default_admin_login;     // "admin"
extern const char *param_default_admin_password;  // no default: no password is built in
extern uint32_t param_user_text_max_size;  // 1024 bytes: the longest profile text a client may set
extern uint32_t param_user_doc_max_size;   // 65536 bytes: the largest user document

extern uint8_t param_calendar_public_access;    // 0: the calendar can be read without a login
extern uint8_t param_sync_calendar_enabled;     // 1: the daily calendar download runs
extern const char *param_sync_calendar_url;     // base address of the calendar service
extern const char *param_sync_calendar_apikey;  // no default: no key is sent

extern uint8_t param_brand_show_logo;  // 1; branding keys are for the front end only
extern const char *param_brand_logo;
extern const char *param_brand_link;
extern const char *param_brand_text;
extern const char *param_brand_icon;
extern const char *param_brand_editor_icon;
extern const char *param_brand_style;
extern const char *param_brand_login_form_image;
extern const char *param_brand_login_back_image;
// Its default is replaced by a translation at start.
extern const char *param_brand_login_bottom_link_text;
extern const char *param_brand_login_bottom_link_href;
extern const char *param_brand_project_back_image;

extern uint8_t param_ddos_enabled;                          // 1: the flood guard runs
extern uint32_t param_ddos_block_time;                      // 3600 s an address stays blocked
extern uint32_t param_ddos_period;                          // 10 s counting period
extern uint32_t param_ddos_max_ip_active_connection;        // 100 at once per address
extern uint32_t param_ddos_max_ip_connections_per_period;   // 100 new per address
extern uint32_t param_ddos_max_new_connections_per_period;  // 100 new of all addresses
extern uint64_t param_ddos_max_ip_recv_per_period;          // 100000 bytes per address
extern uint64_t param_ddos_max_ip_sent_per_period;          // 10000000 bytes per address

extern uint32_t param_logout_interval;   // 600 s of inactivity close a session not remembered
extern uint32_t param_logout_fadetime;   // 10 s, front end only
extern uint32_t param_offline_interval;  // 30 s without connections: the session is offline
extern uint32_t param_frontend_timeout;  // 60 s, front end only
extern uint32_t param_editor_hold_time;  // 10 s an editor hold lives without renewal
// 5000 ms a change of a held tree (a backup or export being linked, a copy going in) waits for the
// tree's release before it is refused with 2079; 0 refuses it at once.
extern uint32_t param_hold_wait_timeout;
extern uint64_t param_upload_max_size;  // 64 MiB: the largest decoded file an upload writes
// 10000: most entries (files and folders) an imported archive may hold; each of its files and all
// of them together are bounded by upload_max_size. An export whose archive would pass either is
// refused before it is packed. A backup is the server's own and is restored whatever it holds.
extern uint32_t param_import_max_entries;
// 3600 s: the longest an export, import, backup or restore that the exec service took on may go
// without its end before it fails with 2451, its slot and folders given back.
extern uint32_t param_exec_job_timeout;
// 10: most backups of one project in the backups folder (those under way included) beside which
// a user who is not an administrator may still make one; past it "backup_create" answers 5053
// until an administrator deletes some. Administrators are not bounded.
extern uint32_t param_backups_per_project;

// The keys "ssl_key_file" ... "ssl_protocols" fill the network layer's ns_param_ssl_*.
// The key "max_unsent_total" (268435456 bytes) fills ns_param_max_unsent_total: the memory all
// connections together may hold (buffers, queued answers, bodies and partial messages being
// received); the connection whose growth would pass it is closed, unless it is a link to or from
// a sibling service: then the client connections holding the most are closed instead.
// The key "max_unsent_read" (1048576 bytes) fills ns_param_max_unsent_read: a client connection
// whose unsent output (HTTP answers queued on it included) passes it is neither read nor parsed
// until that output is back within it, so that a client that sends without reading what it is
// sent is held back rather than closed at 64 MiB.
// The key "rpc_max_batch" (1000) fills ns_rpc_param_max_batch: most calls one received batch may
// hold.
// The key "rpc_max_tokens" (1048576) fills ns_rpc_param_max_tokens: most tokens (each value and
// each key) one message of a client or of a sibling that connected to the server may hold. They
// are counted before any is made, so a larger message costs no token array: it is answered 5045
// under its own id (a batch under each element's id) and nothing of it runs. The default holds
// the largest lists the methods take (a
// variable list of a table of a million variables, a trends list of 262,144) and a message of the
// largest size a link takes (16 MiB) at 16 bytes a token; the array of a message at the bound
// (32 MiB) is given back once the message is read.
// 65536 bytes: the largest message a WebSocket link without a bound session may send; a larger
// one closes the link with 1009 before it is kept. A bound session may send up to the WebSocket
// layer's own bound.
extern uint32_t param_rpc_max_unbound_message;

extern const char *param_data_dir;  // "../../data": root of the file database
extern const char *param_html_dir;  // "../../html": front-end files
// param_schema_file ("../../html/index/schema.js"): schema.h, since the file database owns it.
extern const char *param_calendar_file;   // "../../data/calendar/calendar.txt"
extern const char *param_reboot_script;   // "../../reboot"
extern const char *param_gateway_tunnel;  // "ws://127.0.0.1:11211": target of the gateway tunnel

extern uint32_t param_fdb_cache_size;                  // 16000000 bytes of cached documents
extern uint32_t param_http_cache_size;                 // 16000000 bytes of cached static files
extern uint32_t param_js_cache_worker;                 // 0, front end and status
extern const char *param_gateway_log_config_services;  // "core,scheduler,script,drv_*"
extern uint8_t param_force_refresh_interface;          // 1, front end only
extern uint32_t param_refresh_interface_interval;      // 1000 ms between two broadcasts
extern uint32_t param_stat_polling_interval;           // 1000 ms statistics polling period

extern const char *param_template_projects_link;  // same address as the calendar service
extern const char *param_template_projects_text;  // no default: a translation at start
extern const char *param_template_projects_icon;  // "/images/templates.svg"

extern uint8_t param_demo_mode;          // 0: demo installation
extern const char *param_demo_login;     // "demo", front end only
extern const char *param_demo_password;  // no default: no password is built in
extern uint8_t param_demo_ip_obfuscate;  // 1: in demo mode client addresses are masked

// ---- Category log switches: on only when the key is not 0 and the logger is enabled ----

extern uint8_t param_log_app;    // 1
extern uint8_t param_log_prj;    // 1, read but consulted by no category
extern uint8_t param_log_api;    // 1
extern uint8_t param_log_conn;   // 1
extern uint8_t param_log_erro;   // 1
extern uint8_t param_log_user;   // 1
extern uint8_t param_log_var;    // 1
extern uint8_t param_log_jrnl;   // 0
extern uint8_t param_log_gw;     // 0
extern uint8_t param_log_alarm;  // 0, key "log_alrm"
extern uint8_t param_log_ntf;    // 0
extern uint8_t param_log_fdb;    // 1
extern uint8_t param_log_ddos;   // 1

// ---- Reading ----

// Declares and reads every setting in order, with an empty line before each group after the
// first. The service frame calls it after its own keys; the start then locks the data directory
// and runs check_version.
void cb_service_config(cfg_file *cfg);
// Declares and reads the thirteen category switches in order; with logger_enabled 0 every
// switch is off whatever its value. The service frame calls it after the logger keys, with
// whether the logger is enabled.
void param_read_log_switches(cfg_file *cfg, int logger_enabled);

// The layout check of param_data_dir. A data directory with "projects" and no "info.json" has
// the old layout: it is renamed to "data30" beside it (announced on standard output), so the
// start goes on with an empty one. Then, unless "projects" exists, it makes "projects" (mode
// 0750) and writes "info.json" as {"version":3100}. Failures are not reported: a failed rename
// leaves the old data in place and untouched, since "projects" is still there. 1 when the old
// folder was renamed (a lock held on it went with it), else 0.
int check_version();
