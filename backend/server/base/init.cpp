#include "init.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "errors.h"
#include "fdb.h"
#include "file.h"
#include "ns.h"
#include "ns_http.h"
#include "param.h"
#include "service.h"
#include "sha256.h"
#include "time_.h"

char *path_services_dir = nullptr;
char *path_gateways_dir = nullptr;
char *path_users_dir = nullptr;
char *path_projects_dir = nullptr;
char *path_backups_dir = nullptr;
char *path_calendar_dir = nullptr;
char *path_export_dir = nullptr;
char *path_import_dir = nullptr;
char *path_stage_dir = nullptr;
char *path_temp_stage_dir = nullptr;

jstr server_js;

int64_t stat_time_startup = 0;
json_buffer temp_json_buffer;
lang_table *lng = nullptr;
char theme_path[256];
jstr temp_str;
text_map holds;
vec import_cln_files;
vec export_cln_files;
uint8_t reboot = 0;
uint8_t rebooted = 0;
int64_t stat_supervisor_app_count = 0;
int64_t stat_supervisor_app_runnings = 0;
int64_t stat_supervisor_app_errors = 0;
int64_t stat_supervisor_space_free = 0;
int64_t stat_supervisor_space_total = 0;
int64_t stat_supervisor_mem_usage = 0;
int64_t stat_supervisor_mem_total = 0;
double stat_supervisor_cpu_usage = 0;
double stat_supervisor_cpu_usage_avg = 0;
int32_t stat_core_vars = 0;
int64_t stat_core_changes = 0;
double stat_signals_per_second = 0;
int64_t stat_gateway_incoming_traffic = 0;
int64_t stat_gateway_outgoing_traffic = 0;
double stat_gateway_incoming_traffic_per_second = 0;
double stat_gateway_outgoing_traffic_per_second = 0;
uint32_t stat_gateway_count = 0;
uint32_t stat_gateway_duvoze = 0;

uint32_t sync_calendar_last_time = 0;
uint16_t sync_calendar_last_error = 0;

void init_env() {
    stat_time_startup = static_cast<int64_t>(time_ms());
    ns_http_param_allow_cache_time = 0;
    ns_http_param_memcache = param_http_cache_size;
    json_init_buffer(&temp_json_buffer, nullptr);
    lang_init(&lng, file_here("lang.json"), param_language);
    snprintf(theme_path, sizeof theme_path, "themes/%s/", param_theme);
    jstr_init(&temp_str, 1024);
    jstr_init(&server_js, 1024);
    text_map_init(&errors, 0);
    text_map_init(&holds, 0);
    vec_init(&import_cln_files, sizeof(char *), 0);
    vec_init(&export_cln_files, sizeof(char *), 0);
    if (param_template_projects_text == nullptr) {
        param_template_projects_text = lang(&lng, "template_projects_text");
    }
    if (param_brand_login_bottom_link_text != nullptr &&
        strcmp(param_brand_login_bottom_link_text, "Telvana Quor.Duvoze") == 0) {
        param_brand_login_bottom_link_text = lang(&lng, "login_bottom_link_text");
    }
    file_change_init();
}

void init_free_hold(editor_hold *h) {
    free(h->path);
    free(h->login);
    free(h);
}

int (*init_on_clean_busy)(const char *path) = nullptr;
void (*init_on_clean_remove)(const char *path) = nullptr;

namespace {

bool clean_busy(const char *path) {
    return init_on_clean_busy != nullptr && init_on_clean_busy(path) != 0;
}

}  // namespace

void import_export_cleaner(const char *folder, vec *list, int final) {
    for (int32_t i = 0; i < list->count; i++) {
        char *path = reinterpret_cast<char **>(list->data)[i];
        // A job may have started on the name since the pass that listed it.
        if (!clean_busy(path)) {
            if (init_on_clean_remove != nullptr)
                init_on_clean_remove(path);
            else
                file_remove(path);
        }
        free(path);
    }
    list->count = 0;
    if (final != 0 || folder == nullptr) return;
    DIR *d = opendir(folder);
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char *path = file_subpath(folder, e->d_name);
        if (path == nullptr) continue;
        if (clean_busy(path))
            free(path);
        else
            vec_add(list, &path);
    }
    closedir(d);
}

