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

struct obj_rec;
struct ns_rpc_subscription;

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
// Largest core index a variable may have. The list is sized by the largest index loaded, so a
// "varid" above this (it would make the list gigabytes long) is refused like a negative one: the
// variable gets no core index, and the load logs it.
constexpr int32_t VAR_CORE_INDEX_MAX = 16777215;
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
// 1 from the unload of a table until the after-upload step of the next successful load has
// dropped the groups' variable sets: until then the sets still describe the table being replaced,
// and no decision may be taken on them. A failed load leaves it set over the empty table.
extern uint8_t var_reloading;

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
// Reads the node's columns into its node_data, binds it to its node object (var_bind_node; a row
// left unbound is logged with its name and path), builds its row, enters it into the maps.
void var_cb_drv_upload_node(int32_t index, json_token *row);
// After a successful load: index lists, node lists, permanent holds of the alarm variables,
// decisions on the old table dropped (acs_drop_decisions), alarm paths, variable rows, "var_update"
// subscriptions closed with 4006, project statistics.
void var_cb_drv_after_upload();
// A load that left the table empty: one " VAR" line with the file's path and the reason.
void var_cb_drv_load_failed(const char *path, const char *reason);

// ---- Aggregates (var_aggregate.cpp) ----
//
// An "aggregate" subscription asks for one number over the variables its tag filter selects:
// their sum, average, least or greatest value, how many passed the value filter, or how many of
// those carry an error; each value may first be filtered and transformed by an expression in x.
// The number is sent when the subscription's period or cron schedule is due and some of the
// variables changed since the last send. The record hangs on the subscription's user slot: made
// by the subscribe handler, freed by its unsubscribe handler. Its variable list is selected at
// its first due pass after each load, and the list's variables are held for the core service.

struct cron_expr;
struct expr_node;
struct expr_var_cell;

// The functions of the option "function" (var_aggr::func), by their results.
enum : uint8_t {
    VAR_AGGR_OTHER = 0,  // a name none of the below: the result is 0
    VAR_AGGR_SUMM,
    VAR_AGGR_AVG,  // the sum over the number of listed variables, also those filtered out
    VAR_AGGR_MIN,
    VAR_AGGR_MAX,
    VAR_AGGR_COUNT,   // the variables whose value passed the value filter
    VAR_AGGR_ERRORS,  // those of them that carry an error
};
// Bits of var_aggr::flags.
enum : uint8_t {
    // "unrel": what a variable with an error does to every function but "count": 0 makes the
    // result the error DRV_ERROR_UNRELIABLE_VAR, 1 counts its value as 0, 2 and 3 count it as is.
    VAR_AGGR_F_UNREL_MASK = 0x03,
};

// A compiled value filter or value expression: its tree, its cells, and the value of its cell
// "x" (null when the text names no x); all owned by the record.
struct var_aggr_code {
    expr_node *node;
    expr_var_cell *cells;
    double *x;
};

// The state of one "aggregate" subscription; everything owned.
struct var_aggr {
    char *tag_filter;  // over tag names; null: every variable
    char *val_filter;  // in x; a value it gives 0 for is not aggregated; or null
    char *val_expr;    // in x; its result replaces the value; or null
    char *prefix;      // with a tag filter, only names that begin with it; or null
    cron_expr *cron;   // the schedule; null: the period decides
    char *target;      // a variable left out of the aggregate, or null
    char *function;    // the option as given, "summ" by default
    int32_t *vars;     // the selected indexes of the table of load sn; null until selected
    int32_t count;
    int64_t period;        // ms, when there is no schedule
    int32_t target_index;  // the target's index in the table of load sn, -1 for none
    uint64_t due_state;    // the time gate's state
    uint64_t change_mark;  // the highest change number of the list that a due pass took in
    uint32_t sn;           // the load (drv_sn) the list was selected in
    uint8_t flags;         // VAR_AGGR_F_*
    uint8_t func;          // VAR_AGGR_*
    var_aggr_code filter;  // the compiled val_filter, or all null
    var_aggr_code expr;    // the compiled val_expr, or all null
};

