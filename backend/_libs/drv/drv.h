// drv_: the driver framework. Keeps one table of named process variables loaded from a vars
// file, with value, time stamp, error code and JSON payload per variable; decides which writes
// are real changes (by the variable's rounding) and queues those for the update subscriptions;
// loads and reloads the vars file, carrying values over by name and optionally keeping them in a
// key-value store across restarts; and runs the framework's life cycle (start, periodic pass,
// stop). Owns the table, the queue, the loaded file and the store; the host owns its blocks'
// meaning and reaches in through the hooks below. Single-threaded: everything runs on the loop.
#pragma once

#include <cstdint>

#include "cron.h"
#include "json.h"
#include "logger.h"
#include "vec.h"

// ---- Result codes (registered by drv_ex_start) ----

enum {
    DRV_ERROR_WAIT_DATA = 4000,       // an error write of 0 on a variable that never had a value
    DRV_ERROR_VAR_NOT_FOUND = 4001,   // a name no variable has
    DRV_ERROR_READONLY = 4002,        // a write to a readonly variable
    DRV_ERROR_SIGNATURE = 4003,       // a write naming another build of the variables
    DRV_ERROR_EXPRESSION = 4004,      // the host's aggregates
    DRV_ERROR_UNRELIABLE_VAR = 4005,  // the host's aggregates
    DRV_ERROR_UPDATE_SUBSCRIPTION = 4006,  // update subscriptions closed after a load
};

// ---- Types ----

// Flag bits of drv_var::flags.
enum : uint16_t {
    DRV_VAR_READONLY = 0x0001,
    DRV_VAR_ROUND_MASK = 0x007C,    // rounding 0..31 in bits 2-6; 24 and above: exact comparison
    DRV_VAR_CHANGED = 0x0080,       // an accepted change not yet pushed
    DRV_VAR_SUBSCRIBED = 0x0100,    // first subscriber pending in the next report
    DRV_VAR_UNSUBSCRIBED = 0x0200,  // last subscriber gone pending in the next report
    DRV_VAR_UNSAVED = 0x0400,       // changed since the last save to the values store
    DRV_VAR_MARK = 0x0800,          // scratch mark of the subscription filters, clear between uses
    DRV_VAR_HAS_VALUE = 0x2000,     // a value was written (or restored) at least once
};
constexpr int DRV_VAR_ROUND_SHIFT = 2;
// Roundings from this value on compare values exactly.
constexpr int DRV_ROUND_EXACT = 24;

// One variable of the table.
struct drv_var {
    // A name beginning with "_" is a copy owned by the record; any other points into the loaded
    // vars file, which lives until the next load.
    const char *name;
    uint16_t flags;        // DRV_VAR_*
    uint16_t subscribers;  // holders of the variable (subscriptions and drv_subscribe_var)
    uint32_t time_lo;      // time stamp: a signed 48-bit count of wall-clock milliseconds,
    int16_t time_hi;       // 0 = never written (see drv_var_time)
    int16_t error;         // 0 = good
    double value;
    char *payload;        // owned NUL-terminated JSON text, or null
    int32_t payload_len;  // bytes without the NUL, 0 when none
};

// One queued change. The payload is the queue's own copy.
struct drv_change {
    int32_t index;
    int64_t time;  // milliseconds
    int16_t error;
    double value;
    char *payload;
    int32_t payload_len;
};

// One column a variable row was read with, collected from the first row of each load.
struct drv_var_param {
    const char *name;  // the column name as the reader was called with it (not owned)
    char *def;         // owned text of the default, or null
};

// ---- Settings (set by the host before drv_ex_start) ----

