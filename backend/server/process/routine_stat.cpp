// The statistics polling of three siblings and the daily calendar download, two routines of the
// periodic pass.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "err.h"
#include "errors.h"
#include "file.h"
#include "gw.h"
#include "init.h"
#include "json.h"
#include "ns_http.h"
#include "ns_rpc.h"
#include "param.h"
#include "routine.h"
#include "service.h"

namespace {

uint64_t stat_timer = 0;
uint64_t calendar_timer = 0;

constexpr uint64_t kCalendarInterval = 86400000;
constexpr uint16_t kCalendarTimeout = 10000;

// The previous answers the rates are taken against.
uint64_t core_time = 0;
uint64_t gateway_time = 0;
int64_t gateway_startup = 0;
int64_t gateway_incoming = 0;
int64_t gateway_outgoing = 0;

// The gate of the periodic pass: unsigned difference, and the clock read again for the timer.
bool passes(uint64_t *timer, uint64_t interval) {
    if (routine_clock_mono() - *timer < interval) return false;
    *timer = routine_clock_mono();
    return true;
}

void ask(const service_entry *entry, const char *method, ns_rpc_response_cb cb) {
    if (entry != nullptr && entry->link != nullptr && entry->connected != 0)
        ns_rpc_request(entry->link, method, nullptr, 0, cb, nullptr);
}

// The result of an answer without error, or null.
const json_token *result_of(const ns_rpc_resp *resp) {
    if (resp == nullptr || resp->error != nullptr) return nullptr;
    return resp->result;
}

// Growth per second of a counter between two answers, the differences taken unsigned.
double per_second(int64_t now_value, int64_t last_value, uint64_t now, uint64_t last) {
    return double(uint64_t(now_value) - uint64_t(last_value)) * 1000.0 / double(now - last);
}

}  // namespace

void stat_routine() {
    if (!passes(&stat_timer, param_stat_polling_interval)) return;
    ask(srv_supervisor, "info", cb_supervisor_info);
    ask(srv_core, "info", cb_core_info);
    ask(srv_drv_gateway, "driver_stat", cb_driver_gateway_stat);
    gw_count(&stat_gateway_count, &stat_gateway_duvoze);
}

void cb_supervisor_info(ns_rpc_req *, ns_rpc_resp *resp, void *) {
    const json_token *r = result_of(resp);
    if (r == nullptr) return;
    stat_supervisor_app_count = json_int(r, "app_count");
    stat_supervisor_app_runnings = json_int(r, "app_runnings");
    stat_supervisor_app_errors = json_int(r, "app_errors");
    stat_supervisor_space_free = json_int(r, "space_free");
    stat_supervisor_space_total = json_int(r, "space_total");
    stat_supervisor_mem_usage = json_int(r, "mem_usage");
    stat_supervisor_mem_total = json_int(r, "mem_total");
    stat_supervisor_cpu_usage = json_dbl(r, "cpu_usage");
    stat_supervisor_cpu_usage_avg = json_dbl(r, "cpu_usage_avg");
}

void cb_core_info(ns_rpc_req *, ns_rpc_resp *resp, void *) {
    const json_token *r = result_of(resp);
    if (r == nullptr) return;
    const uint64_t now = routine_clock_mono();
    const int64_t changes = json_int(r, "changes");
    stat_core_vars = int32_t(json_int(r, "vars"));
    // Two answers within one millisecond give no rate rather than a division by zero.
    if (stat_core_changes != 0 && now != core_time)
        stat_signals_per_second = per_second(changes, stat_core_changes, now, core_time);
    stat_core_changes = changes;
    core_time = now;
}

