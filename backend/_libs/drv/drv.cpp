// The variable table: writes, the change rule, the change queue, lookups, the time gate, the row
// getters and the variable log.
#include "drv.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drv_internal.h"
#include "err.h"
#include "jstr.h"
#include "mem.h"
#include "ns_rpc.h"
#include "str.h"
#include "time_.h"

drv_var *drv_vars = nullptr;
int32_t drv_vars_count = 0;
uint8_t *drv_vars_data = nullptr;
uint8_t *drv_nodes_data = nullptr;
int32_t drv_nodes_count = 0;
char *drv_signature = nullptr;
uint32_t drv_sn = 0;
json_token *drv_keys_vars = nullptr;
json_token *drv_rows_vars = nullptr;
uint64_t stat_changes = 0;
vec var_params = {0, 0, sizeof(drv_var_param), nullptr};
json_token **var_param_tokens = nullptr;

uint8_t drv_param_log_var = 0;
// Passed as rand_phase to every period gate of drv_is_time_ex.
uint8_t drv_param_rand_period = 0;

// change consults this only for a variable that already has a time. A non-zero result accepts the
// write.
int (*drv_on_compare)(int32_t, double, int16_t) = cb_compare;
void (*drv_on_before_var_changed)(int32_t, int64_t, double, int16_t) = nullptr;
void (*drv_on_after_var_changed)(int32_t, int64_t, double, int16_t) = nullptr;
void (*drv_on_var_pushed)(int32_t) = nullptr;

namespace drv_internal {

// Lookups answer -1 until loaded is set.
std::unordered_map<std::string_view, int32_t> names;
// Filled by drv_push_change. Each entry owns its payload copy, and free_changes releases it.
vec changes = {0, 0, sizeof(drv_change), nullptr};
// Incremented once per variable when it gains DRV_VAR_UNSAVED, not once per write.
uint64_t need_save = 0;
// Given as `now` to the period gates of drv_is_time_ex. A value of 0 makes cron_check_period read
// time_clock itself.
int64_t clk = 0;
bool loaded = false;
bool flg_collect_params = false;
jkr_reader jkr_vars;
jkr_reader jkr_nodes;
json_token *rows_nodes = nullptr;

// Payloads are freed before the reset, since the entries are their only owners.
void free_changes() {
    auto *list = reinterpret_cast<drv_change *>(changes.data);
    for (int32_t i = 0; i < changes.count; i++) free(list[i].payload);
    vec_reset(&changes);
}

}  // namespace drv_internal

using namespace drv_internal;

namespace {

// 10^r for the roundings below DRV_ROUND_EXACT.
constexpr double kPow10[DRV_ROUND_EXACT] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23};

bool valid(int32_t index) {
    return index >= 0 && index < drv_vars_count;
}

// The time is split into 32 low bits and 16 high bits, and bits above 48 are dropped. For
// 0x000100000005, time_lo is 5 and time_hi is 1.
void set_time(drv_var *v, int64_t t) {
    v->time_lo = static_cast<uint32_t>(t);
    v->time_hi = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(t) >> 32));
}

// Stores an accepted write; the common path of the value and error writes.
int change(int32_t index, int64_t time, double value, int16_t error) {
    // A time of 0 stands for the current wall clock.
    if (time == 0) time = static_cast<int64_t>(time_ms());
    drv_var *v = &drv_vars[index];
    // A variable whose time is 0 takes any write without comparing. drv_change_payload zeroes the
    // time, so the next write after a payload change is always stored.
    if (drv_var_time(v) != 0 && !drv_on_compare(index, value, error)) return 0;
    // Set before the callbacks. drv_push_change consumes and clears it.
    v->flags |= DRV_VAR_CHANGED;
    if (drv_on_before_var_changed) drv_on_before_var_changed(index, time, value, error);
    v->value = value;
    set_time(v, time);
    v->error = error;
    if (!(v->flags & DRV_VAR_UNSAVED)) {
        v->flags |= DRV_VAR_UNSAVED;
        need_save++;
    }
    if (drv_on_after_var_changed) drv_on_after_var_changed(index, time, value, error);
    return 1;
}

// The parent array of the row chooses the reader. A row of any other array gives null, and the
// getters then return their default.
jkr_reader *reader_of(const json_token *row) {
    const json_token *parent = json_parent(row);
    if (!parent) return nullptr;
    if (parent == drv_rows_vars) return &jkr_vars;
    if (parent == rows_nodes) return &jkr_nodes;
    return nullptr;
}

