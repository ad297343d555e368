// Loading the vars file, the values store and the framework's life cycle.
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "drv_internal.h"
#include "err.h"
#include "file.h"
#include "hton.h"
#include "kvdb.h"
#include "mem.h"
#include "ns.h"
#include "ns_rpc.h"
#include "service.h"
#include "str.h"

// Path that drv_load_vars reads and drv_ex_routine watches; while it is null every load fails with
// "no path set".
const char *param_vars_file = nullptr;
uint32_t drv_param_var_data_size = 0;
uint32_t drv_param_node_data_size = 0;
uint8_t drv_default_param_check_file = 1;
uint8_t drv_default_param_check_client = 1;
const char *drv_param_calendar_file = nullptr;
const char *drv_default_update_event = "update";
const char *drv_default_upload_event = "upload";
const char *drv_default_unload_event = "unload";
uint8_t drv_param_log_drv = 0;
uint8_t drv_param_log_app = 0;
uint8_t drv_param_log_api = 0;
const char *param_values_file = nullptr;
uint8_t param_save_values = 0;
// Zero turns off the periodic save in drv_ex_routine and the extra save in stop.
uint64_t param_values_save_interval = 0;
uint8_t param_values_enable_wal = 0;
logger_handle *drv_logger = nullptr;

// Host hooks; every call site tests its hook for null before calling it.
void (*drv_on_init)() = nullptr;
void (*drv_on_ready)() = nullptr;
void (*drv_on_start)() = nullptr;
void (*drv_on_loop)() = nullptr;
void (*drv_on_exit)() = nullptr;
void (*drv_on_free)() = nullptr;
void (*drv_on_before_unload)() = nullptr;
void (*drv_on_unload_var)(int32_t) = nullptr;
void (*drv_on_unload_node)(int32_t) = nullptr;
void (*drv_on_upload_node)(int32_t, json_token *) = nullptr;
void (*drv_on_upload_var)(int32_t, json_token *) = nullptr;
void (*drv_on_after_upload)() = nullptr;
void (*drv_on_load_failed)(const char *, const char *) = nullptr;

using namespace drv_internal;

namespace {

const err_name kErrorNames[] = {
    {DRV_ERROR_WAIT_DATA, "DRV_ERROR_WAIT_DATA"},
    {DRV_ERROR_VAR_NOT_FOUND, "DRV_ERROR_VAR_NOT_FOUND"},
    {DRV_ERROR_READONLY, "DRV_ERROR_READONLY"},
    {DRV_ERROR_SIGNATURE, "DRV_ERROR_SIGNATURE"},
    {DRV_ERROR_EXPRESSION, "DRV_ERROR_EXPRESSION"},
    {DRV_ERROR_UNRELIABLE_VAR, "DRV_ERROR_UNRELIABLE_VAR"},
    {DRV_ERROR_UPDATE_SUBSCRIPTION, "DRV_ERROR_UPDATE_SUBSCRIPTION"},
};

// Rows between two progress lines of a load or unload.
constexpr int32_t kProgressStep = 100000;
// How often the periodic pass looks at the vars file.
constexpr uint64_t kCheckFileMs = 1000;
// The stored value of a variable that never had one.
constexpr double kNoValue = DBL_MIN;
// Stored record: time (8), value (8), error (2), payload length (4), payload.
constexpr uint32_t kValueRecordHead = 22;

// Set by start and cleared by stop; while it is false drv_ex_routine only refreshes clk.
bool running = false;
// drv_on_start fires after the first load attempt, even a failed one; init_env sets this again.
bool first_load = true;

// The loaded file: names and row tokens point into it.
char *file_data = nullptr;
// Parse tree of file_data. Both stay alive until a newer file parses, because names and row tokens
// of the current table point into them.
json_token *file_json = nullptr;

// The table set aside by the last unload, kept for carry-over until a load succeeds.
drv_var *old_vars = nullptr;
uint8_t *old_vars_data = nullptr;
// Between an unload and a successful load, the indexes in names refer to this table.
int32_t old_vars_count = 0;

// Keyed by variable name; each record has the kValueRecordHead layout followed by its payload.
kvdb values;
bool values_in_use = false;
// Set when the store is not ready after opening; restore, cleanup and save are then all skipped.
bool values_err = false;

uint64_t last_save = 0;
uint64_t last_file_check = 0;
// Both start at zero, so the first file check after start reloads unless the file reports zero for
// both time and size.
uint32_t noted_modified = 0;
uint64_t noted_size = 0;

// Logs at i = 0, 100000, 200000 and so on; callers log the final count themselves.
void progress(int32_t i, int32_t count) {
    if (i % kProgressStep == 0)
        log("- %u / %u", static_cast<unsigned>(i), static_cast<unsigned>(count));
}

// Only names starting with '_' are copies owned by the table (made by str_dup or str_f in
// load_var). The other names point into file_data. Payloads moved to a newer table were nulled, so
// they are not freed twice.
void free_table(drv_var *vars, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        if (vars[i].name && vars[i].name[0] == '_') free(const_cast<char *>(vars[i].name));
        free(vars[i].payload);
    }
    free(vars);
}

