// The server's variable model: the framework's configuration, the load hooks that fill the
// records of var_data.h, the index lists, the cached rows and the periodic pass.
#include "var.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acs.h"
#include "drv.h"
#include "file.h"
#include "init.h"
#include "jrnl.h"
#include "jstr.h"
#include "mem.h"
#include "obj.h"
#include "param.h"
#include "prj.h"
#include "str.h"
#include "user.h"

int32_t *var_core_index = nullptr;
int32_t var_core_count = 0;
int32_t var_core_capacity = 0;
int32_t *var_index_arr = nullptr;
int32_t var_index_cap = 0;
int32_t var_count = 0;
int32_t *var_temp_alarm_arr = nullptr;
int32_t var_temp_alarm_cap = 0;
uint64_t var_change_id = 0;
int32_t alarm_changes = 0;
uint32_t stat_physical_vars_cnt = 0;
uint32_t stat_trend_vars_cnt = 0;
uint32_t stat_alarm_vars_cnt = 0;
uint8_t var_reloading = 0;
const char *var_keys =
    "[\"name\",\"index\",\"nodeindex\",\"trend\",\"physical\",\"round\",\"description\",\"tags\","
    "\"unit\",\"comment\",\"alarm_mimics\"]";
const char *node_keys =
    "[\"title\",\"id\",\"prefix\",\"index\",\"path\",\"gateway\",\"params\",\"tags\",\"icon\"]";
char var_file[4096] = "";

namespace {

// The default sound mode of an alarm record: by class.
constexpr int64_t kSoundByClass = 2;

// Grows an index list to at least n entries; the contents are not kept (every load refills
// them).
void grow(int32_t **arr, int32_t *cap, int32_t n) {
    if (*cap >= n) return;
    free(*arr);
    *arr = static_cast<int32_t *>(mem_alloc("var", static_cast<size_t>(n) * sizeof(int32_t)));
    *cap = n;
}

// A node's list with room for n entries, or none for 0.
int32_t *node_list(int32_t n) {
    if (n <= 0) return nullptr;
    return static_cast<int32_t *>(mem_alloc("var", static_cast<size_t>(n) * sizeof(int32_t)));
}

// A copy of the text the scratch writer holds, and its length.
char *keep_row(int32_t *len) {
    *len = static_cast<int32_t>(temp_str.len);
    char *row = static_cast<char *>(mem_alloc("var", temp_str.len + 1));
    memcpy(row, temp_str.buf, temp_str.len + 1);
    return row;
}

void free_alarm(alarm_rec *a) {
    if (a == nullptr) return;
    for (int32_t i = 0; i < a->paths.count; i++) free(reinterpret_cast<char **>(a->paths.data)[i]);
    vec_free(&a->paths);
    free(a);
}

void empty_alarm_paths() {
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&var_alarm_paths, &pos)) {
        auto *list = static_cast<vec *>(it->value);
        vec_free(list);
        free(list);
    }
    text_map_free(&var_alarm_paths);
}

void empty_templates() {
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&var_ntf_templates, &pos))
        ntf_free_template(static_cast<ntf_template *>(it->value));
    text_map_free(&var_ntf_templates);
}

// The notification template of a "notify" text, parsed once per distinct text and load.
ntf_template *template_of(const char *text) {
    if (text == nullptr) return nullptr;
    if (auto *tpl = static_cast<ntf_template *>(text_map_get(&var_ntf_templates, text))) return tpl;
    ntf_template *tpl = ntf_parse_template(text);
    if (tpl == nullptr) return nullptr;
    // The key is the text in the loaded file, which outlives the map's entries.
    if (text_map_set(&var_ntf_templates, text, tpl) != 0) {
        ntf_free_template(tpl);
        return nullptr;
    }
    return tpl;
}

// The tags of a variable: its node's and its own, comma-joined; owned, or null.
char *join_tags(const node_data *node, const char *own) {
    if (node != nullptr && node->tags != nullptr && node->tags[0] != '\0')
        return own != nullptr ? str_f("%s,%s", node->tags, own) : str_dup(node->tags);
    return own != nullptr ? str_dup(own) : nullptr;
}

