// The variable model's records: the alarm index list, the lookup maps and the lookups into the
// framework's blocks.
#include "var_data.h"

#include "drv.h"

int32_t *var_alarm_arr = nullptr;
int32_t var_alarm_cnt = 0;
int32_t var_alarm_cap = 0;

text_map var_node_paths = {};
text_map var_node_prefixes = {};
text_map var_alarm_paths = {};
text_map var_ntf_templates = {};

var_data *var_get_data(int32_t index) {
    if (index < 0 || index >= drv_vars_count || drv_vars_data == nullptr) return nullptr;
    if (drv_param_var_data_size < sizeof(var_data)) return nullptr;
    return reinterpret_cast<var_data *>(drv_vars_data + size_t(index) * drv_param_var_data_size);
}

node_data *var_get_node(int32_t index) {
    if (index < 0 || index >= drv_nodes_count || drv_nodes_data == nullptr) return nullptr;
    if (drv_param_node_data_size < sizeof(node_data)) return nullptr;
    return reinterpret_cast<node_data *>(drv_nodes_data + size_t(index) * drv_param_node_data_size);
}