extern const char *param_vars_file;             // vars file; the host keeps the text alive
extern uint32_t drv_param_var_data_size;        // bytes of the host block per variable; 0
extern uint32_t drv_param_node_data_size;       // bytes per node; 0 = node rows are not loaded
extern uint8_t drv_default_param_check_file;    // reload the vars file when it changes; 1
extern uint8_t drv_default_param_check_client;  // only subscriptions of own clients count; 1
extern const char *drv_param_calendar_file;     // work calendar for the cron gate; none
extern const char *drv_default_update_event;    // "update"
extern const char *drv_default_upload_event;    // "upload"
extern const char *drv_default_unload_event;    // "unload"
// Write the framework's own lines: drv_ex_start points ns_rpc_on_log_app at cb_ns_rpc_log_app
// when set and clears that hook otherwise, and every framework line goes through ns_rpc_log_app.
extern uint8_t drv_param_log_drv;  // 0
extern uint8_t drv_param_log_var;  // write a line per accepted write; 0
// Random first phase of period gates (drv_is_time); set by a host around a pass; 0.
extern uint8_t drv_param_rand_period;
// The values store: used only when a path is set and param_save_values is not 0.
extern const char *param_values_file;        // none
extern uint8_t param_save_values;            // 0
extern uint64_t param_values_save_interval;  // ms between saves in the periodic pass; 0 = none
extern uint8_t param_values_enable_wal;      // 1 = the store keeps a write-ahead log; 0
// Where the framework writes its lines: drv_ex_start takes the process logger (service_logger).
// Null: none.
extern logger_handle *drv_logger;
// The process's "log_app" and "log_api" switches, copied by drv_ex_start.
extern uint8_t drv_param_log_app;
extern uint8_t drv_param_log_api;

// ---- The table (read-only for the host; valid until the next load) ----

extern drv_var *drv_vars;
extern int32_t drv_vars_count;
extern uint8_t *drv_vars_data;   // drv_param_var_data_size zeroed bytes per variable
extern uint8_t *drv_nodes_data;  // drv_param_node_data_size zeroed bytes per node row
extern int32_t drv_nodes_count;
extern char *drv_signature;        // "signature" of the loaded file, or null
extern uint32_t drv_sn;            // raised by one at every load
extern json_token *drv_keys_vars;  // "keys/vars" and "rows/vars" of the loaded file, or null
extern json_token *drv_rows_vars;
extern uint64_t stat_changes;          // changes pushed since start
extern vec var_params;                 // drv_var_param of the columns of the first variable row
extern json_token **var_param_tokens;  // per variable index, its row

// ---- Hooks (each starts null unless said otherwise, and is called only when set) ----

// Decides whether a write to a variable that has a time stamp is a change. Starts as
// cb_compare and is called without a null test: a host that replaces it must not clear it.
extern int (*drv_on_compare)(int32_t index, double value, int16_t error);
// Around the store of an accepted change; time in milliseconds.
extern void (*drv_on_before_var_changed)(int32_t index, int64_t time, double value, int16_t error);
extern void (*drv_on_after_var_changed)(int32_t index, int64_t time, double value, int16_t error);
// After a change was queued.
extern void (*drv_on_var_pushed)(int32_t index);
// Life cycle: last step of drv_ex_start's initialisation; at start; once, after the first load
// attempt (also a failed one); at the end of every periodic pass; at stop after the unload; first
// step of the free.
extern void (*drv_on_init)();
extern void (*drv_on_ready)();
extern void (*drv_on_start)();
extern void (*drv_on_loop)();
extern void (*drv_on_exit)();
extern void (*drv_on_free)();
// Unload: before_unload after the subscribers were counted off and the unload was published,
// before the report of lost subscribers; then every variable in index order, then every node.
extern void (*drv_on_before_unload)();
extern void (*drv_on_unload_var)(int32_t index);
extern void (*drv_on_unload_node)(int32_t index);
// Load: every node row before any variable row; every variable row after the framework read
// "name", "readonly" and "round" and before values are carried over; after_upload at the end of a
// successful load. The row hooks read their columns with the drv_get_param_* getters, the same
// calls in the same order for every row.
extern void (*drv_on_upload_node)(int32_t index, json_token *row);
extern void (*drv_on_upload_var)(int32_t index, json_token *row);
extern void (*drv_on_after_upload)();
// A load that found no usable vars file, after the table was left empty: the file's path (null
// when none is set) and a short reason ("No such file or directory", "empty file", "does not parse
// as JSON ...", "not a JSON object"). The framework's own log lines stay off in a host that keeps
// drv_param_log_drv at 0; this is where such a host hears of it. Both texts live for the call.
extern void (*drv_on_load_failed)(const char *path, const char *reason);
// The batched report: variables that gained their first holder, or lost their last, since the
// previous report, in index order. The array lives only during the call.
extern void (*drv_on_subscribe)(const int32_t *indexes, int32_t count);
extern void (*drv_on_unsubscribe)(const int32_t *indexes, int32_t count);

// ---- Writes ----
//
// index is a table index; time is wall-clock milliseconds, 0 = now (time_ms). Each returns 1 when
// the write was a change and was stored, 0 otherwise; an index outside the table returns 0 and
// changes nothing. A variable never written (time stamp 0) takes every write as a change.

