// var_: the server's variable model on top of the driver framework. Configures the framework at
// start, fills the records of var_data.h for every variable and node row of "vars/server.json",
// attaches an alarm record to every alarm variable, and after every load rebuilds the lookup
// maps, the index lists, the counters and the cached JSON rows that browsers receive. Owns those
// lists, rows and records; the framework owns the table and the loaded file, the core link (last
// section) owns the traffic with the core service. Everything is valid only until the next load.
// Single-threaded: the hooks run inside a load on the loop.
#pragma once

#include <cstdint>

#include "errors.h"  // var_log, the " VAR" category log, stands with the other category logs
#include "var_data.h"

// ---- Flags of var_data::flags ----

enum : uint16_t {
    VAR_F_TREND = 0x0001,     // bit 0 of column "trend"
    VAR_F_PHYSICAL = 0x0004,  // bit 0 of column "physical"
    VAR_F_STATUS = 0x0020,    // the variable is its node's status variable
    VAR_F_ROUND_MASK = 0x07C0,
};
constexpr int VAR_F_ROUND_SHIFT = 6;
// Roundings from this value on mean no rounding.
constexpr int VAR_ROUND_NONE = 24;

// ---- Flags of alarm_rec::flags ----

enum : uint16_t {
    ALARM_F_ACTION_MASK = 0x0007,  // "ac" of the latest alarm payload
    ALARM_F_INIT = 0x0010,         // the first alarm event since the load was taken in
    ALARM_F_UNACK = 0x0020,        // bit 3 of the variable's value
    ALARM_F_SD = 0x0040,           // "sd" of the latest payload: counted in no alarm object
    ALARM_F_ACTIVE = 0x0080,       // bit 2 of the variable's value
    ALARM_F_CLASS_MASK = 0x0700,   // "cl" of the latest payload: 3 alarm .. 0 notice
    ALARM_F_CHANGED = 0x0800,      // changed since the alarm routine's last pass
    ALARM_F_NEW = 0x1000,          // activated since the alarm routine's last pass
    ALARM_F_SERVICE = 0x2000,      // the node's status variable holds 5
    ALARM_F_SOUND_MASK = 0xC000,   // 0 silent, 1 sound, 2 by class (until the first event)
};
constexpr int ALARM_F_CLASS_SHIFT = 8;
constexpr int ALARM_F_SOUND_SHIFT = 14;

// ---- Index lists and counters ----
//
// Rebuilt at every successful load; a failed load leaves the lists empty (counts 0). The arrays
// are reused from load to load and their capacities only grow.

// By core index: the variable's index + 1, 0 when no variable has that core index (of two
// variables with the same core index the later one holds it).
extern int32_t *var_core_index;
extern int32_t var_core_count;     // highest core index of the loaded variables + 1
extern int32_t var_core_capacity;  // room of var_core_index
// The identity list 0..var_count-1: the default list when a caller asks for all variables.
extern int32_t *var_index_arr;
extern int32_t var_index_cap;
extern int32_t var_count;  // variables taken in at the last load
// Scratch list of the alarm routine, made with room for var_alarm_cnt entries at each load.
extern int32_t *var_temp_alarm_arr;
extern int32_t var_temp_alarm_cap;
// Updates from the core service; never reset.
extern uint64_t var_change_id;
// Alarm changes since the alarm routine's last pass.
extern int32_t alarm_changes;
// Physical, trend and alarm variables of the loaded table.
extern uint32_t stat_physical_vars_cnt;
extern uint32_t stat_trend_vars_cnt;
extern uint32_t stat_alarm_vars_cnt;
// The column names of the cached variable and node rows, as JSON arrays; fixed texts.
extern const char *var_keys;
extern const char *node_keys;
// The vars file: "<param_data_dir>/vars/server.json", set by var_init.
extern char var_file[4096];

// ---- Life cycle ----

// Creates the maps, sets var_file, configures the framework (block sizes, event names
// "var_update", "var_upload", "var_unload", the hooks below, no file watch, no client check,
// the calendar file), starts it and loads the vars file once.
void var_init();
// Frees the index lists, stops the framework (which unloads through the hooks below) and
// destroys the maps.
void var_free();
// The periodic pass: the framework's pass (subscriber report, queued changes to the
// "var_update" subscriptions), then the aggregate pass.
void var_routine();

// ---- The framework's hooks (set by var_init) ----

// Before an unload: statistics 0, the alarm variables' permanent holds released, the node lists,
// maps, counts and the scratch list emptied.
void var_cb_drv_before_unload();
// Frees what the upload of the variable made: its row, tags and alarm record.
void var_cb_drv_unload_var(int32_t index);
// Reads the variable's columns into its var_data and counts it; row is the variable's row.
void var_cb_drv_upload_var(int32_t index, json_token *row);
// Frees the node's row.
void var_cb_drv_unload_node(int32_t index);
// Reads the node's columns into its node_data, builds its row, enters it into the maps.
void var_cb_drv_upload_node(int32_t index, json_token *row);
// After a successful load: index lists, node lists, permanent holds of the alarm variables,
// groups and users' alarm objects dropped, alarm paths, variable rows, "var_update"
// subscriptions closed with 4006, project statistics.
void var_cb_drv_after_upload();

// ---- Lookups ----

// The short name of the variable: its name without its node's prefix and the separator after
// it, when it has a node with a name; else its full name. Borrowed from the table, valid until
// the next load; null outside the table.
const char *var_short_name(int32_t index);
// Rebuilds the alarm paths of every alarm variable and var_alarm_paths. The paths themselves are
// not derived yet: the map and every alarm record's path list are emptied, so that whatever
// reads them after a load sees no path of the previous table.
void var_update_alarm_paths();

// ---- The core link (var_core.cpp) ----

// The framework's batched report (drv_on_subscribe, drv_on_unsubscribe): variables that gained
// their first holder, or lost their last; the array lives only during the call.
void var_cb_drv_subscribe(const int32_t *indexes, int32_t count);
void var_cb_drv_unsubscribe(const int32_t *indexes, int32_t count);
