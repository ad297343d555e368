// The variable model: the alarm index list and the lookups into the framework's blocks.
#include "var.h"

#include "drv.h"

int32_t *var_alarm_arr = nullptr;
int32_t var_alarm_cnt = 0;
int32_t var_alarm_cap = 0;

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
