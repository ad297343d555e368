/*
 * Answers the system methods and keeps the "ddos" table for its subscribers. Every answer is built
 * in the shared scratch writer temp_str and sent at once, so nothing may be left in it across
 * calls. Each handler returns at once when one of its access or parameter checks fails, without
 * answering here. The clock methods change this process's correction and zone, never the machine's
 * clock. The three address methods share ddos_each. update_ddos_subs serves both a single new
 * subscriber and every live one.
 */
#include "api_sys.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api.h"
#include "api_list.h"
#include "cron.h"
#include "errors.h"
#include "file.h"
#include "init.h"
#include "jrnl.h"
#include "json.h"
#include "jstr.h"
#include "ns.h"
#include "ns_ddos.h"
#include "ns_rpc.h"
#include "obj.h"
#include "obj_view.h"
#include "param.h"
#include "prj_path.h"
#include "time_.h"
#include "var.h"

namespace {

// A calendar file holds whole year records of this many hexadecimal characters.
constexpr size_t kCalendarRecord = 96;

// The clock may be set within the years 2000 to 2100 only: a time sent in milliseconds, or any
// other slip, would otherwise stamp every journal entry and log file with a year nobody reads.
bool settable_time(uint64_t seconds) {
    // The range is [2000-01-01, 2101-01-01), so the whole of 2100 is allowed. For example,
    // 1700000000 passes, while the same moment sent in milliseconds, 1700000000000, lies far past
    // the end and is refused.
    const auto first = uint64_t(time_from_ymdhms(2000, 1, 1, 0, 0, 0));
    const auto past = uint64_t(time_from_ymdhms(2101, 1, 1, 0, 0, 0));
    return seconds >= first && seconds < past;
}

// The answer built in the shared scratch writer, which is free again once it is sent.
void answer(ns_rpc_req *req, const jstr *w) {
    // The writer's bytes go out as the result as they stand, so they must already be complete
    // JSON.
    ns_rpc_response_raw_result(req, w->buf, int64_t(w->len));
}

// Resetting discards whatever an earlier caller left in temp_str, so each answer must be sent
// before the next one is started here.
jstr *start_object() {
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_obj(w);
    return w;
}

}  // namespace

void api_system_ready(ns_rpc_req *req) {
    jstr *w = start_object();
    jstr_akey_int(w, "startup", 0, stat_time_startup);
    jstr_akey_int(w, "version_number", 0, SERVER_VERSION_NUMBER);
    jstr_akey_astr(w, "version_date", 0, SERVER_VERSION_DATE, 0);
    jstr_akey_bool(w, "cache", 0, param_js_cache_worker != 0);
    jstr_akey_int(w, "save_counter", 0, save_counter);
    jstr_cls_obj(w);
    answer(req, w);
}

void api_system_get_calendar(ns_rpc_req *req) {
    // A calendar with public access needs no user. Without it, only a request whose link has a
    // user is answered.
    if (param_calendar_public_access == 0 && api_is_user(req) == 0) return;
    // A missing file gives null text and a length of 0, so the member is written as null, and the
    // free below is a no-op.
    char *text = file_read_text(param_calendar_file);
    jstr *w = start_object();
    obj_view_text_member(w, "calendar", text, text != nullptr ? int64_t(strlen(text)) : 0);
    jstr_akey_uint(w, "edited", 0, file_modified(param_calendar_file));
    free(text);
    // The download's state is added only while it is enabled, so clients must treat these three
    // members as optional.
    if (param_sync_calendar_enabled != 0) {
        jstr_akey_uint(w, "sync_last_time", 0, sync_calendar_last_time);
        jstr_akey_uint(w, "sync_last_error", 0, sync_calendar_last_error);
        jstr_akey_ustr(w, "sync_url", 0, param_sync_calendar_url, 0);
    }
    jstr_cls_obj(w);
    answer(req, w);
}

