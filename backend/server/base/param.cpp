/*
 * Holds every server setting as a global whose initializer is its default, plus a table that maps
 * each configuration key to its global, kind and default. cb_service_config walks that table in
 * order, reads each key through the cfg_ helpers and writes the result back into the global,
 * emitting an empty line for each group marker. It then runs the data-directory layout check.
 * param_read_log_switches does the same for a separate table of category switches, gating each one
 * on the logger flag. check_version moves an old-layout data directory aside and seeds a fresh
 * one.
 */
#include "param.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfg.h"
#include "file.h"
#include "logger.h"
#include "ns.h"
#include "ns_rpc.h"

// The initial value of each global is its default: the declaration table below reads it from
// there at start-up, so a default is written once.

const char *param_language = "ru";
const char *param_theme = "dark";
const char *param_alarm_sound_file = "/html/sound/alarm1-6-6.mp3";
const char *param_notification_sound_file = "/html/sound/notification1.mp3";

uint32_t param_port_http = 80;
uint32_t param_port_https = 443;
uint8_t param_redirect_to_https = 1;
const char *param_defurl = "#interface/projects";
uint32_t param_password_min_size = 8;
uint8_t param_allow_anonymous = 0;
const char *param_default_admin_login = "admin";
// A null initializer is copied into the table as def_text, so reading passes a null default for
// this key; the same holds for the other null texts here.
const char *param_default_admin_password = nullptr;
uint32_t param_user_text_max_size = 1024;
uint32_t param_user_doc_max_size = 65536;

uint8_t param_calendar_public_access = 0;
uint8_t param_sync_calendar_enabled = 1;
const char *param_sync_calendar_url = "https://calendar.quorduvoze.com";
const char *param_sync_calendar_apikey = nullptr;

uint8_t param_brand_show_logo = 1;
// The %theme% marker is stored as written; nothing in this file replaces it.
const char *param_brand_logo = "/html/%theme%/quor_duvoze_logo.png";
const char *param_brand_link = "https://quorduvoze.com";
const char *param_brand_text = "%made_with_quor_duvoze%";
const char *param_brand_icon = "/html/%theme%/quor_duvoze_icon.png";
const char *param_brand_editor_icon = "/html/%theme%/quor_duvoze_editor_icon.png";
const char *param_brand_style = "/html/%theme%/quor_duvoze_style.css";
const char *param_brand_login_form_image = "/html/%theme%/quor_duvoze_login_form.png";
const char *param_brand_login_back_image = "/html/%theme%/quor_duvoze_login_back.png";
const char *param_brand_login_bottom_link_text = "Telvana Quor.Duvoze";
const char *param_brand_login_bottom_link_href = "https://quorduvoze.com";
const char *param_brand_project_back_image = "/html/%theme%/quor_duvoze_project_back.png";

uint8_t param_ddos_enabled = 1;
uint32_t param_ddos_block_time = 3600;
uint32_t param_ddos_period = 10;
uint32_t param_ddos_max_ip_active_connection = 100;
uint32_t param_ddos_max_ip_connections_per_period = 100;
uint32_t param_ddos_max_new_connections_per_period = 100;
// The two byte limits are uint64_t, so they go through U64 entries and an int64_t default.
uint64_t param_ddos_max_ip_recv_per_period = 100000;
uint64_t param_ddos_max_ip_sent_per_period = 10000000;

uint32_t param_logout_interval = 600;
uint32_t param_logout_fadetime = 10;
uint32_t param_offline_interval = 30;
uint32_t param_frontend_timeout = 60;
uint32_t param_editor_hold_time = 10;
uint32_t param_hold_wait_timeout = 5000;
// 67108864 is 64 × 1024 × 1024.
uint64_t param_upload_max_size = 67108864;
uint32_t param_import_max_entries = 10000;
uint32_t param_exec_job_timeout = 3600;
uint32_t param_backups_per_project = 10;

uint32_t param_rpc_max_unbound_message = 65536;