void free_env() {
    // A stop removes nothing that may be large: the job folders and archives that are left, which
    // can hold gigabytes, stay for the next start's clean-up, so that the stop ends at once.
    for (vec *list : {&import_cln_files, &export_cln_files}) {
        for (int32_t i = 0; i < list->count; i++) free(reinterpret_cast<char **>(list->data)[i]);
        list->count = 0;
    }
    lang_free(&lng);
    jstr_free(&temp_str);
    jstr_free(&server_js);
    file_change_free();
    // The clean-up passes above freed the texts.
    vec_free(&import_cln_files);
    import_cln_files = vec{};
    vec_free(&export_cln_files);
    export_cln_files = vec{};
    errors_free();
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&holds, &pos)) {
        init_free_hold(static_cast<editor_hold *>(it->value));
    }
    text_map_free(&holds);
    // The temporary folders go only when empty.
    for (const char *dir :
         {path_export_dir, path_import_dir, path_temp_stage_dir, file_here("temp")}) {
        if (dir != nullptr) rmdir(dir);
    }
    json_free_buffer(&temp_json_buffer);
}

namespace {

// Empties a job folder at a start. A job of the run that was cut may still be working in its
// folder, as the exec service outlives the server: each entry is moved into a staging area in one
// rename, so that its name is free at once whatever that job still writes, and it leaves the disk
// later, off the loop. Only what no area takes is removed at once.
void clear_job_dir(const char *dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir)) {
        while (const dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    for (const std::string &name : names) {
        const std::string path = std::string(dir) + "/" + name;
        char *moved = file_stage_into(path.c_str(), init_stage_areas());
        if (moved == nullptr) file_remove(path.c_str());
        free(moved);
    }
}

}  // namespace

void init_paths() {
    if (ns_http_param_gzip_cache_dir != nullptr) {
        file_remove_dir_content(ns_http_param_gzip_cache_dir);
    } else if (const char *cache = file_here("cache")) {
        file_remove_dir_content(cache);
    }
    path_services_dir = file_exedir("..");
    path_gateways_dir = file_subpath(param_data_dir, "gateways");
    path_users_dir = file_subpath(param_data_dir, "users");
    path_projects_dir = file_subpath(param_data_dir, "projects");
    path_backups_dir = file_subpath(param_data_dir, "backups");
    path_calendar_dir = file_subpath(param_data_dir, "calendar");
    path_export_dir = file_exedir("temp/export");
    path_import_dir = file_exedir("temp/import");
    path_stage_dir = file_subpath(param_data_dir, FDB_STAGE_NAME);
    path_temp_stage_dir = file_exedir("temp/.staging");
    for (const char *dir :
         {path_gateways_dir, path_users_dir, path_projects_dir, path_backups_dir, path_export_dir,
          path_import_dir, path_calendar_dir, path_stage_dir, path_temp_stage_dir}) {
        if (dir != nullptr) file_mkpath(dir, 0750);
    }
    // The archives hold every document of their projects: their folders are the server's alone,
    // also when an older installation made them wider.
    for (const char *dir : {path_backups_dir, path_export_dir, path_import_dir}) {
        if (dir != nullptr) chmod(dir, 0750);
    }
    // No job of this run has begun yet: what the job folders hold is left by a run that was cut
    // short (an unpacked archive would otherwise refuse the same restore as still running).
    for (const char *dir : {path_export_dir, path_import_dir}) {
        if (dir != nullptr) clear_job_dir(dir);
    }
}

const char *const *init_stage_areas() {
    static const char *areas[3];
    int n = 0;
    for (const char *a : {path_stage_dir, path_temp_stage_dir})
        if (a != nullptr) areas[n++] = a;
    areas[n] = nullptr;
    return areas;
}