// Value with error 0; sets DRV_VAR_HAS_VALUE.
int drv_change_value(int32_t index, int64_t time, double value);
// Keeps the value; an error of 0 on a variable without a value is stored as DRV_ERROR_WAIT_DATA.
int drv_change_error(int32_t index, int64_t time, int16_t error);
// Value and error; sets DRV_VAR_HAS_VALUE.
int drv_change_value_error(int32_t index, int64_t time, double value, int16_t error);
// Replaces the payload with a copy of len bytes of text (0 = up to its NUL; null = none). A
// different payload clears the time stamp, so that the next value or error write is a change and
// carries it out. 1 for every index inside the table.
int drv_change_payload(int32_t index, const char *text, int32_t len);
// Queues the variable's current state when an accepted change is not yet pushed. The index must
// be inside the table.
void drv_push_change(int32_t index);
// A write followed by drv_push_change when it was a change; the write's result.
int drv_change_value_and_push(int32_t index, int64_t time, double value);
int drv_change_error_and_push(int32_t index, int64_t time, int16_t error);
int drv_change_value_error_and_push(int32_t index, int64_t time, double value, int16_t error);
// drv_change_error_and_push for every variable in index order, each at its own time_ms.
void drv_push_error_to_all_vars(int16_t error);
// The change rule: a different error; with rounding r below 24, a different value after both
// were multiplied by 10^r and rounded half away from zero; otherwise any different value; a NaN
// on either side always. The index must be inside the table.
int cb_compare(int32_t index, double value, int16_t error);

// The time stamp of a variable in milliseconds (its 48 bits widened with their sign).
int64_t drv_var_time(const drv_var *v);
// The rounding of a variable (0..31).
int drv_var_round(const drv_var *v);

// ---- Lookups (nothing is found while no table is loaded) ----

// Index of the variable of exactly that name (the later row when two share it), -1 for none.
int32_t drv_index_by_name(const char *name);
drv_var *drv_var_by_name(const char *name);

// ---- Time gate ----

// Whether periodic work is due: with a cron expression the cron gate at the current time; else
// with period 0 never; else the period gate on the clock of the current pass with
// drv_param_rand_period. *state is the caller's, one per periodic item, 0 at the start.
int drv_is_time_ex(int64_t period, cron_expr *cron, uint64_t *state, uint8_t align);
// drv_is_time_ex with align 1.
int drv_is_time(int64_t period, cron_expr *cron, uint64_t *state);

// ---- Row getters ----
//
// The cell of a column in a row of the loaded file, or def when the column, the cell or its value
// is missing or the cell is {}; a row of neither "rows/vars" nor "rows/nodes" gives def. Numbers
// also read true (1), false and null (0) and texts beginning with a digit or a signed digit.
// Texts point into the loaded file. Every row of one kind must be read with the same calls in
// the same order: the column positions are learned from the first row and reused.
int64_t drv_get_param_int(json_token *row, const char *name, int64_t def);
uint64_t drv_get_param_uint(json_token *row, const char *name, uint64_t def);
double drv_get_param_dbl(json_token *row, const char *name, double def);
const char *drv_get_param_str(json_token *row, const char *name, const char *def);
json_token *drv_get_param_json(json_token *row, const char *name);

// ---- Log ----

