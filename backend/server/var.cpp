// The server's variable model: the framework's configuration, the load hooks and the periodic
// pass.
#include "var.h"

// Defines the model's index lists, counters, column-name texts and vars-file path at their empty
// starting values, and gives each life-cycle hook, framework hook and lookup a body with no
// effect. var_short_name yields null for any index, so nothing here fills or reads the table.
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
const char *var_keys = "";
const char *node_keys = "";
// The vars file path has 4,096 bytes of room and starts as an empty text.
char var_file[4096] = "";

void var_init() {}

void var_free() {}

void var_routine() {}

void var_cb_drv_before_unload() {}

void var_cb_drv_unload_var(int32_t) {}

void var_cb_drv_upload_var(int32_t, json_token *) {}

void var_cb_drv_unload_node(int32_t) {}

void var_cb_drv_upload_node(int32_t, json_token *) {}

void var_cb_drv_after_upload() {}

const char *var_short_name(int32_t) {
    return nullptr;
}

void var_update_alarm_paths() {}