void free_paths() {
    for (char **p : {&path_services_dir, &path_gateways_dir, &path_users_dir, &path_projects_dir,
                     &path_backups_dir, &path_calendar_dir, &path_export_dir, &path_import_dir,
                     &path_stage_dir, &path_temp_stage_dir}) {
        free(*p);
        *p = nullptr;
    }
}

namespace {
int data_lock = -1;
}  // namespace

int init_lock_data(const char *dir) {
    init_unlock_data();
    file_mkpath(dir, 0750);
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // flock, not a record lock: it belongs to this open description, so no other open of the
    // folder by this process (a walk, a backup) can give it back by closing.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int rc = errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
        close(fd);
        return rc;
    }
    data_lock = fd;
    return 0;
}

void init_unlock_data() {
    if (data_lock < 0) return;
    close(data_lock);
    data_lock = -1;
}

void init_demo() {
    if (!param_demo_mode || !param_demo_ip_obfuscate) return;
    std::string seed;
    if (char *id = file_read_text("/etc/machine-id")) {
        seed = id;
        free(id);
    }
    seed += '\n';
    if (param_data_dir != nullptr) seed += param_data_dir;
    uint8_t digest[32];
    sha256(digest, seed.data(), seed.size());
    uint32_t mask;
    memcpy(&mask, digest, sizeof mask);
    ns_param_ip_obfuscate = mask != 0 ? mask : 1;
}

namespace {

// Members of the config object by kind; each writes its key unescaped, as every key is ours.
void text(jstr *w, const char *key, const char *value) {
    jstr_akey_ustr(w, key, 0, value, 0);
}
void number(jstr *w, const char *key, uint64_t value) {
    jstr_akey_uint(w, key, 0, value);
}
void boolean(jstr *w, const char *key, uint8_t value) {
    jstr_akey_bool(w, key, 0, value);
}

bool is_integer(const char *s) {
    if (*s == '-') s++;
    if (*s == '\0') return false;
    for (; *s != '\0'; s++) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

}  // namespace

void get_config_js(jstr *w) {
    jstr_cat(w, "var config={", 0);
    number(w, "version_number", SERVER_VERSION_NUMBER);
    jstr_akey_astr(w, "version_date", 0, SERVER_VERSION_DATE, 0);
    text(w, "language", param_language);
    text(w, "theme", param_theme);
    text(w, "defurl", param_defurl);
    number(w, "logout_interval", param_logout_interval);
    number(w, "logout_fadetime", param_logout_fadetime);
    number(w, "inactivity_timeout", ns_param_timeout);
    number(w, "frontend_timeout", param_frontend_timeout);
    number(w, "password_min_size", param_password_min_size);
    number(w, "allow_anonymous", param_allow_anonymous != 0);
    number(w, "editor_hold_time", param_editor_hold_time);
    number(w, "force_refresh_interface", param_force_refresh_interface != 0);
    number(w, "js_cache_worker", param_js_cache_worker);
    text(w, "html_dir", param_html_dir);
    text(w, "alarm_sound_file", param_alarm_sound_file);
    text(w, "notification_sound_file", param_notification_sound_file);
    boolean(w, "brand_show_logo", param_brand_show_logo);
    text(w, "brand_icon", param_brand_icon);
    text(w, "brand_logo", param_brand_logo);
    text(w, "brand_link", param_brand_link);
    text(w, "brand_text", param_brand_text);
    text(w, "brand_editor_icon", param_brand_editor_icon);
    text(w, "brand_login_form_image", param_brand_login_form_image);
    text(w, "brand_login_back_image", param_brand_login_back_image);
    text(w, "brand_login_bottom_link_text", param_brand_login_bottom_link_text);
    text(w, "brand_login_bottom_link_href", param_brand_login_bottom_link_href);
    text(w, "brand_style", param_brand_style);
    text(w, "brand_project_back_image", param_brand_project_back_image);
    text(w, "template_projects_link", param_template_projects_link);
    text(w, "template_projects_text", param_template_projects_text);
    text(w, "template_projects_icon", param_template_projects_icon);
    boolean(w, "demo_mode", param_demo_mode);
    // The file is served to anyone: the demo account is shown only where it is meant to be.
    text(w, "demo_login", param_demo_mode ? param_demo_login : nullptr);
    text(w, "demo_password", param_demo_mode ? param_demo_password : nullptr);
    boolean(w, "ddos_enabled", param_ddos_enabled);
    number(w, "ddos_period", param_ddos_period);
    number(w, "ddos_block_time", param_ddos_block_time);
    number(w, "ddos_max_ip_active_connection", param_ddos_max_ip_active_connection);
    number(w, "ddos_max_ip_connections_per_period", param_ddos_max_ip_connections_per_period);
    number(w, "ddos_max_new_connections_per_period", param_ddos_max_new_connections_per_period);
    number(w, "ddos_max_ip_recv_per_period", param_ddos_max_ip_recv_per_period);
    number(w, "ddos_max_ip_sent_per_period", param_ddos_max_ip_sent_per_period);
    jstr_cat(w, "};\n\n", 0);
}

void get_errors_js(jstr *w) {
    jstr_cat(w, "var backend_errors=[", 0);
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&errors, &pos)) {
        const error_entry *e = static_cast<const error_entry *>(it->value);
        jstr_opn_obj(w);
        // A numeric code goes out as the number it is; any other text is quoted and escaped, so
        // a sibling's file can never break, or add code to, a script every browser runs.
        if (is_integer(e->code)) {
            jstr_akey_raw(w, "code", 0, e->code, 0);
        } else {
            jstr_akey_ustr(w, "code", 0, e->code, 0);
        }
        jstr_akey_astr(w, "name", 0, e->name, 0);
        if (e->desc != nullptr) jstr_akey_raw(w, "desc", 0, e->desc, 0);
        jstr_cls_obj(w);
    }
    jstr_cat(w, "];\n\n", 0);
}