// A new record from a subscription's options: "tag_filter", "val_filter", "val_expr", "prefix",
// "var" (the target), "function", "unrel" (its low two bits), "period" (default 1000 ms; 0
// without "cron" means 1000) and "cron". options may be null. A tag filter, value filter or
// value expression that does not compile (the expression language's bounds included) makes no
// record: null, with *code DRV_ERROR_EXPRESSION; the caller closes the subscription with it.
var_aggr *var_new_aggr(const json_token *options, int *code);
// Frees the record and lets go of the variables its list holds; null does nothing.
void var_free_aggr(var_aggr *aggr);
// The aggregate pass over sub alone (its subscribe handler: sent at once when the gate is due,
// changes or not) or, with null, over every live "aggregate" subscription (sent only when a
// listed variable changed since the last send). Selects a list that was not yet selected for the
// loaded table first. Period gates get a random first phase within their period.
void var_aggregate_update(ns_rpc_subscription *sub);
// var_aggregate_update over every subscription: the periodic pass's step.
void var_aggregate_routine();
// Before an unload: every list lets go of its variables and is dropped, so that the next due
// pass selects it again from the new table.
void var_aggregate_release();
// The variables a tag filter selects: a new array (the caller frees it) with *count indexes in
// index order, followed by -1 when there is at least one. No filter: every variable, whatever the
// prefix. A filter selects the variables whose tags make it non-zero (each identifier is 1 when
// it is one of the variable's tags, else 0) and, given a prefix, whose name begins with it; a
// filter that does not compile selects none. Never null.
int32_t *var_tag_filter(const char *filter, int32_t *count, const char *prefix);

// ---- Lookups ----

// The short name of the variable: its name without its node's prefix and the separator after
// it, when it has a node with a name; else its full name. Borrowed from the table, valid until
// the next load; null outside the table.
const char *var_short_name(int32_t index);

// ---- The core link (var_core.cpp) ----
//
// The core service (srv_core) computes every value and alarm state; the server mirrors them. The
// link keeps one remote "update" subscription at the core naming, by core index, the variables
// somebody holds: renewed from the holder counts at every connect, amended in batches by the
// framework's report. The core's "update" data is written into the table; every change of an
// alarm variable drives its alarm record and the alarm journal (codes 6001-6006), every change of
// a node's status variable its alarm variables' service mode. Writes go to the core as "set",
// checked and journalled here, and the core's answer is relayed to the caller. The " VAR" lines
// go through var_log, the "ALRM" lines through alarm_log (both in errors.h).

struct ns_rpc_req;
struct ns_rpc_resp;

// The value of an alarm variable read as an unsigned integer (alarm_state): its bits.
enum : uint32_t {
    ALARM_STATE_CLASS_MASK = 0x3,  // 3 alarm, 2 fault, 1 warning, 0 notice
    ALARM_STATE_ACTIVE = 0x4,
    ALARM_STATE_UNACK = 0x8,
};
// The values that the alarm methods write to an alarm variable through var_set (alarm flag 1).
enum : int {
    ALARM_CMD_ACK = 257,
    ALARM_CMD_UNACK = 258,
    ALARM_CMD_SHELVE = 259,
    ALARM_CMD_UNSHELVE = 260,
};
// The value of a node's status variable while the node is in service mode.
constexpr double VAR_SERVICE_MODE_VALUE = 5.0;

