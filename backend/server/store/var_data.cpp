// The variable model's records: the alarm index list, the lookup maps and the lookups into the
// framework's blocks.
#include "var_data.h"

#include <cstdio>
#include <cstring>

#include "drv.h"
#include "obj.h"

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

int32_t var_node_index(const node_data *node) {
    if (node == nullptr || drv_nodes_data == nullptr ||
        drv_param_node_data_size < sizeof(node_data))
        return -1;
    const auto *at = reinterpret_cast<const uint8_t *>(node);
    if (at < drv_nodes_data) return -1;
    const size_t offset = size_t(at - drv_nodes_data);
    if (offset % drv_param_node_data_size != 0) return -1;
    const size_t index = offset / drv_param_node_data_size;
    return index < size_t(drv_nodes_count) ? int32_t(index) : -1;
}

namespace {

// The prefix of the node or gateway object at the path, or null. Only a node with an id in a
// project with one is known by it: without them the prefix is the same for every such node.
const char *node_prefix(const char *path) {
    const obj_rec *rec = path != nullptr ? obj(path) : nullptr;
    if (rec == nullptr || rec->prefix == nullptr || rec->id == 0) return nullptr;
    const obj_rec *project = obj_project(path);
    return project != nullptr && project->id != 0 ? rec->prefix : nullptr;
}

}  // namespace

void var_bind_node(node_data *node) {
    if (node == nullptr) return;
    node->bound[0] = '\0';
    const char *prefix = node_prefix(node->path);
    // The row names its node by its prefix: another node standing at the path (one made there
    // after the named one was renamed or deleted) is not it, and takes none of its variables.
    if (prefix == nullptr || node->name == nullptr || strcmp(prefix, node->name) != 0) return;
    // A prefix too long for the room (none the object layer makes) binds to nothing: a cut one
    // could name another node.
    const int n = snprintf(node->bound, sizeof node->bound, "%s", prefix);
    if (n < 0 || size_t(n) >= sizeof node->bound) node->bound[0] = '\0';
}

int var_node_in_place(const node_data *node) {
    if (node == nullptr || node->bound[0] == '\0') return 0;
    const char *prefix = node_prefix(node->path);
    return prefix != nullptr && strcmp(prefix, node->bound) == 0;
}