void get_server_js(jstr *w) {
    get_config_js(w);
    get_errors_js(w);
}

void init_server_js() {
    jstr_reset(&server_js);
    get_server_js(&server_js);
    if (const char *path = file_here("server.js")) {
        file_replace(path, server_js.buf, static_cast<int64_t>(server_js.len));
    }
}

service_entry *srv_db;
service_entry *srv_exec;
service_entry *srv_builder;
service_entry *srv_supervisor;
service_entry *srv_log_viewer;
service_entry *srv_drv_gateway;
service_entry *srv_core;
service_entry *srv_trends;
service_entry *srv_script;
service_entry *srv_scheduler;

namespace {

const struct {
    const char *name;
    service_entry **handle;
} siblings[] = {
    {"db", &srv_db},
    {"exec", &srv_exec},
    {"builder", &srv_builder},
    {"supervisor", &srv_supervisor},
    {"log_viewer", &srv_log_viewer},
    {"drv_gateway", &srv_drv_gateway},
    {"core", &srv_core},
    {"trends", &srv_trends},
    {"script", &srv_script},
    {"scheduler", &srv_scheduler},
};

}  // namespace

const char *init_srv_missing(const char *path) {
    json_token *root = path != nullptr ? json_open(path) : nullptr;
    const char *missing = nullptr;
    for (const auto &s : siblings) {
        bool found = false;
        const json_token *first = json_is_array(root) ? json_first(root) : nullptr;
        for (const json_token *el = first; el != nullptr && !found; el = json_next(el)) {
            const char *name = json_str(el, "name");
            found = name != nullptr && strcmp(name, s.name) == 0;
        }
        if (!found) {
            missing = s.name;
            break;
        }
    }
    json_free(root);
    return missing;
}

void init_srv() {
    for (const auto &s : siblings) *s.handle = service_get(s.name);
}
