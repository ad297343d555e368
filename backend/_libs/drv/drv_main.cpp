// The stand-alone driver service: the skeleton's callbacks, the configuration keys, and the
// methods that serve the variable table to the driver's clients. Built as a library of its own,
// so that a host that embeds the framework never links it.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfg.h"
#include "drv_internal.h"
#include "jstr.h"
#include "ns_rpc.h"
#include "service.h"

const char *drv_default_param_title = "drv_name";
const char *drv_default_param_unix_socket = "drv_name.us";
uint32_t drv_default_param_tcp_port = 11200;
const char *drv_default_param_vars_file = nullptr;
const char *drv_param_values_file = nullptr;

void (*drv_on_config)(cfg_file *) = nullptr;
void (*drv_on_conflog)(cfg_file *) = nullptr;
void (*drv_on_stop)() = nullptr;
void (*drv_on_set_var)(ns_rpc_req *, int32_t, double, const char *, int32_t) = nullptr;
int (*drv_on_set_check)(ns_rpc_req *, int32_t) = nullptr;

using namespace drv_internal;

namespace {

// The answers' writer; its block is kept between answers.
jstr out{};
// The default vars-file path made from the title.
char default_vars_file[256];

// A variable named by a text (its full name) or by anything else read as an index; -1 when no
// variable of the table is meant.
int32_t var_of(const json_token *t) {
    if (!t) return -1;
    if (json_is_str(t)) return drv_index_by_name(json_tos(t));
    const int64_t i = json_toi(t);
    return i >= 0 && i < drv_vars_count ? int32_t(i) : -1;
}

// Calls fn with every element of an array token.
template <class Fn>
void each_element(const json_token *array, Fn fn) {
    for (const json_token *el = json_first(array); el != nullptr; el = json_next(el)) fn(el);
}

void respond_out(ns_rpc_req *req) {
    ns_rpc_response_raw_result(req, out.buf, int64_t(out.len));
}

void status_row(int32_t i) {
    const drv_var *v = &drv_vars[i];
    jstr_opn_arr(&out);
    jstr_ustr(&out, v->name, 0);
    jstr_int(&out, drv_var_time(v));
    jstr_dbl_rnd(&out, v->value, drv_var_round(v));
    const bool payload = v->payload && v->payload_len > 0;
    if (v->error != 0 || payload) jstr_int(&out, v->error);
    if (payload) jstr_raw(&out, v->payload, v->payload_len);
    jstr_cls_arr(&out);
}

void api_exist(ns_rpc_req *req) {
    const json_token *names = req->params;
    int missing = 0;
    jstr_reset(&out);
    jstr_opn_arr(&out);
    if (json_is_array(names)) {
        each_element(names, [&](const json_token *el) {
            const char *name = json_tos(el);
            if (drv_index_by_name(name) >= 0) return;
            missing++;
            jstr_ustr(&out, name, 0);
        });
    }
    jstr_cls_arr(&out);
    if (missing == 0) {
        ns_rpc_response_true(req);
        return;
    }
    ns_rpc_response_error(req, DRV_ERROR_VAR_NOT_FOUND, nullptr, out.buf, 1);
}

void api_list(ns_rpc_req *req) {
    jstr_reset(&out);
    jstr_opn_arr(&out);
    for (int32_t i = 0; i < drv_vars_count; i++) jstr_ustr(&out, drv_vars[i].name, 0);
    jstr_cls_arr(&out);
    respond_out(req);
}

void api_status(ns_rpc_req *req) {
    const json_token *vars = json_tok(req->params, "vars");
    jstr_reset(&out);
    jstr_opn_arr(&out);
    if (!vars) {
        for (int32_t i = 0; i < drv_vars_count; i++) status_row(i);
    } else if (json_is_array(vars)) {
        each_element(vars, [](const json_token *el) {
            const int32_t i = var_of(el);
            if (i >= 0) status_row(i);
        });
    }
    jstr_cls_arr(&out);
    respond_out(req);
}

void api_info(ns_rpc_req *req) {
    jstr_reset(&out);
    jstr_opn_obj(&out);
    jstr_akey_int(&out, "vars", 0, drv_vars_count);
    jstr_akey_uint(&out, "changes", 0, stat_changes);
    jstr_cls_obj(&out);
    respond_out(req);
}

void api_varinfo(ns_rpc_req *req) {
    const int32_t index = var_of(json_tok(req->params, "var"));
    if (index < 0) {
        ns_rpc_response_err_params(req);
        return;
    }
    const json_token *row = var_param_tokens ? var_param_tokens[index] : nullptr;
    const auto *params = reinterpret_cast<const drv_var_param *>(var_params.data);
    // The reader learns the columns again from this row, in the order of the list.
    jkr_reset(&jkr_vars);
    jstr_reset(&out);
    jstr_opn_obj(&out);
    for (int32_t k = 0; k < var_params.count; k++) {
        jstr_ukey(&out, params[k].name, 0);
        jstr_opn_arr(&out);
        const json_token *cell = row ? jkr_tok(&jkr_vars, row, params[k].name) : nullptr;
        int32_t len = 0;
        char *raw = cell ? json_stringify(cell, &len) : nullptr;
        if (raw && len > 0)
            jstr_raw(&out, raw, len);
        else
            jstr_raw(&out, "null", 4);
        free(raw);
        jstr_ustr(&out, params[k].def, 0);
        jstr_cls_arr(&out);
    }
    jstr_cls_obj(&out);
    respond_out(req);
}

// A caller on the service's TCP port reaches the driver from the network, where anybody the
// allow list lets in may connect; the unix socket is reachable only through the file system.
bool caller_may_write(ns_rpc_req *req, int32_t index) {
    const ns_rpc_connection *rpc = req->rpc;
    if (!rpc || !(rpc->flags & NS_RPC_F_TCP)) return true;
    return drv_on_set_check && drv_on_set_check(req, index) != 0;
}

void cb_service_config(cfg_file *cfg) {
    if (drv_param_values_file) {
        param_save_values = cfg_int(cfg, "save_values", 0) != 0;
        param_values_file = cfg_path(cfg, "values_file", drv_param_values_file);
        param_values_save_interval = cfg_uint(cfg, "values_save_interval", 10000);
        param_values_enable_wal = cfg_int(cfg, "values_enable_wal", 1) != 0;
        cfg_line(cfg, "");
    }
    const char *vars_file = drv_default_param_vars_file;
    if (!vars_file) {
        snprintf(default_vars_file, sizeof default_vars_file, "../../data/vars/%s.json",
                 drv_default_param_title);
        vars_file = default_vars_file;
    }
    param_vars_file = cfg_path(cfg, "vars_file", vars_file);
    drv_param_calendar_file = cfg_path(cfg, "calendar_file", "../../data/calendar/calendar.txt");
    param_chunk_size = int32_t(cfg_int(cfg, "chunk_size", 10000));
    if (drv_on_config) {
        cfg_line(cfg, "");
        drv_on_config(cfg);
    }
}

void cb_service_conflog(cfg_file *cfg) {
    // The keys are read either way, so that the written defaults list them.
    const bool logging = service_param_logger_enabled != 0;
    const bool log_drv = cfg_int(cfg, "log_drv", 1) != 0;
    const bool log_var = cfg_int(cfg, "log_var", 0) != 0;
    if (logging) {
        drv_param_log_drv = log_drv;
        drv_param_log_var = log_var;
    }
    if (drv_on_conflog) drv_on_conflog(cfg);
}

// The methods in the order clients see them listed.
const struct {
    const char *name;
    api_method_handler handler;
    const char *params;
    const char *results;
} kMethods[] = {
    {"exist", api_exist, nullptr, "result"},
    {"list", api_list, nullptr, "result"},
    {"status", api_status, "vars", "result"},
    {"set", drv_ex_api_set, "var,value,payload", "result"},
    {"info", api_info, nullptr, "var_count,signals"},
    {"varinfo", api_varinfo, nullptr, "var"},
};

void cb_service_init() {
    for (const auto &m : kMethods)
        ns_rpc_api_request(m.name, m.handler, nullptr, m.params, m.results);
    ns_rpc_api_subscription(drv_default_update_event, drv_ex_api_subscribe_update,
                            drv_ex_api_unsubscribe_update, "changes");
    ns_rpc_api_subscription(drv_default_upload_event, api_subscribe_upload, nullptr, nullptr);
    ns_rpc_api_subscription(drv_default_unload_event, nullptr, nullptr, nullptr);
    jstr_init(&out, 1024);
    init_env();
}

void cb_service_start() {
    start();
}

void cb_service_poll() {
    drv_ex_routine();
}

void cb_service_exit() {
    if (drv_on_stop) drv_on_stop();
}

void cb_service_stop() {
    stop();
}

void cb_service_free() {
    free_all();
    jstr_free(&out);
}

}  // namespace