// The class sound bits of the project that holds the path, when it is a loaded project.
uint8_t project_sound(const char *project_path) {
    const obj_rec *rec = obj(project_path);
    if (rec == nullptr || rec->payload == nullptr || rec->type == nullptr ||
        strcmp(rec->type, "project") != 0) {
        return 0;
    }
    return static_cast<uint8_t>(static_cast<const prj_info *>(rec->payload)->sound & 0x0F);
}

// The node's row: title, id, prefix, index, path, gateway, params, tags, icon.
void write_node_row(jstr *w, const node_data *n, int32_t index, json_token *params) {
    const obj_rec *rec = n->path != nullptr ? obj(n->path) : nullptr;
    jstr_opn_arr(w);
    if (rec != nullptr) {
        jstr_ustr(w, obj_title(rec), 0);
        jstr_int(w, rec->id);
    } else {
        jstr_raw(w, "null", 4);
        jstr_int(w, 0);
    }
    jstr_ustr(w, n->name, 0);
    jstr_int(w, index);
    jstr_ustr(w, n->path, 0);
    if (n->gateway != nullptr && n->gateway[0] != '\0')
        jstr_ustr(w, n->gateway, 0);
    else
        jstr_raw(w, "{}", 2);
    if (params != nullptr) {
        int32_t len = 0;
        const char *text = json_stringify_buf(&temp_json_buffer, params, &len);
        jstr_raw(w, text, len);
    } else {
        jstr_raw(w, "{}", 2);
    }
    // Tags are written as the builder gave them: they are a list of plain words.
    if (n->tags != nullptr && n->tags[0] != '\0')
        jstr_astr(w, n->tags, 0);
    else
        jstr_raw(w, "{}", 2);
    const char *icon = rec == nullptr                   ? nullptr
                       : rec->prototype_icon != nullptr ? rec->prototype_icon
                                                        : rec->icon;
    if (icon != nullptr) jstr_ustr(w, icon, 0);
    jstr_cls_arr(w);
}

// A text cell of a variable row: the JSON string, or {} for none.
void text_or_empty(jstr *w, const char *text) {
    if (text != nullptr)
        jstr_ustr(w, text, 0);
    else
        jstr_raw(w, "{}", 2);
}

// The variable's row: name, index, nodeindex, trend, physical, round, description, tags, unit,
// comment, alarm_mimics.
void write_var_row(jstr *w, int32_t index, const var_data *v) {
    const int round = (v->flags & VAR_F_ROUND_MASK) >> VAR_F_ROUND_SHIFT;
    jstr_opn_arr(w);
    jstr_ustr(w, var_short_name(index), 0);
    jstr_int(w, index);
    jstr_int(w, v->node_index);
    jstr_int(w, (v->flags & VAR_F_TREND) ? 1 : 0);
    jstr_int(w, (v->flags & VAR_F_PHYSICAL) ? 1 : 0);
    if (round < VAR_ROUND_NONE)
        jstr_int(w, round);
    else
        jstr_raw(w, "{}", 2);
    text_or_empty(w, v->description);
    text_or_empty(w, v->tags);
    text_or_empty(w, v->unit);
    text_or_empty(w, v->comment);
    if (v->alarm != nullptr) {
        jstr_opn_arr(w);
        const node_data *n = var_get_node(v->node_index);
        const obj_rec *rec = n != nullptr && n->path != nullptr ? obj(n->path) : nullptr;
        if (rec != nullptr && rec->interface != nullptr) jstr_ustr(w, n->path, 0);
        const vec &paths = v->alarm->paths;
        for (int32_t i = 0; i < paths.count; i++) {
            const char *path = reinterpret_cast<char *const *>(paths.data)[i];
            if (strcmp(file_ext(path), "screen") == 0) jstr_ustr(w, path, 0);
        }
        jstr_cls_arr(w);
    } else {
        jstr_raw(w, "{}", 2);
    }
    jstr_cls_arr(w);
}

}  // namespace

// ---- Life cycle ----