void api_system_set_calendar(ns_rpc_req *req) {
    if (!api_is_admin_writer(req) || api_required(req, "calendar") == 0) return;
    const json_token *cal = json_param_tok(req->params, "calendar");
    // The text must be a string whose token length is a whole number of year records. For example,
    // 192 characters, which is two records, is accepted, and 100 is refused.
    if (cal->type != JSON_STRING || size_t(json_tol(cal)) % kCalendarRecord != 0) {
        ns_rpc_response_err(req, SERVER_ERROR_INVALID_FORMAT);
        return;
    }
    // Replaced whole: the schedules read the file at any moment.
    ns_rpc_response(req, file_replace(param_calendar_file, json_toktostr(cal), json_tol(cal)));
}

void api_system_time(ns_rpc_req *req) {
    jstr *w = start_object();
    jstr_akey_uint(w, "time", 0, time_ms());
    // The offsets are in seconds and are shown in minutes, so 7200 becomes 120.
    jstr_akey_int(w, "zone", 0, time_zone_offset() / 60);
    jstr_akey_uint(w, "os_time", 0, time_ms_real());
    jstr_akey_int(w, "os_zone", 0, time_get_system_zone() / 60);
    jstr_cls_obj(w);
    answer(req, w);
}

void api_system_reset_time(ns_rpc_req *req) {
    if (!api_is_admin_writer(req)) return;
    time_reset_correction();
    jrnl(req, JRNL_RESET_TIME);
    ns_rpc_response_true(req);
}

void api_system_set_time(ns_rpc_req *req) {
    if (!api_is_admin_writer(req) || api_required(req, "time") == 0) return;
    const uint64_t seconds = json_uint(req->params, "time");
    const int64_t minutes = json_int(req->params, "zone");
    if (!settable_time(seconds)) {
        ns_rpc_response_err(req, SERVER_ERROR_INVALID_FORMAT);
        return;
    }
    // The correction is the gap in ms between the wanted time and the corrected clock now. For
    // example, wanting 1700000000 s while time_ms() reads 1699999990000 gives +10000. The year
    // bound keeps seconds*1000 from overflowing.
    time_correct(int64_t(seconds * 1000 - time_ms()));
    // The zone arrives in minutes and is stored in seconds, so 60 becomes 3600.
    time_set_zone(int32_t(minutes * 60));
    jrnl(req, JRNL_SET_TIME, "value", double(seconds));
    // Browsers are told to reload so that they pick up the new clock and zone.
    prj_need_refresh(1);
    ns_rpc_response_true(req);
}

void api_system_html_files(ns_rpc_req *req) {
    if (api_required(req, "folder") == 0) return;
    // file_subpath yields null for a folder it will not resolve below html_dir. The returned path
    // is owned here and freed after the listing.
    char *dir = file_subpath(param_html_dir, api_scalar_param(req, "folder"));
    if (dir == nullptr) {
        ns_rpc_response_err(req, SERVER_ERROR_OPERATION_FAILED);
        return;
    }
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_arr(w);
    // A folder that cannot be opened still answers []. The dot test skips "." and "..", along with
    // every hidden entry.
    if (DIR *d = opendir(dir); d != nullptr) {
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            struct stat st;
            // With flags of 0, links are followed, so a link is listed as the kind of its target.
            // An entry removed between readdir and fstatat is skipped.
            if (fstatat(dirfd(d), e->d_name, &st, 0) != 0) continue;
            const bool is_dir = S_ISDIR(st.st_mode);
            // Anything that is neither a folder nor a regular file, such as a socket or a device,
            // is left out.
            if (!is_dir && !S_ISREG(st.st_mode)) continue;
            jstr_opn_obj(w);
            jstr_akey_ustr(w, "name", 0, e->d_name, 0);
            if (!is_dir) jstr_akey_int(w, "size", 0, st.st_size);
            jstr_akey_astr(w, "type", 0, is_dir ? "dir" : "file", 0);
            jstr_cls_obj(w);
        }
        closedir(d);
    }
    jstr_cls_arr(w);
    free(dir);
    answer(req, w);
}