void free_params() {
    auto *list = reinterpret_cast<drv_var_param *>(var_params.data);
    for (int32_t i = 0; i < var_params.count; i++) free(list[i].def);
    vec_reset(&var_params);
}

// The pointers and count are cleared so that a second call, or a later unload, finds nothing left
// to free.
void free_old_table() {
    free_table(old_vars, old_vars_count);
    free(old_vars_data);
    old_vars = nullptr;
    old_vars_data = nullptr;
    old_vars_count = 0;
}

// Example: a 27-byte record whose length field is 5 gets a 5-byte payload. If the length field
// were 10, only 5 bytes would remain, so no payload is taken. Records shorter than the head are
// ignored.
void restore_value(drv_var *v) {
    uint32_t len = 0;
    const uint8_t *rec = kvdb_get(&values, v->name, &len);
    if (!rec || len < kValueRecordHead) return;
    const int64_t time = static_cast<int64_t>(ntohllb(rec));
    const double value = ntohdb(rec + 8);
    v->error = ntohsb(rec + 16);
    const uint32_t plen = ntohlb(rec + 18);
    v->time_lo = static_cast<uint32_t>(time);
    // time_lo takes the low 32 bits of the stored time, and time_hi takes bits 32 to 47, read as
    // signed.
    v->time_hi = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(time) >> 32));
    // This value marks a variable that was saved without a value, so DRV_VAR_HAS_VALUE stays
    // clear.
    if (value == kNoValue) {
        v->value = 0;
    } else {
        v->value = value;
        v->flags |= DRV_VAR_HAS_VALUE;
    }
    if (plen > 0 && plen <= len - kValueRecordHead) {
        v->payload = static_cast<char *>(mem_alloc("drv", plen + 1));
        memcpy(v->payload, rec + kValueRecordHead, plen);
        v->payload[plen] = '\0';
        v->payload_len = static_cast<int32_t>(plen);
    }
}

// Must run after names is rebuilt for the new table: it deletes every stored key that no current
// variable has. It vacuums only if something was deleted.
void cleanup_values() {
    log("cleanup old values");
    bool deleted = false;
    uint64_t cursor = 0;
    while (const char *key = kvdb_next(&values, &cursor)) {
        if (names.count(key)) continue;
        kvdb_delete(&values, key);
        deleted = true;
    }
    if (!deleted) return;
    log("vacuum db");
    kvdb_vacuum(&values);
}

void load_nodes() {
    // Nothing is built when rows/nodes is not an array or no node data size is set.
    if (!json_is_array(rows_nodes) || drv_param_node_data_size == 0) return;
    drv_nodes_count = rows_nodes->size;
    log("upload nodes: %u", static_cast<unsigned>(drv_nodes_count));
    drv_nodes_data = static_cast<uint8_t *>(
        mem_calloc("drv", static_cast<size_t>(drv_nodes_count) + 1, drv_param_node_data_size));
    // A lenient text can count more rows than it holds: the missing ones read as null rows.
    json_token *row = json_first(rows_nodes);
    for (int32_t i = 0; i < drv_nodes_count; i++, row = json_next(row))
        if (drv_on_upload_node) drv_on_upload_node(i, row);
}