void var_init() {
    text_map_init(&var_node_paths, 0);
    text_map_init(&var_node_prefixes, 0);
    text_map_init(&var_alarm_paths, TEXT_MAP_OWN_KEYS);
    text_map_init(&var_ntf_templates, 0);
    snprintf(var_file, sizeof(var_file), "%s/%s", param_data_dir, "vars/server.json");
    drv_param_var_data_size = sizeof(var_data);
    drv_param_node_data_size = sizeof(node_data);
    drv_default_update_event = "var_update";
    drv_default_upload_event = "var_upload";
    drv_default_unload_event = "var_unload";
    drv_on_before_unload = var_cb_drv_before_unload;
    drv_on_unload_var = var_cb_drv_unload_var;
    drv_on_upload_var = var_cb_drv_upload_var;
    drv_on_unload_node = var_cb_drv_unload_node;
    drv_on_upload_node = var_cb_drv_upload_node;
    drv_on_after_upload = var_cb_drv_after_upload;
    drv_on_load_failed = var_cb_drv_load_failed;
    drv_on_subscribe = var_cb_drv_subscribe;
    drv_on_unsubscribe = var_cb_drv_unsubscribe;
    drv_ex_set_param_vars_file(var_file);
    var_reloading = 0;
    drv_default_param_check_client = 0;
    drv_default_param_check_file = 0;
    drv_param_calendar_file = param_calendar_file;
    drv_ex_start(nullptr);
    drv_load_vars();
}

void var_free() {
    // The stop unloads through the hooks, and the before-unload hook still walks the alarm list:
    // the lists are freed after it.
    drv_ex_stop();
    free(var_core_index);
    var_core_index = nullptr;
    var_core_capacity = 0;
    free(var_index_arr);
    var_index_arr = nullptr;
    var_index_cap = 0;
    free(var_alarm_arr);
    var_alarm_arr = nullptr;
    var_alarm_cap = 0;
    text_map_free(&var_node_paths);
    text_map_free(&var_node_prefixes);
    empty_alarm_paths();
    empty_templates();
}

void var_routine() {
    drv_ex_routine();
    var_aggregate_routine();
}

// ---- The framework's hooks ----

void var_cb_drv_before_unload() {
    var_log(0, "unload %u vars", static_cast<unsigned>(var_count));
    var_reloading = 1;
    stat_physical_vars_cnt = 0;
    stat_trend_vars_cnt = 0;
    stat_alarm_vars_cnt = 0;
    for (int32_t a = 0; a < var_alarm_cnt; a++) drv_unsubscribe_var(var_alarm_arr[a]);
    for (int32_t i = 0; i < drv_nodes_count; i++) {
        node_data *n = var_get_node(i);
        if (n == nullptr) continue;
        free(n->vars);
        n->vars = nullptr;
        free(n->alarms);
        n->alarms = nullptr;
        n->vars_count = 0;
        n->alarms_count = 0;
    }
    var_core_count = 0;
    var_count = 0;
    text_map_free(&var_node_paths);
    text_map_free(&var_node_prefixes);
    empty_alarm_paths();
    empty_templates();
    var_alarm_cnt = 0;
    free(var_temp_alarm_arr);
    var_temp_alarm_arr = nullptr;
    var_temp_alarm_cap = 0;
    var_aggregate_release();
}

void var_cb_drv_unload_var(int32_t index) {
    var_data *v = var_get_data(index);
    if (v == nullptr) return;
    free(v->json_row);
    v->json_row = nullptr;
    v->json_row_len = 0;
    free(v->tags);
    v->tags = nullptr;
    free_alarm(v->alarm);
    v->alarm = nullptr;
}

void var_cb_drv_unload_node(int32_t index) {
    node_data *n = var_get_node(index);
    if (n == nullptr) return;
    free(n->json_row);
    n->json_row = nullptr;
    n->json_row_len = 0;
}