const char *param_data_dir = "../../data";
const char *param_html_dir = "../../html";
const char *param_calendar_file = "../../data/calendar/calendar.txt";
const char *param_reboot_script = "../../reboot";
const char *param_gateway_tunnel = "ws://127.0.0.1:11211";

// 16000000 is decimal, a little under 16 MiB (16777216).
uint32_t param_fdb_cache_size = 16000000;
uint32_t param_http_cache_size = 16000000;
uint32_t param_js_cache_worker = 0;
const char *param_gateway_log_config_services = "core,scheduler,script,drv_*";
uint8_t param_force_refresh_interface = 1;
uint32_t param_refresh_interface_interval = 1000;
uint32_t param_stat_polling_interval = 1000;

const char *param_template_projects_link = "https://calendar.quorduvoze.com";
const char *param_template_projects_text = nullptr;
const char *param_template_projects_icon = "/images/templates.svg";

uint8_t param_demo_mode = 0;
const char *param_demo_login = "demo";
const char *param_demo_password = nullptr;
uint8_t param_demo_ip_obfuscate = 1;

uint8_t param_log_app = 1;
uint8_t param_log_prj = 1;
uint8_t param_log_api = 1;
uint8_t param_log_conn = 1;
uint8_t param_log_erro = 1;
uint8_t param_log_user = 1;
uint8_t param_log_var = 1;
// These initial values become the defaults in kLogSwitches; the final value also depends on the
// logger flag at read time.
uint8_t param_log_jrnl = 0;
uint8_t param_log_gw = 0;
uint8_t param_log_alarm = 0;
uint8_t param_log_ntf = 0;
uint8_t param_log_fdb = 1;
uint8_t param_log_ddos = 1;