// Reads one variable row into the new table and carries its state over from the previous one
// or restores it from the store.
void load_var(int32_t i, json_token *row) {
    drv_var *v = &drv_vars[i];
    // Kept so that varinfo can read this row again later.
    var_param_tokens[i] = row;
    // Parameters are collected only while the first row is read, including by the host's upload
    // hook.
    flg_collect_params = i == 0;
    const char *name = drv_get_param_str(row, "name", nullptr);
    const int64_t readonly = drv_get_param_int(row, "readonly", 0);
    const int64_t round = drv_get_param_int(row, "round", DRV_ROUND_EXACT);
    if (!name) {
        // Generated names start with '_', so free_table frees them.
        v->name = str_f("_noname_%u", static_cast<unsigned>(i));
    } else {
        // A name starting with '_' is copied. Any other name stays a pointer into the file text,
        // which matches the test in free_table.
        v->name = name[0] == '_' ? str_dup(name) : name;
    }
    // Bit 0 is readonly and the round mode is masked to 5 bits. Example: readonly 1 and round 3
    // give 1 | 3 << DRV_VAR_ROUND_SHIFT.
    v->flags = static_cast<uint16_t>((readonly & 1) | ((round & 31) << DRV_VAR_ROUND_SHIFT));
    if (drv_on_upload_var) drv_on_upload_var(i, row);
    flg_collect_params = false;

    // At this point names still maps to the old table, because it is rebuilt only after every row
    // is read. The bound check keeps the lookup inside that table.
    const auto it = names.find(v->name);
    if (it != names.end() && it->second < old_vars_count) {
        drv_var *old = &old_vars[it->second];
        v->time_lo = old->time_lo;
        v->time_hi = old->time_hi;
        v->error = old->error;
        v->value = old->value;
        v->payload = old->payload;
        v->payload_len = old->payload_len;
        // The payload moves to the new row, so freeing the old table leaves it alone.
        old->payload = nullptr;
        old->payload_len = 0;
    } else if (values_in_use && !values_err) {
        restore_value(v);
    }
}

void load_vars_rows() {
    if (!json_is_array(drv_rows_vars)) return;
    drv_vars_count = drv_rows_vars->size;
    const size_t n = static_cast<size_t>(drv_vars_count) + 1;
    drv_vars = static_cast<drv_var *>(mem_calloc("drv", n, sizeof(drv_var)));
    // Each array has one zeroed spare row past the count; every data row gets one extra byte.
    drv_vars_data = static_cast<uint8_t *>(mem_calloc("drv", n, drv_param_var_data_size + 1));
    var_param_tokens = static_cast<json_token **>(mem_calloc("drv", n, sizeof(json_token *)));
    log("upload %u vars", static_cast<unsigned>(drv_vars_count));
    json_token *row = json_first(drv_rows_vars);
    for (int32_t i = 0; i < drv_vars_count; i++, row = json_next(row)) {
        progress(i, drv_vars_count);
        load_var(i, row);
    }
    log("- %u / %u", static_cast<unsigned>(drv_vars_count), static_cast<unsigned>(drv_vars_count));
}

// Publishes the upload or unload text of the current table to sub, or to every subscription of
// the event.
void publish(ns_rpc_subscription *sub, const char *event) {
    char data[kEventDataSize];
    event_data(data, drv_signature, static_cast<uint32_t>(drv_nodes_count),
               static_cast<uint32_t>(drv_vars_count));
    update_publish(sub, event, data);
}

// Order matters. Values are saved while the table still exists, holders are counted off, and
// subscribers get the unload event before the host's hook runs. The table is then kept as
// old_vars, not freed, so that the next load can carry over values and payloads.
void unload_vars() {
    if (!loaded) return;
    loaded = false;
    log("unload vars");
    save_values();
    update_count_off();
    publish(nullptr, drv_default_unload_event);
    if (drv_on_before_unload) drv_on_before_unload();
    check_subscribes();
    if (drv_vars_count > 0) {
        log("unload %u vars", static_cast<unsigned>(drv_vars_count));
        for (int32_t i = 0; i < drv_vars_count; i++) {
            progress(i, drv_vars_count);
            if (drv_on_unload_var) drv_on_unload_var(i);
        }
    }
    if (drv_nodes_count > 0) {
        log("unload nodes: %u", static_cast<unsigned>(drv_nodes_count));
        for (int32_t i = 0; i < drv_nodes_count; i++)
            if (drv_on_unload_node) drv_on_unload_node(i);
    }
    // Queued changes name variables by index: sent after the load they would name variables of
    // the new table.
    free_changes();
    // Any older table kept from an earlier failed load is dropped first.
    free_old_table();
    old_vars = drv_vars;
    old_vars_data = drv_vars_data;
    old_vars_count = drv_vars_count;
    drv_vars = nullptr;
    drv_vars_data = nullptr;
    drv_vars_count = 0;
    free(var_param_tokens);
    var_param_tokens = nullptr;
    // These tokens point into file_json, which stays alive until a newer file parses.
    drv_keys_vars = nullptr;
    drv_rows_vars = nullptr;
    rows_nodes = nullptr;
    free(drv_nodes_data);
    drv_nodes_data = nullptr;
    drv_nodes_count = 0;
    free_params();
}