void drv_ex_api_set(ns_rpc_req *req) {
    const json_token *p = req->params;
    const json_token *var = json_tok(p, "var");
    if (!var) {
        ns_rpc_response_err_params(req);
        return;
    }
    const char *signature = json_str(p, "signature");
    if (signature && (!drv_signature || strcmp(signature, drv_signature) != 0)) {
        ns_rpc_response_err(req, DRV_ERROR_SIGNATURE);
        return;
    }
    const json_token *payload = json_tok(p, "payload");
    if (payload && !json_is_object(payload) && !json_is_array(payload)) {
        ns_rpc_response_err_params(req);
        return;
    }
    const int32_t index = var_of(var);
    if (index < 0) {
        ns_rpc_response_err(req, DRV_ERROR_VAR_NOT_FOUND);
        return;
    }
    if ((drv_vars[index].flags & DRV_VAR_READONLY) || !drv_on_set_var ||
        !caller_may_write(req, index)) {
        ns_rpc_response_err(req, DRV_ERROR_READONLY);
        return;
    }
    const double value = json_dbl(p, "value");
    int32_t len = 0;
    char *text = payload ? json_stringify(payload, &len) : nullptr;
    drv_on_set_var(req, index, value, text, text ? len : 0);
    free(text);
}

void drv_response_set_var(ns_rpc_req *req, int code) {
    ns_rpc_response(req, code);
}

void drv_response_set_var_ex(ns_rpc_req *req, int code, const char *message) {
    if (code == 0)
        ns_rpc_response_true(req);
    else
        ns_rpc_response_error(req, code, message, nullptr, 0);
}

void drv_log_app(uint32_t id, const char *format, ...) {
    // The skeleton's line checks the same; asked first, a switched-off log formats nothing.
    if (!service_param_log_app || !format || !*format) return;
    char msg[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    // In this mode drv_logger is the process logger, so the skeleton's line is the driver's.
    service_log_app(id, "%s", msg);
}

int drv_main() {
    service_default_param_title = drv_default_param_title;
    service_default_param_unix_socket = drv_default_param_unix_socket;
    service_default_param_tcp_port = drv_default_param_tcp_port;
    service_default_param_inactivity_timeout = 0;
    service_on_config = cb_service_config;
    service_on_conflog = cb_service_conflog;
    service_on_init = cb_service_init;
    service_on_start = cb_service_start;
    service_on_poll = cb_service_poll;
    service_on_stop = cb_service_stop;
    service_on_exit = cb_service_exit;
    service_on_free = cb_service_free;
    return service_main();
}
