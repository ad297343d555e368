// var_data: the records of the server's variable model that the modules below the model read:
// the server's block of every variable (var_data) and of every node row (node_data) kept beside
// the driver framework's table, the alarm record of every alarm variable, the per-user alarm
// counter of one alarm path, the alarm index list and the lookup maps rebuilt at every load.
// The model itself (var.h) fills them; the groups, the users' alarm objects and the projects only
// read them. Until a load has filled them the table, the node list and the maps are empty.
// Everything here is valid only until the next load.
#pragma once

#include <cstdint>

#include "json.h"
#include "text_map.h"
#include "vec.h"

struct ntf_template;

// ---- Records ----

// The alarm state of one alarm variable, owned by its var_data.
struct alarm_rec {
    uint16_t flags;       // ALARM_F_* of the alarm processing
    int16_t saved_error;  // the variable's error from before its node entered service mode
    uint64_t event_key;   // action times time of the latest alarm event, wrapping
    vec paths;            // owned texts (char *): the object paths that show this alarm
};

// The server's block of one variable, at the variable's index in drv_vars_data.
struct var_data {
    int32_t core_index;   // the variable's index at the core service; -1 for a row whose "varid"
                          // is negative or above VAR_CORE_INDEX_MAX (no changes reach it)
    int32_t node_index;   // index of its node row; outside 0..drv_nodes_count-1: no node
    char *tags;           // owned: the node's tags and the variable's own, comma-separated; or null
    const char *comment;  // in the loaded vars file, or null
    const char *notify;   // in the loaded vars file, or null
    ntf_template *ntf;    // shared notification template of notify, or null
    json_token *row;      // the variable's row in the loaded vars file
    const char *unit;     // or null
    const char *description;  // or null
    char *json_row;           // owned cached row for browsers
    int32_t json_row_len;
    uint16_t flags;
    alarm_rec *alarm;        // owned; present exactly for alarm variables
    uint64_t change_number;  // the update counter at the latest update from the core service
};

// Room of node_data::bound: the longest prefix the object layer makes ("P<u32>_N<u32>") and its
// NUL.
constexpr int VAR_NODE_BOUND_MAX = 32;

// The server's block of one node row, at the node's index in drv_nodes_data.
struct node_data {
    const char *name;  // the node's prefix of variable names, or null
    int32_t name_len;
    const char *gateway;  // or null
    const char *path;     // the node's object path, or null
    const char *tags;     // the node's comma-separated tags, or null
    int32_t project_id;
    char *json_row;  // owned cached row for browsers
    int32_t json_row_len;
    int32_t *vars;  // owned indexes of the node's variables, in index order
    int32_t vars_count;
    int32_t alarms_count;
    int32_t *alarms;  // owned indexes of the node's alarm variables, in index order
    int32_t virt_count;
    int32_t phys_count;
    const char *status_var;    // short name of the node's status variable, or null
    int32_t status_var_index;  // -1 when there is none
    uint8_t class_sound;
    // The node object the row belongs to, known by its id: the prefix ("P<project id>_N<id>",
    // "_G" for a gateway) of the node or gateway object that stood at path when the table was
    // loaded; empty when none did, or it or its project had no id. Another object at that path
    // later is not this node.
    char bound[VAR_NODE_BOUND_MAX];
};

// The alarm counter of one alarm path for one user, kept in the user's alarm_objects map under
// its path.
struct alarm_object {
    char *path;              // owned; also the key in the user's map
    uint32_t view : 1;       // the user may see the object: only such objects are counted and sent
    uint32_t changed : 1;    // to be sent in the current recount
    uint32_t sound : 1;      // an active unacknowledged alarm with a sound mode is counted
    uint32_t au_class : 3;   // highest class of the active unacknowledged alarms counted
    uint32_t aa_class : 3;   // highest class of the active acknowledged ones
    uint32_t iu_class : 3;   // highest class of the inactive unacknowledged ones
    uint32_t au_count : 20;  // each count wraps at 2^20
    uint32_t aa_count : 20;
    uint32_t iu_count : 20;
};

// ---- The alarm variables of the loaded table ----

extern int32_t *var_alarm_arr;  // indexes of the alarm variables, in index order
extern int32_t var_alarm_cnt;   // entries of var_alarm_arr
extern int32_t var_alarm_cap;   // room of var_alarm_arr; only grows

// ---- Lookup maps of the loaded table ----

// Created by the model's start, emptied before every unload and refilled at every load. For a key
// that two nodes share, the later row's node is the value.
extern text_map var_node_paths;     // node or gateway object path -> node_data
extern text_map var_node_prefixes;  // node name -> node_data
extern text_map var_alarm_paths;  // alarm path -> vec of int32_t alarm variable indexes, ascending
extern text_map var_ntf_templates;  // "notify" text -> ntf_template, one per distinct text

// ---- Lookups into the framework's blocks ----

// The block of the variable or node at that index; null outside the loaded table, and while the
// framework was not given the size of these blocks (no model configured, so nothing was loaded
// into them).
var_data *var_get_data(int32_t index);
node_data *var_get_node(int32_t index);
// The index of a node block of the loaded table; -1 for null or a block outside it.
int32_t var_node_index(const node_data *node);

// ---- The node objects of the node rows ----

// Binds the row to the node or gateway object now at its path when that object's prefix is the
// row's name (node_data::bound), else to none: another node at that path is not the one the
// build named. The load does it for every node row as it reads the row.
void var_bind_node(node_data *node);
// 1 when the object at the row's path is still the one the row was bound to (the same prefix,
// so the same node of the same project), else 0: the row was bound to none, the node was moved,
// renamed or deleted since, or another object took its path. Looks the path up (the record may
// be re-read).
int var_node_in_place(const node_data *node);