// Takes the file's signature, unless it is too long for the upload and unload texts.
void take_signature(json_token *root) {
    free(drv_signature);
    drv_signature = nullptr;
    const char *sig = json_str(root, "signature");
    char probe[kEventDataSize];
    if (!event_data(probe, sig, UINT32_MAX, UINT32_MAX)) {
        log("error: signature refused, too long: %u bytes", static_cast<unsigned>(strlen(sig)));
        return;
    }
    drv_signature = str_dup(sig);
    log("signature: %s", drv_signature ? drv_signature : "");
}

}  // namespace

// A null sub sends the text to every subscription of the event.
void fire_event_upload(ns_rpc_subscription *sub) {
    publish(sub, drv_default_upload_event);
}

// A new upload subscriber gets the current table's text at once.
void api_subscribe_upload(ns_rpc_subscription *sub) {
    if (sub) fire_event_upload(sub);
}

void drv_ex_set_param_vars_file(const char *path) {
    param_vars_file = path;
}

namespace drv_internal {

void init_env() {
    err_register(kErrorNames, std::size(kErrorNames), "backend/server/drv", "drv_ex_start");
    drv_logger = service_logger;
    ns_rpc_on_log_app = drv_param_log_drv ? cb_ns_rpc_log_app : nullptr;
    cron_init(drv_param_calendar_file);
    names.clear();
    free_params();
    drv_param_log_app = service_param_log_app;
    drv_param_log_api = service_param_log_api;
    if (file_exists(param_vars_file)) {
        log("vars file found: %s", param_vars_file);
    } else {
        log("error: vars file not found: %s", param_vars_file ? param_vars_file : "");
    }
    // The store is used only when both a path and the save flag are set.
    values_in_use = param_values_file && param_save_values;
    values_err = false;
    if (values_in_use) {
        if (file_exists(param_values_file)) log("values file found: %s", param_values_file);
        log("open values file: %s", param_values_file);
        const int err = kvdb_open(&values, param_values_file, param_values_enable_wal);
        if (err) log("error: %s", errstr(err));
        // The failure decision comes from readiness, not from the error code that was logged.
        values_err = !kvdb_ready(&values);
    }
    first_load = true;
    if (drv_on_init) drv_on_init();
}

void start() {
    running = true;
    if (drv_on_ready) drv_on_ready();
}

}  // namespace drv_internal

void drv_ex_start(const char *) {
    // The argument is ignored.
    init_env();
    start();
}

// Every attempt unloads first and bumps drv_sn, whether or not the file then parses.
void drv_load_vars() {
    unload_vars();
    drv_sn++;
    log("upload vars");
    log("load file: %s", param_vars_file ? param_vars_file : "");
    int64_t size = 0;
    // errno is cleared so that a null text with errno still 0 can be reported as an empty file.
    errno = 0;
    char *text = file_read(param_vars_file, &size);
    const int read_errno = errno;
    log("parse json: %u bytes", static_cast<unsigned>(size));
    json_token *root = text ? json_read(text, static_cast<int32_t>(size)) : nullptr;
    const char *fault = nullptr;
    if (text == nullptr) {
        fault = param_vars_file == nullptr ? "no path set"
                : read_errno != 0          ? strerror(read_errno)
                                           : "empty file";
    } else if (root == nullptr) {
        fault = "does not parse as JSON (cut short?)";
    } else if (!json_is_object(root)) {
        // A text that is not an object (the tokenizer takes a bare word as a value) is no vars
        // file; taking it as an empty one would lose the values the next good file carries over.
        fault = "not a JSON object";
        json_free(root);
        root = nullptr;
    }
    // On failure the previous table stays in old_vars and its file stays loaded, so a later good
    // file can still carry its values over; loaded stays false.
    if (!root) {
        free(text);
        log("error while parsing json");
        if (drv_on_load_failed) drv_on_load_failed(param_vars_file, fault);
    } else {
        log("json parsed");
        take_signature(root);
        drv_keys_vars = json_tok(root, "keys/vars");
        drv_rows_vars = json_tok(root, "rows/vars");
        rows_nodes = json_tok(root, "rows/nodes");
        jkr_init(&jkr_vars, drv_keys_vars, drv_rows_vars);
        jkr_init(&jkr_nodes, json_tok(root, "keys/nodes"), rows_nodes);
        load_nodes();
        load_vars_rows();
        // The old table is freed before the old file because free_table reads each name's first
        // byte, and most names point into that file.
        free_old_table();
        names.clear();
        // With duplicate names the later row wins. Example: rows 2 and 7 both named "a" give
        // names["a"] = 7.
        for (int32_t i = 0; i < drv_vars_count; i++) names[drv_vars[i].name] = i;
        if (values_in_use && !values_err) cleanup_values();
        json_free(file_json);
        free(file_data);
        file_data = text;
        file_json = root;
        log("vars loaded");
        loaded = true;
        log("resubscribe active connections");
        update_renew();
        fire_event_upload(nullptr);
        if (drv_on_after_upload) drv_on_after_upload();
        check_subscribes();
    }
    // This runs after the first attempt only, whether it succeeded or not.
    if (first_load) {
        first_load = false;
        if (drv_on_start) drv_on_start();
    }
}