// Every connect of the core link (the connect event of the periodic pass): drops the link's
// remote "update" subscriptions and subscribes anew for every variable that has a holder, so
// that batches lost while the link was down do no harm. Nothing while srv_core is not connected.
void var_resubscribe();
// The framework's batched report (drv_on_subscribe, drv_on_unsubscribe): variables that gained
// their first holder, or lost their last; the array lives only during the call.
void var_cb_drv_subscribe(const int32_t *indexes, int32_t count);
void var_cb_drv_unsubscribe(const int32_t *indexes, int32_t count);
// Sends one batch: operation "subscribe" adds the variables' core indexes to the core's
// subscription, any other removes them. Nothing is sent, nor remembered, while the link is down
// (the next connect renews everything). Returns 0.
int var_update_subscription(const char *operation, const int32_t *indexes, int32_t count);
// The "update" subscription's callback: applies one data message of the core to the table
// (dropped whole when its "sn" is not the loaded table's while a signature is loaded; logged
// once each time that starts). user is not used.
void var_cb_driver_event_update(ns_rpc_subscription *sub, void *user);
// One change of an alarm variable with its payload (an object, or null): takes the state into
// the alarm record; a new event (a new "ac" x "tm" key) outside service mode goes on to
// alarm_process_change. The first change after a load only initialises the record.
void var_process_alarm(int32_t index, json_token *payload);
// A new alarm event: changed (and new-activation for action 1) marks, alarm_changes, the journal
// entry, the notification hook.
void alarm_process_change(int32_t index, int action, int64_t time, json_token *payload);
// The journal entry of an alarm event, without a request: 6000 + the record's last action for
// actions 1 to 6, else 0.
void alarm_write_journal(int32_t index, int64_t time, json_token *payload);
// 1 when the variable's node has a status variable whose current value is exactly 5, else 0
// (also for a variable without a node, or a null block).
int alarm_in_service(const var_data *block);
// The value of an alarm variable as its state bits (ALARM_STATE_*); 0 for a value that is not a
// number an unsigned 32-bit integer holds.
uint32_t alarm_state(double value);
// A write of value to the variable of that full name for the request's user, with the journal
// action given and the alarm flag (1 for an alarm command). payload is null or a NUL-terminated
// JSON text that the caller checked and wrote out again; it is embedded as it stands. The
// request is answered exactly once: at once with a refusal (5023 unknown, 5031 alarm flag and
// variable disagree, 5025 no node, 5044 no exec right with the deciding object's path as
// "data"), each but 5023 journalled; otherwise later with the core's answer (2450 when the link
// is or goes down, 2451 without an answer in time), journalled when it comes. The request may
// go away meanwhile: the write is still journalled and nothing is answered.
void var_set(ns_rpc_req *req, const char *name, double value, const char *payload, int action,
             int alarm);
// The answer to a "set": journals it and relays it to the caller when the caller is still
// waiting. user is var_set's own record of the caller, released here.
void var_cb_set_var(ns_rpc_req *req, ns_rpc_resp *resp, void *user);

// ---- Alarm paths and counters (var_alarm.cpp) ----
//
// An alarm path is an object path under which an alarm variable is shown and counted: its node
// (or gateway) and every folder above it up to "/projects", and every screen whose alarm list
// selects it with the folders above the screen up to, not including, its project. The paths are
// rebuilt after every load from the objects under "/projects" (no link is followed) and stay as
// they are until the next load. Every "alarms" subscriber gets, per alarm path it may view, the
// counts of active unacknowledged, active acknowledged and inactive unacknowledged alarms with
// their highest classes: all of them when it subscribes, then those that alarm events changed,
// at most once a second while alarm changes are pending. The "ALRM" lines go through alarm_log.

// The wall clock of the alarm routine's once-a-second gate (time_ms); tests drive time through
// it.
extern uint64_t (*alarm_clock)();

// Fills var_alarm_paths and every alarm record's paths from the nodes, gateways and screens of
// every project, then sorts every list of the map ascending. Once per load, after the
// before-unload step emptied the map and the upload made the records anew. A screen whose tag
// filter or node filter does not compile gets no paths, with one "ALRM" line; it never stops the
// others.
void var_update_alarm_paths();
// The paths of a node or gateway record: its path and every folder above it, for each of the
// node's alarm variables. Nothing for a record without a row in the loaded table.
void var_update_alarm_paths_for_node(obj_rec *rec);
// The paths of a screen record: the screen and the folders above it below its project, for every
// alarm variable that its alarm list ("alarm_list", "alarm_tag_filter", "alarm_node_filter" of its
// "@prop.json", what it lacks taken from its mimic when its "content" is "mimics") selects.
void var_update_alarm_paths_for_screen(obj_rec *rec);
// Adds path and each path above it, up to (not including) stop or until none is left, to the
// variable's alarm record and to var_alarm_paths. The record and the map keep copies. stop may be
// null. Nothing for a variable without an alarm record.
void var_add_alarm_path(int32_t index, const char *path, const char *stop);
// vec_sort's order of int32_t items: ascending.
int var_sort_alarm_paths_vars(const void *a, const void *b);
// Recounts the alarm objects of the subscription's user (none, or a blocked one: nothing) and
// sends the "alarms" data when an object is to be sent: with full 1 every object the user may
// view that a visible alarm variable reaches, with full 0 those reached by an alarm variable that
// changed since the routine's last run, each with its complete count.
void alarm_process_subscription(ns_rpc_subscription *sub, int full);
// The periodic pass: at most once a second on alarm_clock, and only while alarm changes are
// pending, every live "alarms" subscription gets its recount (full 0); then the change and
// new-activation marks of every alarm record and alarm_changes are cleared.
void alarm_routine();