void api_system_info(ns_rpc_req *req) {
    if (api_is_admin(req) == 0) return;
    jstr *w = start_object();
    jstr_akey_int(w, "version_number", 0, SERVER_VERSION_NUMBER);
    jstr_akey_astr(w, "version_date", 0, SERVER_VERSION_DATE, 0);
    jstr_akey_int(w, "time_startup", 0, stat_time_startup);
    jstr_akey_uint(w, "time_stamp", 0, time_ms());
    jstr_akey_int(w, "time_zone", 0, time_zone_offset() / 60);
    jstr_akey_int(w, "total_vars", 0, var_count);
    jstr_akey_uint(w, "physical_vars", 0, stat_physical_vars_cnt);
    jstr_akey_uint(w, "trend_vars", 0, stat_trend_vars_cnt);
    jstr_akey_uint(w, "alarm_vars", 0, stat_alarm_vars_cnt);
    jstr_akey_int(w, "signals", 0, stat_core_changes);
    jstr_akey_dbl(w, "signals_per_second", 0, stat_signals_per_second);
    jstr_akey_uint(w, "gateway_count", 0, stat_gateway_count);
    jstr_akey_uint(w, "gateway_duvoze", 0, stat_gateway_duvoze);
    jstr_akey_int(w, "gateway_incoming_traffic", 0, stat_gateway_incoming_traffic);
    jstr_akey_int(w, "gateway_outgoing_traffic", 0, stat_gateway_outgoing_traffic);
    jstr_akey_dbl(w, "gateway_incoming_traffic_per_second", 0,
                  stat_gateway_incoming_traffic_per_second);
    jstr_akey_dbl(w, "gateway_outgoing_traffic_per_second", 0,
                  stat_gateway_outgoing_traffic_per_second);
    jstr_akey_int(w, "service_count", 0, stat_supervisor_app_count);
    jstr_akey_int(w, "service_runnings", 0, stat_supervisor_app_runnings);
    jstr_akey_int(w, "service_errors", 0, stat_supervisor_app_errors);
    jstr_akey_int(w, "space_free", 0, stat_supervisor_space_free);
    jstr_akey_int(w, "space_total", 0, stat_supervisor_space_total);
    jstr_akey_int(w, "mem_usage", 0, stat_supervisor_mem_usage);
    jstr_akey_int(w, "mem_total", 0, stat_supervisor_mem_total);
    jstr_akey_dbl(w, "cpu_usage", 0, stat_supervisor_cpu_usage);
    jstr_akey_dbl(w, "cpu_usage_avg", 0, stat_supervisor_cpu_usage_avg);
    jstr_akey_uint(w, "connections", 0, ns_stat_active_tcp_connections);
    jstr_akey_uint(w, "accepts", 0, ns_stat_tcp_accept_requests);
    jstr_akey_uint(w, "subscriptions", 0, ns_rpc_stat_subscriptions_count);
    jstr_cls_obj(w);
    answer(req, w);
}

void api_system_reboot(ns_rpc_req *req) {
    if (!api_is_admin_writer(req)) return;
    // The flag is only a request. The periodic pass acts on it later, after this answer has gone
    // out.
    reboot = 1;
    jrnl(req, JRNL_REBOOT);
    ns_rpc_response_true(req);
}

void api_system_check_cron(ns_rpc_req *req) {
    if (api_is_user(req) == 0 || api_required(req, "cron") == 0) return;
    uint64_t due = 0;
    // A missing text answers 0. When the text does not parse, due keeps its starting 0.
    if (const char *text = api_scalar_param(req, "cron"); text != nullptr) cron_check(text, &due);
    ns_rpc_response_int(req, int64_t(due));
}

// ---- Flood guard ----

namespace {

// The common body of the three address methods: the entry first, then each address of the array.
// False when the checks refused the request, which is then answered.
bool ddos_each(ns_rpc_req *req, int event, void (*each)(const char *ip)) {
    // The checks run in this order: administrator, "ip" present, write access. The first one that
    // fails ends the request.
    if (api_is_admin(req) == 0 || api_required(req, "ip") == 0 || api_is_write_access(req) == 0)
        return false;
    std::vector<const json_token *> list;
    // api_list_read refuses oversized lists itself, before anything is journalled.
    if (!api_list_read(req, "ip", &list)) return false;
    int32_t len = 0;
    // The whole "ip" value is journalled before any address is acted on, so an entry exists even
    // when every element is skipped.
    char *data = json_stringify(json_param_tok(req->params, "ip"), &len);
    jrnl(req, event, "data", data);
    free(data);
    for (const json_token *ip : list)
        if (ip->type == JSON_STRING) each(json_toktostr(ip));
    ns_rpc_response_true(req);
    return true;
}

}  // namespace