namespace {

// Chooses how an entry is read: K_TEXT with cfg_str, K_PATH with cfg_path, K_BOOL, K_U32 and K_U64
// with cfg_int cast to the target's width; K_GROUP only emits an empty line.
enum kind : uint8_t { K_GROUP, K_TEXT, K_PATH, K_BOOL, K_U32, K_U64 };

// One table entry: target is cast according to k, def_text is the default for texts and paths, and
// def_int is the default for the numeric kinds; a group entry has every field null or zero.
struct setting {
    const char *key;
    kind k;
    void *target;
    const char *def_text;
    int64_t def_int;
};

// Each macro stringizes the name as the key and pastes it onto param_, so the key always equals
// the global's suffix; the global's current value is taken as the default when the table is built.
#define TEXT(name) \
    { #name, K_TEXT, &param_##name, param_##name, 0 }
#define PATH(name) \
    { #name, K_PATH, &param_##name, param_##name, 0 }
#define BOOL(name) \
    { #name, K_BOOL, &param_##name, nullptr, param_##name }
#define U32(name) \
    { #name, K_U32, &param_##name, nullptr, param_##name }
// def_int is int64_t, so a uint64_t default is cast; the defaults in this file all fit.
#define U64(name) \
    { #name, K_U64, &param_##name, nullptr, static_cast < int64_t>(param_##name) }
#define GROUP \
    { nullptr, K_GROUP, nullptr, nullptr, 0 }

// Dynamic initialisation, after the constant-initialised globals above, so each default is the
// global's initial value. The TLS defaults allow TLS 1.2 and 1.3 only, with the network layer's
// own cipher list; an administrator can still widen them.
const setting kSettings[] = {
    TEXT(language),
    TEXT(theme),
    TEXT(alarm_sound_file),
    TEXT(notification_sound_file),
    GROUP,
    U32(port_http),
    U32(port_https),
    BOOL(redirect_to_https),
    {"allowed_ip", K_TEXT, &ns_param_allowed_ip, "*", 0},
    TEXT(defurl),
    U32(password_min_size),
    BOOL(allow_anonymous),
    TEXT(default_admin_login),
    TEXT(default_admin_password),
    U32(user_text_max_size),
    U32(user_doc_max_size),
    GROUP,
    BOOL(calendar_public_access),
    BOOL(sync_calendar_enabled),
    TEXT(sync_calendar_url),
    TEXT(sync_calendar_apikey),
    GROUP,
    BOOL(brand_show_logo),
    TEXT(brand_logo),
    TEXT(brand_link),
    TEXT(brand_text),
    TEXT(brand_icon),
    TEXT(brand_editor_icon),
    TEXT(brand_style),
    TEXT(brand_login_form_image),
    TEXT(brand_login_back_image),
    TEXT(brand_login_bottom_link_text),
    TEXT(brand_login_bottom_link_href),
    TEXT(brand_project_back_image),
    GROUP,
    BOOL(ddos_enabled),
    U32(ddos_block_time),
    U32(ddos_period),
    U32(ddos_max_ip_active_connection),
    U32(ddos_max_ip_connections_per_period),
    U32(ddos_max_new_connections_per_period),
    U64(ddos_max_ip_recv_per_period),
    U64(ddos_max_ip_sent_per_period),
    GROUP,
    U32(logout_interval),
    U32(logout_fadetime),
    U32(offline_interval),
    U32(frontend_timeout),
    U32(editor_hold_time),
    U32(hold_wait_timeout),
    U64(upload_max_size),
    U32(import_max_entries),
    U32(exec_job_timeout),
    U32(backups_per_project),
    GROUP,
    {"ssl_key_file", K_PATH, &ns_param_ssl_key_file, "../../ssl/key.pem", 0},
    {"ssl_cert_file", K_PATH, &ns_param_ssl_cert_file, "../../ssl/cert.pem", 0},
    {"ssl_chain_file", K_PATH, &ns_param_ssl_chain_file, "../../ssl/chain.pem", 0},
    {"ssl_ciphers", K_TEXT, &ns_param_ssl_ciphers, ns_param_ssl_ciphers, 0},
    {"ssl_protocols", K_TEXT, &ns_param_ssl_protocols, "TLSv1.2,TLSv1.3", 0},
    GROUP,
    {"max_unsent_total", K_U64, &ns_param_max_unsent_total, nullptr,
     static_cast<int64_t>(ns_param_max_unsent_total)},
    {"max_unsent_read", K_U32, &ns_param_max_unsent_read, nullptr, ns_param_max_unsent_read},
    {"rpc_max_batch", K_U32, &ns_rpc_param_max_batch, nullptr, ns_rpc_param_max_batch},
    {"rpc_max_tokens", K_U32, &ns_rpc_param_max_tokens, nullptr, ns_rpc_param_max_tokens},
    U32(rpc_max_unbound_message),
    GROUP,
    PATH(data_dir),
    PATH(html_dir),
    PATH(schema_file),
    PATH(calendar_file),
    PATH(reboot_script),
    PATH(gateway_tunnel),
    GROUP,
    U32(fdb_cache_size),
    U32(schema_timeout),
    U64(schema_heap_limit),
    U32(http_cache_size),
    U32(js_cache_worker),
    TEXT(gateway_log_config_services),
    BOOL(force_refresh_interface),
    U32(refresh_interface_interval),
    U32(stat_polling_interval),
    GROUP,
    TEXT(template_projects_link),
    TEXT(template_projects_text),
    TEXT(template_projects_icon),
    GROUP,
    BOOL(demo_mode),
    TEXT(demo_login),
    TEXT(demo_password),
    BOOL(demo_ip_obfuscate),
};

// Kept apart from kSettings because every target is uint8_t and the result also depends on the
// logger flag; def holds the global's initial value.
struct log_switch {
    const char *key;
    uint8_t *target;
    uint8_t def;
};

// Takes the key separately because it need not match the global's name: log_alarm is read from
// "log_alrm".
#define SWITCH(key, name) \
    { key, &param_##name, param_##name }

const log_switch kLogSwitches[] = {
    SWITCH("log_app", log_app),    SWITCH("log_prj", log_prj),   SWITCH("log_api", log_api),
    SWITCH("log_conn", log_conn),  SWITCH("log_erro", log_erro), SWITCH("log_user", log_user),
    SWITCH("log_var", log_var),    SWITCH("log_jrnl", log_jrnl), SWITCH("log_gw", log_gw),
    SWITCH("log_alrm", log_alarm), SWITCH("log_ntf", log_ntf),   SWITCH("log_fdb", log_fdb),
    SWITCH("log_ddos", log_ddos),
};

}  // namespace

// Walks kSettings in array order, which is the order keys are declared in the configuration
// object. Moving an entry moves its key in the written file, and moving a GROUP entry moves the
// empty line. An absent key yields the entry's default, and every result overwrites the global.
void cb_service_config(cfg_file *cfg) {
    for (const setting &s : kSettings) {
        switch (s.k) {
            case K_GROUP:
                cfg_line(cfg, "");
                break;
            case K_TEXT:
                *static_cast<const char **>(s.target) = cfg_str(cfg, s.key, s.def_text);
                break;
            case K_PATH:
                *static_cast<const char **>(s.target) = cfg_path(cfg, s.key, s.def_text);
                break;
            case K_BOOL:
                *static_cast<uint8_t *>(s.target) = cfg_int(cfg, s.key, s.def_int) != 0;
                break;
            case K_U32:
                *static_cast<uint32_t *>(s.target) =
                    static_cast<uint32_t>(cfg_int(cfg, s.key, s.def_int));
                break;
            case K_U64:
                *static_cast<uint64_t *>(s.target) =
                    static_cast<uint64_t>(cfg_int(cfg, s.key, s.def_int));
                break;
        }
    }
    // Runs after every setting is read, so param_data_dir already holds its configured, resolved
    // value; the return value is dropped here.
    check_version();
}

// A switch ends as 1 only when both the logger flag and the key's value are nonzero: with
// logger_enabled 0 and log_app set to 1, the switch is 0.
void param_read_log_switches(cfg_file *cfg, int logger_enabled) {
    for (const log_switch &s : kLogSwitches) {
        // Read first: every key is declared, so the rewrite keeps it, whatever the logger says.
        const bool on = cfg_int(cfg, s.key, s.def) != 0;
        *s.target = logger_enabled && on;
    }
}

// Works only on paths built from param_data_dir, so it must run after the settings are read.
int check_version() {
    // An unset or empty data directory is left alone and reported as not moved.
    if (param_data_dir == nullptr || param_data_dir[0] == '\0') return 0;
    char *projects = file_subpath(param_data_dir, "projects");
    char *info = file_subpath(param_data_dir, "info.json");
    // If either subpath could not be built, both are released (free accepts null) and nothing on
    // disk changes.
    if (projects == nullptr || info == nullptr) {
        free(projects);
        free(info);
        return 0;
    }
    int moved_away = 0;
    // "projects" without "info.json" marks the old layout; a directory with both, or with neither,
    // is not moved.
    if (file_direxists(projects) && !file_exists(info)) {
        char *parent = file_parent_copy(param_data_dir);
        // The new name is a sibling of the data directory; with no parent path, no move is tried.
        char *moved = parent != nullptr ? file_subpath(parent, "data30") : nullptr;
        if (moved != nullptr) {
            const std::string line =
                std::string("\n\n") + param_data_dir + "  -> " + moved + "\n\n";
            logger_console(line.data(), line.size());
            // One rename: the old data stays whole, either here or there. A rename that fails
            // (a "data30" that is not empty, another file system) leaves "projects" in place, so
            // the steps below leave the old layout alone rather than mixing into it.
            moved_away = file_move(param_data_dir, moved) == 0 ? 1 : 0;
        }
        free(moved);
        free(parent);
    }
    // Also reached after a successful move, when "projects" is gone from the old path, so a fresh
    // one is made there; when file_mkpath returns nonzero, no "info.json" is written.
    if (!file_direxists(projects) && file_mkpath(projects, 0750) == 0) {
        static const char text[] = "{\"version\":3100}";
        // sizeof text - 1 leaves out the terminating null byte, so the file holds only the JSON
        // text.
        file_replace(info, text, sizeof text - 1);
    }
    free(projects);
    free(info);
    // 1 only when the rename itself returned 0.
    return moved_away;
}