void cb_driver_gateway_stat(ns_rpc_req *, ns_rpc_resp *resp, void *) {
    const json_token *r = result_of(resp);
    if (r == nullptr) return;
    const uint64_t now = routine_clock_mono();
    const int64_t startup = json_int(r, "startup_time");
    const int64_t incoming = json_int(r, "incoming_traffic");
    const int64_t outgoing = json_int(r, "outgoing_traffic");
    if (gateway_time != 0 && startup == gateway_startup && now != gateway_time) {
        stat_gateway_incoming_traffic_per_second =
            per_second(incoming, gateway_incoming, now, gateway_time);
        stat_gateway_outgoing_traffic_per_second =
            per_second(outgoing, gateway_outgoing, now, gateway_time);
        stat_gateway_incoming_traffic += incoming - gateway_incoming;
        stat_gateway_outgoing_traffic += outgoing - gateway_outgoing;
    }
    gateway_startup = startup;
    gateway_incoming = incoming;
    gateway_outgoing = outgoing;
    gateway_time = now;
}

// ---- Calendar download ----

void sync_calendar_routine() {
    if (param_sync_calendar_enabled == 0 || !passes(&calendar_timer, kCalendarInterval)) return;
    sync_calendar_last_time = uint32_t(routine_clock_wall() / 1000);
    const char *base = param_sync_calendar_url != nullptr ? param_sync_calendar_url : "";
    const char *key = param_sync_calendar_apikey;
    // The key is a credential: the log shows where it goes, never the key.
    app_log(0, "request sync calendar: %s/api/system_get_calendar%s", base,
            key != nullptr ? "?quor_apikey=<apikey>" : "");
    const std::string url = std::string(base) + "/api/system_get_calendar" +
                            (key != nullptr ? std::string("?quor_apikey=") + key : "");
    // Verified whenever the address is https: the calendar's source is named by the setting,
    // and a calendar from anyone else would change when schedules run.
    ns_http_request(url.c_str(), "GET", nullptr, nullptr, 1, kCalendarTimeout,
                    cb_sync_calendar_routine, nullptr);
}

namespace {

void calendar_failed(uint16_t code, const char *message) {
    sync_calendar_last_error = code;
    app_log(0, "response sync calendar error: %s", message != nullptr ? message : "");
}

// A 200's calendar replaces the file only when it differs, so the file's time tells when the
// calendar last changed; the replacement is whole, since the schedules read the file at any time.
void store_calendar(const char *text) {
    if (text == nullptr || param_calendar_file == nullptr) return;
    int64_t len = 0;
    char *old = file_read(param_calendar_file, &len);
    const size_t n = strlen(text);
    const bool same = old != nullptr && size_t(len) == n && memcmp(old, text, n) == 0;
    free(old);
    if (same) return;
    if (const int rc = file_replace(param_calendar_file, text, int64_t(n)); rc != 0)
        app_log(0, "sync calendar: can't write %s: %s", param_calendar_file, strerror(rc));
}

}  // namespace

int cb_sync_calendar_routine(ns_http_conn *, int event, void *data, void *) {
    if (event != NS_HTTP_EV_RESPONSE || data == nullptr) return 0;
    const auto *resp = static_cast<const http_response *>(data);
    if (resp->error != 0) {
        calendar_failed(resp->error,
                        resp->error_message != nullptr ? resp->error_message : errstr(resp->error));
        return 0;
    }
    json_token *body =
        resp->body != nullptr ? json_safe(resp->body, int32_t(resp->body_length)) : nullptr;
    if (resp->status_code == 200) {
        std::string shown(resp->body != nullptr ? resp->body : "", resp->body_length);
        if (shown.size() >= 64) shown = shown.substr(0, 60) + "...";
        app_log(0, "response sync calendar: %s", shown.c_str());
        sync_calendar_last_error = 0;
        const json_token *cal = json_param_tok(body, "calendar");
        if (cal != nullptr && cal->type == JSON_STRING) store_calendar(json_toktostr(cal));
    } else if (resp->status_code == 400 && body != nullptr && body->type == JSON_OBJECT &&
               uint16_t(json_int(body, "code")) != 0) {
        calendar_failed(uint16_t(json_int(body, "code")), json_str(body, "message"));
    } else {
        // Also a 400 that names no code: a failure all the same, never the 0 of a good answer.
        char message[64];
        snprintf(message, sizeof message, "server respond with code %u",
                 uint32_t(resp->status_code));
        calendar_failed(NS_HTTP_ERROR_RESPONSE, message);
    }
    json_free(body);
    return 0;
}