// A failed vec_add drops the entry silently.
void collect(const char *name, const char *def) {
    if (!flg_collect_params) return;
    auto *p = static_cast<drv_var_param *>(vec_add(&var_params, nullptr));
    if (!p) return;
    p->name = name;
    p->def = str_dup(def);
}

}  // namespace

// time_hi is sign-extended before the shift, which mirrors set_time.
int64_t drv_var_time(const drv_var *v) {
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(v->time_hi)) << 32 |
                                v->time_lo);
}

int drv_var_round(const drv_var *v) {
    return (v->flags & DRV_VAR_ROUND_MASK) >> DRV_VAR_ROUND_SHIFT;
}

// With rounding 2, 1.234 and 1.2349 both round to 123 and are rejected, while 1.236 rounds to 124
// and is accepted. A changed error or any NaN is always accepted.
int cb_compare(int32_t index, double value, int16_t error) {
    const drv_var *v = &drv_vars[index];
    if (error != v->error) return 1;
    if (std::isnan(value) || std::isnan(v->value)) return 1;
    const int r = drv_var_round(v);
    // kPow10 has only DRV_ROUND_EXACT entries, so higher roundings compare exactly.
    if (r >= DRV_ROUND_EXACT) return value != v->value;
    return std::round(value * kPow10[r]) != std::round(v->value * kPow10[r]);
}

int drv_change_value(int32_t index, int64_t time, double value) {
    if (!valid(index)) return 0;
    // The flag is set even when the compare rejects the write.
    drv_vars[index].flags |= DRV_VAR_HAS_VALUE;
    if (!change(index, time, value, 0)) return 0;
    drv_log_var("%s = %.*g", drv_vars[index].name, 16, value);
    return 1;
}

int drv_change_error(int32_t index, int64_t time, int16_t error) {
    if (!valid(index)) return 0;
    drv_var *v = &drv_vars[index];
    // Clearing the error of a variable that never received a value reports DRV_ERROR_WAIT_DATA
    // instead. The stored value is kept as it is.
    if (error == 0 && !(v->flags & DRV_VAR_HAS_VALUE)) error = DRV_ERROR_WAIT_DATA;
    if (!change(index, time, v->value, error)) return 0;
    drv_log_var("%s = [%u] %s", v->name, static_cast<unsigned>(static_cast<uint16_t>(error)),
                errstr(error));
    return 1;
}

int drv_change_value_error(int32_t index, int64_t time, double value, int16_t error) {
    if (!valid(index)) return 0;
    drv_vars[index].flags |= DRV_VAR_HAS_VALUE;
    if (!change(index, time, value, error)) return 0;
    drv_log_var("%s = %.*g, %s", drv_vars[index].name, 16, value, error ? errstr(error) : "ok");
    return 1;
}

// A null text clears the payload. A length of 0 or less with a text takes strlen.
int drv_change_payload(int32_t index, const char *text, int32_t len) {
    if (!valid(index)) return 0;
    drv_var *v = &drv_vars[index];
    if (!text) {
        len = 0;
    } else if (len <= 0) {
        len = static_cast<int32_t>(strlen(text));
    }
    // The log line is written even when the payload turns out to be the same.
    if (text || v->payload) drv_log_var("%s = PLD %dB", v->name, len);
    const bool same =
        text ? v->payload && v->payload_len == len && !memcmp(v->payload, text, len) : !v->payload;
    if (same) return 1;
    // CHANGED is not set here, so the payload is queued only with a later accepted value or error
    // write.
    set_time(v, 0);
    free(v->payload);
    v->payload = nullptr;
    v->payload_len = 0;
    if (text) {
        v->payload = static_cast<char *>(mem_alloc("drv", static_cast<size_t>(len) + 1));
        memcpy(v->payload, text, len);
        v->payload[len] = '\0';
        v->payload_len = len;
    }
    return 1;
}

// A second push without a new accepted write adds nothing, because the flag is cleared. The entry
// snapshots value, error, time and a copy of the payload including its terminating NUL.
void drv_push_change(int32_t index) {
    drv_var *v = &drv_vars[index];
    if (!(v->flags & DRV_VAR_CHANGED)) return;
    v->flags &= static_cast<uint16_t>(~DRV_VAR_CHANGED);
    stat_changes++;
    auto *c = static_cast<drv_change *>(vec_add(&changes, nullptr));
    if (!c) mem_out_of_memory("drv");
    c->index = index;
    c->time = drv_var_time(v);
    c->error = v->error;
    c->value = v->value;
    c->payload = nullptr;
    c->payload_len = 0;
    if (v->payload && v->payload_len > 0) {
        c->payload = static_cast<char *>(mem_alloc("drv", static_cast<size_t>(v->payload_len) + 1));
        memcpy(c->payload, v->payload, static_cast<size_t>(v->payload_len) + 1);
        c->payload_len = v->payload_len;
    }
    if (drv_on_var_pushed) drv_on_var_pushed(index);
}