void drv_ex_routine() {
    // clk is refreshed even while not running.
    clk = ns_clock();
    if (!running) return;
    const uint64_t now = static_cast<uint64_t>(clk);
    // Before the report, so that the variables it gives or takes are reported in this pass, and
    // before the queue goes out, so that no change reaches a subscription that lost its variable.
    update_recheck();
    check_subscribes();
    if (changes.count > 0) {
        log("changes: %u", static_cast<unsigned>(changes.count));
        update_send(reinterpret_cast<const drv_change *>(changes.data), changes.count);
        free_changes();
    }
    // A save needs a nonzero interval, that interval elapsed, and at least one pending change.
    if (param_values_save_interval && now - last_save >= param_values_save_interval && need_save) {
        last_save = now;
        save_values();
    }
    if (drv_default_param_check_file && now - last_file_check >= kCheckFileMs) {
        last_file_check = now;
        const uint32_t modified = file_modified(param_vars_file);
        const uint64_t size = file_size(param_vars_file);
        // The noted time and size are updated even when the reload fails, so a broken file is
        // parsed again only after it changes.
        if (modified != noted_modified || size != noted_size) {
            drv_load_vars();
            noted_modified = modified;
            noted_size = size;
        }
    }
    if (drv_on_loop) drv_on_loop();
}

// Only variables flagged unsaved are written, and each flag is cleared before its record is
// written. A record is 22 bytes plus the payload, for example 27 bytes for a 5-byte payload. One
// sync covers the whole pass.
void save_values() {
    if (!values_in_use || values_err) return;
    log("save %ju values", static_cast<uintmax_t>(need_save));
    for (int32_t i = 0; i < drv_vars_count; i++) {
        drv_var *v = &drv_vars[i];
        if (!(v->flags & DRV_VAR_UNSAVED)) continue;
        v->flags &= static_cast<uint16_t>(~DRV_VAR_UNSAVED);
        const uint32_t plen = v->payload ? static_cast<uint32_t>(v->payload_len) : 0;
        uint8_t *rec = kvdb_set(&values, v->name, nullptr, kValueRecordHead + plen);
        if (!rec) continue;
        htonllb(rec, static_cast<uint64_t>(drv_var_time(v)));
        // A variable without a value is stored as kNoValue, which restore_value reads back as no
        // value.
        htondb(rec + 8, v->flags & DRV_VAR_HAS_VALUE ? v->value : kNoValue);
        htonsb(rec + 16, static_cast<uint16_t>(v->error));
        htonlb(rec + 18, plen);
        if (plen) memcpy(rec + kValueRecordHead, v->payload, plen);
    }
    kvdb_sync(&values);
    log("saved");
    need_save = 0;
}

namespace drv_internal {

// The exit hook runs after the table is unloaded; running is cleared last.
void stop() {
    if (param_values_save_interval) save_values();
    unload_vars();
    if (drv_on_exit) drv_on_exit();
    running = false;
}

void free_all() {
    if (drv_on_free) drv_on_free();
    if (values_in_use) kvdb_close(&values);
    values_in_use = false;
    names.clear();
    free_old_table();
    free_changes();
    vec_free(&changes);
    // Vectors are reset to empty with their element sizes so that a later init_env can use them
    // again.
    changes = vec{0, 0, sizeof(drv_change), nullptr};
    free_params();
    vec_free(&var_params);
    var_params = vec{0, 0, sizeof(drv_var_param), nullptr};
    json_free(file_json);
    free(file_data);
    file_json = nullptr;
    file_data = nullptr;
    free(drv_signature);
    drv_signature = nullptr;
    // The timers and noted file state are zeroed so that a restarted driver checks and reloads the
    // file afresh.
    last_save = 0;
    last_file_check = 0;
    noted_modified = 0;
    noted_size = 0;
    cron_free();
}

}  // namespace drv_internal

// The table is unloaded before anything it uses is freed.
void drv_ex_stop() {
    stop();
    free_all();
}
