// A small field driver for the tests of the stand-alone mode: it keeps no field link, takes every
// client write as the new value of the variable, and reads one column and one key of its own.
//   "unit" column   a text per variable, default "-", seen in "varinfo"
//   "tcp_writes"    0: no check hook (only unix-socket callers may write); 1: a hook that lets
//                   TCP callers write; 2: a hook that refuses them
// A write of a negative value is refused with EINVAL and a message of the driver's own.
#include <cerrno>

#include "cfg.h"
#include "drv.h"
#include "ns_rpc.h"

namespace {

int64_t tcp_writes = 0;

void on_config(cfg_file *cfg) {
    tcp_writes = cfg_int(cfg, "tcp_writes", 0);
}

int allow(ns_rpc_req *, int32_t) {
    return 1;
}

int refuse(ns_rpc_req *, int32_t) {
    return 0;
}

void on_upload_var(int32_t, json_token *row) {
    drv_get_param_str(row, "unit", "-");
}

void on_set_var(ns_rpc_req *req, int32_t index, double value, const char *payload,
                int32_t payload_len) {
    if (value < 0) {
        drv_response_set_var_ex(req, EINVAL, "negative values are refused");
        return;
    }
    drv_log_app(req->rpc ? req->rpc->id : 0, "set %s = %g", drv_vars[index].name, value);
    if (payload) drv_change_payload(index, payload, payload_len);
    drv_change_value_and_push(index, 0, value);
    drv_response_set_var(req, 0);
}

void on_stop() {
    drv_log_app(0, "stopping");
}

void on_ready() {
    if (tcp_writes == 1) drv_on_set_check = allow;
    if (tcp_writes == 2) drv_on_set_check = refuse;
}

}  // namespace

int main() {
    drv_default_param_title = "sample";
    drv_default_param_unix_socket = "sample.us";
    drv_default_param_vars_file = "vars.json";
    drv_param_values_file = "values.kvdb";
    drv_on_config = on_config;
    drv_on_ready = on_ready;
    drv_on_upload_var = on_upload_var;
    drv_on_set_var = on_set_var;
    drv_on_stop = on_stop;
    return drv_main();
}