int drv_change_value_and_push(int32_t index, int64_t time, double value) {
    const int r = drv_change_value(index, time, value);
    if (r) drv_push_change(index);
    return r;
}

int drv_change_error_and_push(int32_t index, int64_t time, int16_t error) {
    const int r = drv_change_error(index, time, error);
    if (r) drv_push_change(index);
    return r;
}

int drv_change_value_error_and_push(int32_t index, int64_t time, double value, int16_t error) {
    const int r = drv_change_value_error(index, time, value, error);
    if (r) drv_push_change(index);
    return r;
}

// Each variable gets its own time_ms reading and passes through the compare like any other error
// write.
void drv_push_error_to_all_vars(int16_t error) {
    for (int32_t i = 0; i < drv_vars_count; i++)
        drv_change_error_and_push(i, static_cast<int64_t>(time_ms()), error);
}

// A null name, or a lookup before loading, gives -1.
int32_t drv_index_by_name(const char *name) {
    if (!name || !loaded) return -1;
    const auto it = names.find(name);
    return it == names.end() ? -1 : it->second;
}

drv_var *drv_var_by_name(const char *name) {
    const int32_t i = drv_index_by_name(name);
    return i < 0 ? nullptr : &drv_vars[i];
}

// A cron expression takes precedence over the period. A period of 0 or less is never due.
int drv_is_time_ex(int64_t period, cron_expr *cron, uint64_t *state, uint8_t align) {
    if (cron) return cron_check_cron(0, cron, state);
    if (period <= 0) return 0;
    return cron_check_period(static_cast<uint64_t>(clk), static_cast<uint64_t>(period),
                             drv_param_rand_period, align, state);
}

// Period gates of this form align to multiples of the period.
int drv_is_time(int64_t period, cron_expr *cron, uint64_t *state) {
    return drv_is_time_ex(period, cron, state, 1);
}

// The default is recorded as text when parameters are being collected. The value is read only from
// rows of the variable or node arrays.
int64_t drv_get_param_int(json_token *row, const char *name, int64_t def) {
    if (flg_collect_params) collect(name, jstr_itoa(def));
    jkr_reader *r = reader_of(row);
    return r ? jkr_int(r, row, name, def) : def;
}

uint64_t drv_get_param_uint(json_token *row, const char *name, uint64_t def) {
    if (flg_collect_params) {
        char buf[JSTR_NUM_SHORT_SIZE];
        snprintf(buf, sizeof buf, "%ju", static_cast<uintmax_t>(def));
        collect(name, buf);
    }
    jkr_reader *r = reader_of(row);
    return r ? jkr_uint(r, row, name, def) : def;
}

double drv_get_param_dbl(json_token *row, const char *name, double def) {
    if (flg_collect_params) collect(name, jstr_dtoa(def));
    jkr_reader *r = reader_of(row);
    return r ? jkr_dbl(r, row, name, def) : def;
}

const char *drv_get_param_str(json_token *row, const char *name, const char *def) {
    collect(name, def);
    jkr_reader *r = reader_of(row);
    return r ? jkr_str(r, row, name, def) : def;
}

json_token *drv_get_param_json(json_token *row, const char *name) {
    collect(name, nullptr);
    jkr_reader *r = reader_of(row);
    return r ? jkr_tok(r, row, name) : nullptr;
}

namespace drv_internal {

// Nothing is formatted unless the RPC log hook is set. Messages are cut to 255 characters.
void log(const char *format, ...) {
    if (!ns_rpc_on_log_app) return;
    char msg[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    ns_rpc_log_app(nullptr, "%s", msg);
}

}  // namespace drv_internal

void cb_ns_rpc_log_app(ns_rpc_connection *, const char *text) {
    logger(drv_logger, " DRV %s", text);
}

// Nothing is written unless drv_param_log_var is set and a logger exists.
void drv_log_var(const char *format, ...) {
    if (!drv_param_log_var || !drv_logger) return;
    if (!format || !*format) {
        // The logger writes a bare line end, without time stamp, for an empty format, which
        // printf checking takes for a mistake.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
        logger(drv_logger, "");
#pragma GCC diagnostic pop
        return;
    }
    // The formatted message is cut to 255 characters.
    char msg[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    logger(drv_logger, " VAR [---------] %s", msg);
}