// One line " VAR [---------] " + message (cut to 255 bytes) when drv_param_log_var is set; a null
// or empty format writes a bare line end, without time stamp.
void drv_log_var(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- Life cycle ----

void drv_ex_set_param_vars_file(const char *path);
// Initialises (error names, calendar, name index, values store, drv_on_init) and starts
// (drv_on_ready); loads nothing. The argument is not used.
void drv_ex_start(const char *path);
// Unloads the table and loads the vars file. A missing or broken file leaves the table empty;
// the values of the last good table are still carried over by the next load that succeeds.
void drv_load_vars();
// One periodic pass: the pass clock, the subscriber report, the change queue sent and emptied,
// the values save, the vars-file watch and drv_on_loop.
void drv_ex_routine();
// Stops (saves, unloads, drv_on_exit) and frees everything.
void drv_ex_stop();
// Writes the variables changed since the last save to the values store and syncs it.
void save_values();

// ---- Holders ----

// One holder more or less of a variable that no subscription holds (an index outside the table
// is ignored). The first holder and the loss of the last are reported by the next batched report,
// unless they cancel out before it.
void drv_subscribe_var(int32_t index);
void drv_unsubscribe_var(int32_t index);
// Closes every live update subscription with the error code and frees its state; the variables
// it held keep their holder counts until the table is next unloaded.
void drv_close_subscriptions(int code);

// The "var_update" handlers a host registers for its update event (ns_rpc_api_subscription):
// options "vars", "buffer_id", "signature", "sn", "as_index", "defined", "only_last",
// "no_initial" and "with_signature". Subscribed indexes are bounded by the table: a "vars" list
// with more elements than the table has variables, or with an index past its end, closes the
// subscription with 2456 (NS_RPC_ERROR_PARAMS), handing back what it held.
struct ns_rpc_subscription;
void drv_ex_api_subscribe_update(ns_rpc_subscription *sub);
void drv_ex_api_unsubscribe_update(ns_rpc_subscription *sub);
// Changes per notification message; 0 = no limit.
extern int32_t param_chunk_size;
// Decides which variables an update subscription may hold: keeps in place, in their order, the
// entries of indexes (count of them, each inside the table) that sub may hold and returns how
// many it kept. Asked at every subscribe with the indexes the request names, at every renewal
// after a load and at every recheck of the subscription with all it asked for. What it holds back
// stays asked for: no holder is counted for it and no snapshot or notification carries it. Runs
// inside the framework's walks: it must not close or end subscriptions. Null: every index is held.
extern int32_t (*drv_on_update_admit)(ns_rpc_subscription *sub, int32_t *indexes, int32_t count);
// Asks for drv_on_update_admit to decide again for every update subscription, at the start of the
// next periodic pass (drv_ex_routine), before the subscriber report and before any queued change
// goes out: variables no longer admitted are let go, and those admitted again are held and sent
// at once with their current state, as a snapshot is. Callable from anywhere, hooks included.
// For what the host decides on changes for all (rules, groups, the table).
void drv_update_recheck();
// The same for one update subscription alone (any other subscription is ignored): for what
// changes the decisions of one link only, as its user. The others keep what they hold.
void drv_update_recheck_one(ns_rpc_subscription *sub);

// ---- Links, events and log ----

struct ns_rpc_connection;
// 1 for a connected incoming link of this process's own listener: TCP on service_param_tcp_port,
// or the unix socket service_param_unix_socket; else 0. With drv_default_param_check_client the
// renewal and close of update subscriptions and the count-off at an unload consider only
// subscriptions of such links.
int drv_is_client(const ns_rpc_connection *rpc);
// Publishes {"signature":...,"nodes":...,"vars":...} of the loaded table to sub, or, with null,
// to every subscription of drv_default_upload_event.
void fire_event_upload(ns_rpc_subscription *sub);
// Subscribe handler of the upload event: the new subscriber gets the upload text at once.
void api_subscribe_upload(ns_rpc_subscription *sub);
// The framework's sink of application log lines: " DRV " + text through drv_logger.
void cb_ns_rpc_log_app(ns_rpc_connection *rpc, const char *text);

// ---- Expression slots ----
//
// A slot holds a text of a stand-alone driver's settings: nothing, a constant, a variable
// reference "$n" ("$Tn" its time, "$Vn" its value, "$En" its error) or an expression over such
// references, compiled with the builtin and constant tables of the expression engine.

// Kinds, in bits 0-3 of drv_expr::descriptor.
enum : uint32_t {
    DRV_EXPR_NONE = 0,      // no text
    DRV_EXPR_INVALID = 1,   // a comment ("#...") or a text that did not compile
    DRV_EXPR_CONST = 2,     // drv_expr::constant
    DRV_EXPR_COMPILED = 3,  // drv_expr::compiled
    DRV_EXPR_VAR = 4,       // "$n": variable n read by the value mode
    DRV_EXPR_TIME = 5,      // "$Tn"
    DRV_EXPR_VALUE = 6,     // "$Vn"
    DRV_EXPR_ERROR = 7,     // "$En"
};
// Value modes, bits 4-5, set by the slot's owner and kept by drv_parse_expr: the value or 0 while
// the variable has an error; the value regardless of the error; 0 or 0x30: the owner's
// value-with-error reader, which also reports the error.
enum : uint32_t { DRV_EXPR_MODE_GOOD = 0x10, DRV_EXPR_MODE_ANY = 0x20, DRV_EXPR_MODE_MASK = 0x30 };
constexpr uint32_t DRV_EXPR_KIND_MASK = 0x0F;
constexpr int DRV_EXPR_INDEX_SHIFT = 6;  // bits 6-31: the variable number of kinds 4-7

struct drv_expr_pair;
struct expr_var_cell;
struct drv_expr {
    uint32_t descriptor;
    double constant;
    drv_expr_pair *compiled;  // owned, kind 3 (and kind 2 when it was computed from a text)
};

// Readers of the slot's owner: by variable number; the first also reports the error.
using drv_expr_error_reader = double (*)(int32_t index, int *error);
using drv_expr_reader = double (*)(int32_t index);

// Parses text (null: none) into the slot, which starts zeroed apart from its value mode; a pair
// the slot still holds is freed first. An expression without references and without time or
// random functions is computed once and kept as a constant.
void drv_parse_expr(const char *text, drv_expr *slot);
// The number after "$" ("$T", "$V", "$E") when the rest of the text is decimal digits of at most
// 26 bits, else -1.
int32_t drv_get_expr_varid(const char *text);
// Finds or creates in *cells a cell for every run of the text that begins with "$" and goes on
// with digits and the letters T, V and E ("$" alone included). A null text does nothing.
void drv_get_expr_vars(const char *text, expr_var_cell **cells);
// Whether the text calls one of the time or random functions.
int drv_expr_has_time_func(const char *text);
// The slot's value. *error is set to 0, to DRV_ERROR_EXPRESSION for a text that did not compile,
// or to what the value-with-error reader reports (the result is then 0).
double drv_get_expr_value(const drv_expr *slot, drv_expr_error_reader value_with_error,
                          drv_expr_reader time, drv_expr_reader value, drv_expr_reader error,
                          int *error_out);
// Frees the slot's pair, tree and cells, and clears the pointer.
void drv_free_expr(drv_expr *slot);

// ---- Stand-alone driver service ----
//
// The framework as the whole of a field-driver process: the program sets the defaults and hooks
// below and calls drv_main, which runs the service skeleton (service.h) with the framework's
// callbacks, reads the keys of config.cfg, loads the vars file through the file watch, keeps
// values in the store when offered, and serves the table to its clients over JSON-RPC: the
// methods "exist", "list", "status", "set", "info" and "varinfo", and the events
// drv_default_update_event, drv_default_upload_event and drv_default_unload_event. A host that
// embeds the framework (drv_ex_start) uses none of this section.

struct cfg_file;
struct ns_rpc_req;

// Defaults a driver program may replace before drv_main.
extern const char *drv_default_param_title;        // service name; "drv_name"
extern const char *drv_default_param_unix_socket;  // own socket; "drv_name.us"
extern uint32_t drv_default_param_tcp_port;        // own TCP port; 11200
// Default of "vars_file"; none: "../../data/vars/<title>.json".
extern const char *drv_default_param_vars_file;
// Default of "values_file"; none: the values-store keys are not offered and no store is kept.
extern const char *drv_param_values_file;

// The driver's own keys: declared after the framework's, below an empty line; then its log
// switches, after "log_drv" and "log_var".
extern void (*drv_on_config)(cfg_file *cfg);
extern void (*drv_on_conflog)(cfg_file *cfg);
// The first pass that sees the stop request, before the values are saved and the table unloaded.
extern void (*drv_on_stop)();
// A client's write of a writable variable: value is "value" read as a number (0 when missing);
// payload is the compact JSON text of "payload" (valid during the call only) or null. The hook
// answers req exactly once, at once or later from the loop, with drv_response_set_var(_ex).
// Without it every variable is readonly to clients.
extern void (*drv_on_set_var)(ns_rpc_req *req, int32_t index, double value, const char *payload,
                              int32_t payload_len);
// Whether a caller on the TCP port may write: 1 lets the write go on to drv_on_set_var, 0
// refuses it with DRV_ERROR_READONLY. Asked only for TCP links; without it only local callers
// (the unix socket) may write.
extern int (*drv_on_set_check)(ns_rpc_req *req, int32_t index);

// Runs the whole process (service_main); its result.
int drv_main();
// The "set" handler, for a host that registers the method itself.
void drv_ex_api_set(ns_rpc_req *req);
// Answers a write: true for code 0, else the error with the code's registered name (_ex: with
// message, or the registered name when it is null).
void drv_response_set_var(ns_rpc_req *req, int code);
void drv_response_set_var_ex(ns_rpc_req *req, int code, const char *message);
// One application line " APP [%09u] " (the link id; dashes for 0) + message, cut to 256 bytes,
// through drv_logger, when the process's "log_app" switch is on and the format is not empty.
void drv_log_app(uint32_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));