void api_ddos_forget(ns_rpc_req *req) {
    // The forced pass runs only after the answer has been sent, and only when the checks let the
    // request through.
    if (ddos_each(req, JRNL_DDOS_FORGET, ns_ddos_forget)) ns_ddos_routine(1);
}

void api_ddos_block(ns_rpc_req *req) {
    // A lambda that captures nothing converts to the plain function pointer that ddos_each takes.
    ddos_each(req, JRNL_ADMIN_DDOS_BLOCK, [](const char *ip) { ns_ddos_set_blocked(ip, 1); });
}

void api_ddos_unblock(ns_rpc_req *req) {
    ddos_each(req, JRNL_ADMIN_DDOS_UNBLOCK, [](const char *ip) { ns_ddos_set_blocked(ip, 0); });
}

int api_sys_ddos_rule(ns_rpc_subscription *sub) {
    return api_is_admin_con(sub->rpc) == 0 ? SERVER_ERROR_ACCESS_DENIED : 0;
}

void api_cb_ddos_subscribed(ns_rpc_subscription *sub) {
    // A nonzero code from the rule closes the subscription with that code.
    if (const int code = api_sys_ddos_rule(sub)) {
        ns_rpc_subscription_close(sub, nullptr, code, nullptr);
        return;
    }
    // Passing null records sends the full table to this one subscriber only.
    update_ddos_subs(sub, nullptr, 0);
}

// ---- The "ddos" table ----

namespace {

// The guard's rates are smoothed doubles; the table shows them whole, halves away from zero.
int64_t whole(double rate) {
    // llround rounds halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
    return int64_t(std::llround(rate));
}

}  // namespace

void update_ddos_subs(ns_rpc_subscription *sub, ns_ddos_ip **recs, uint32_t count) {
    // While "ddos" has no subscriber, nothing is built and temp_str is left untouched.
    if (ns_rpc_subscription_count("ddos") == 0) return;
    // ns_ddos_get_list supplies both the records and their count, replacing whatever count the
    // caller gave.
    if (recs == nullptr) recs = ns_ddos_get_list(&count);
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_obj(w);
    jstr_akey(w, "keys", 0);
    jstr_opn_arr(w);
    // The keys must stay in the same order as the columns each row writes below.
    for (const char *key : {"ip", "authorized", "blocked", "deleted", "accepted", "accepts", "recv",
                            "sent", "http_req", "http_res", "ws_inc", "ws_out"})
        jstr_astr(w, key, 0);
    jstr_cls_arr(w);
    jstr_akey(w, "rows", 0);
    jstr_opn_arr(w);
    for (uint32_t i = 0; recs != nullptr && i < count; i++) {
        const ns_ddos_ip *r = recs[i];
        jstr_opn_arr(w);
        jstr_astr(w, r->ip, 0);
        jstr_uint(w, r->authorized_since);
        jstr_uint(w,
                  r->blocked_since != 0 ? uint64_t(r->blocked_since) + param_ddos_block_time : 0);
        jstr_int(w, (r->flags & NS_DDOS_F_REMOVE) != 0 ? 1 : 0);
        jstr_uint(w, r->active);
        for (const ns_ddos_stat *s : {&r->accepts, &r->received, &r->sent, &r->http_requests,
                                      &r->http_responses, &r->ws_frames_in, &r->ws_frames_out})
            jstr_int(w, whole(s->rate));
        jstr_cls_arr(w);
    }
    jstr_cls_arr(w);
    jstr_cls_obj(w);
    // With a subscriber, only that subscriber gets the table. With none, it goes to the "ddos"
    // event, which reaches every live subscription.
    ns_rpc_subscription_data(sub, sub != nullptr ? nullptr : "ddos", w->buf, int32_t(w->len));
}