void var_cb_drv_upload_node(int32_t index, json_token *row) {
    node_data *n = var_get_node(index);
    if (n == nullptr) return;
    // The column reader learns the positions from the first row: every row reads the same
    // columns in this order.
    n->name = drv_get_param_str(row, "name", nullptr);
    n->path = drv_get_param_str(row, "path", nullptr);
    n->tags = drv_get_param_str(row, "tags", nullptr);
    n->gateway = drv_get_param_str(row, "gateway", nullptr);
    n->status_var = drv_get_param_str(row, "status_var", nullptr);
    json_token *params = drv_get_param_json(row, "params");
    n->name_len = n->name != nullptr ? static_cast<int32_t>(strlen(n->name)) : 0;
    n->status_var_index = -1;
    // prj_path's buffer is overwritten by the next path lookup, which reading a record may make.
    char project[4096] = "";
    if (const char *p = prj_path(n->path)) snprintf(project, sizeof(project), "%s", p);
    n->project_id = project[0] != '\0' ? static_cast<int32_t>(prj_id(project)) : 0;
    n->class_sound = project[0] != '\0' ? project_sound(project) : 0;
    // The node the build named at that path, known by its id from now on: one made there later,
    // after this one moved away or went, is another node and decides nothing for these variables.
    var_bind_node(n);
    if (n->bound[0] == '\0')
        var_log(0,
                "node %s at %s: no such node there, its variables only for administrators "
                "until the next build",
                n->name != nullptr ? n->name : "(no name)",
                n->path != nullptr ? n->path : "(none)");
    jstr_reset(&temp_str);
    write_node_row(&temp_str, n, index, params);
    n->json_row = keep_row(&n->json_row_len);
    // The keys point into the loaded file, which lives until the next load empties the maps.
    if (n->path != nullptr) text_map_set(&var_node_paths, n->path, n);
    if (n->name != nullptr) text_map_set(&var_node_prefixes, n->name, n);
}

void var_cb_drv_upload_var(int32_t index, json_token *row) {
    var_data *v = var_get_data(index);
    if (v == nullptr) return;
    const int64_t node_index = drv_get_param_int(row, "nodeid", 0);
    v->description = drv_get_param_str(row, "description", nullptr);
    const int64_t core_index = drv_get_param_int(row, "varid", 0);
    const int64_t trend = drv_get_param_int(row, "trend", 0);
    const int64_t physical = drv_get_param_int(row, "physical", 0);
    const int64_t round = drv_get_param_int(row, "round", VAR_ROUND_NONE);
    const int64_t alarm = drv_get_param_int(row, "alarm", 0);
    v->unit = drv_get_param_str(row, "unit", nullptr);
    v->comment = drv_get_param_str(row, "comment", nullptr);
    v->notify = drv_get_param_str(row, "notify", nullptr);
    const char *own_tags = drv_get_param_str(row, "tags", nullptr);
    const int64_t sound = drv_get_param_int(row, "sound", kSoundByClass);
    const json_token *driver = drv_get_param_json(row, "driver");

    v->row = row;
    v->node_index =
        node_index >= INT32_MIN && node_index <= INT32_MAX ? static_cast<int32_t>(node_index) : -1;
    // A core index that cannot index the core list (negative, or past its bound) leaves the
    // variable without one: it receives no changes from the core service.
    v->core_index =
        core_index >= 0 && core_index <= VAR_CORE_INDEX_MAX ? static_cast<int32_t>(core_index) : -1;
    if (core_index > VAR_CORE_INDEX_MAX)
        var_log(0, "var %s: varid %lld above %d, no core index", drv_vars[index].name,
                static_cast<long long>(core_index), VAR_CORE_INDEX_MAX);
    v->flags =
        static_cast<uint16_t>((trend & 1 ? VAR_F_TREND : 0) | (physical & 1 ? VAR_F_PHYSICAL : 0) |
                              ((round & 31) << VAR_F_ROUND_SHIFT));
    v->ntf = template_of(v->notify);
    const bool is_alarm = alarm != 0 && json_int(driver, "type") != 1;

    if (v->flags & VAR_F_PHYSICAL) stat_physical_vars_cnt++;
    if (v->flags & VAR_F_TREND) stat_trend_vars_cnt++;
    if (is_alarm) {
        stat_alarm_vars_cnt++;
        var_alarm_cnt++;
    }
    node_data *n = var_get_node(v->node_index);
    if (n != nullptr) {
        n->vars_count++;
        if (is_alarm) n->alarms_count++;
        if (v->flags & VAR_F_PHYSICAL)
            n->phys_count++;
        else
            n->virt_count++;
        if (n->status_var != nullptr && strcmp(n->status_var, var_short_name(index)) == 0) {
            n->status_var_index = index;
            v->flags |= VAR_F_STATUS;
        }
    }
    v->tags = join_tags(n, own_tags);
    if (v->core_index >= var_core_count) var_core_count = v->core_index + 1;
    var_count++;
    if (is_alarm) {
        v->alarm = static_cast<alarm_rec *>(mem_calloc("var", 1, sizeof(alarm_rec)));
        vec_init(&v->alarm->paths, sizeof(char *), 0);
        v->alarm->flags = static_cast<uint16_t>((sound & 3) << ALARM_F_SOUND_SHIFT);
    }
}

void var_cb_drv_load_failed(const char *path, const char *reason) {
    var_log(0, "error: vars file %s not loaded: %s; no variables until the next load",
            path != nullptr ? path : "(none)", reason != nullptr ? reason : "unknown");
}

void var_cb_drv_after_upload() {
    grow(&var_core_index, &var_core_capacity, var_core_count);
    grow(&var_index_arr, &var_index_cap, var_count);
    if (var_core_count > 0)
        memset(var_core_index, 0, static_cast<size_t>(var_core_count) * sizeof(int32_t));
    for (int32_t i = 0; i < drv_nodes_count; i++) {
        node_data *n = var_get_node(i);
        if (n == nullptr) continue;
        n->vars = node_list(n->vars_count);
        n->alarms = node_list(n->alarms_count);
        n->vars_count = 0;
        n->alarms_count = 0;
    }
    grow(&var_alarm_arr, &var_alarm_cap, var_alarm_cnt);
    var_alarm_cnt = 0;
    for (int32_t i = 0; i < drv_vars_count; i++) {
        const var_data *v = var_get_data(i);
        if (v == nullptr) continue;
        if (v->core_index >= 0) var_core_index[v->core_index] = i + 1;
        if (v->alarm != nullptr) {
            drv_subscribe_var(i);
            var_alarm_arr[var_alarm_cnt++] = i;
        }
        var_index_arr[i] = i;
        node_data *n = var_get_node(v->node_index);
        if (n == nullptr) continue;
        n->vars[n->vars_count++] = i;
        if (v->alarm != nullptr) n->alarms[n->alarms_count++] = i;
    }
    var_temp_alarm_cap = var_alarm_cnt;
    var_temp_alarm_arr = node_list(var_temp_alarm_cap);
    acs_drop_decisions();
    var_reloading = 0;
    var_update_alarm_paths();
    for (int32_t i = 0; i < drv_vars_count; i++) {
        var_data *v = var_get_data(i);
        if (v == nullptr) continue;
        jstr_reset(&temp_str);
        write_var_row(&temp_str, i, v);
        v->json_row = keep_row(&v->json_row_len);
    }
    drv_close_subscriptions(DRV_ERROR_UPDATE_SUBSCRIPTION);
    prj_update_stat();
    var_log(0, "upload %u vars", static_cast<unsigned>(var_count));
}

// ---- Lookups ----

const char *var_short_name(int32_t index) {
    if (index < 0 || index >= drv_vars_count) return nullptr;
    const char *name = drv_vars[index].name;
    const var_data *v = var_get_data(index);
    const node_data *n = v != nullptr ? var_get_node(v->node_index) : nullptr;
    if (name == nullptr || n == nullptr || n->name_len == 0) return name;
    // A name too short to hold the node's prefix and a separator is taken whole rather than cut
    // past its end.
    const size_t cut = static_cast<size_t>(n->name_len) + 1;
    return strnlen(name, cut) == cut ? name + cut : name;
}
