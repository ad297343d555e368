/*
 * Serves the gateway methods and events by resolving the gateway named by "path" from the gateway
 * list, after checking the caller's right on that path, and then writing a fresh request for the
 * drv_gateway link. A forwarded request carries the browser's request as its user value, so the
 * sibling's answer is relayed to it in a later turn. The three command methods go a separate way:
 * their params are re-serialised into the shared temp_json_buffer, and command_answered journals
 * the answer before relaying it. A "gateway_log" subscription keeps a copy of its path in
 * sub->user from subscribe to unsubscribe, and api_gw_log_rule reads that copy.
 */
#include "api_gw.h"

#include <cstdlib>
#include <cstring>

#include "acs.h"
#include "api.h"
#include "api_svc.h"
#include "errors.h"
#include "gw.h"
#include "init.h"
#include "jrnl.h"
#include "json.h"
#include "jstr.h"
#include "mem.h"
#include "ns_rpc.h"
#include "obj.h"
#include "service.h"
#include "str.h"
#include "user.h"

// matches and write_patterns both stop at the null, so it must stay the last entry.
const char *const gateway_log_coinfig_params[] = {
    "ENABLED", "enabled", "logger_enabled", "logger_write", "log_*", nullptr,
};

namespace {

// Null when there is no drv_gateway sibling record; only the log subscribe tests for that itself.
ns_rpc_connection *gateway_link() {
    return srv_drv_gateway != nullptr ? srv_drv_gateway->link : nullptr;
}

// The first matching pattern ends the search, and a list holding only the null matches nothing.
bool matches(const char *name, const char *const *patterns) {
    for (size_t i = 0; patterns[i] != nullptr; i++)
        if (str_match(name, patterns[i])) return true;
    return false;
}

// Whether the user has the right of mode on path, inherited from the nearest rule.
bool may(user_record *u, const char *path, uint32_t mode) {
    // Any one of mode's bits granted counts. A null user or path denies, so a missing "path" param
    // ends in 5003.
    return u != nullptr && path != nullptr && (acs(u, path, mode, 1) & int(mode)) != 0;
}

// The gateway named by "path" for a caller with the right of mode on it, or null having
// answered: 5003 with the object whose rule denies, then 5025 with the path.
gw_rec *gateway_of(ns_rpc_req *req, uint32_t mode) {
    // The right is checked before existence, so a caller without it gets 5003 even for a path with
    // no gateway. A missing path sends obj_path of a null rule as the error's data.
    const char *path = json_whole_str(json_param_tok(req->params, "path"));
    if (!may(api_user(req), path, mode)) {
        const obj_rec *rule = path != nullptr ? obj_access(path, mode) : nullptr;
        ns_rpc_response_error(req, SERVER_ERROR_ACCESS_DENIED, nullptr, obj_path(rule), 0);
        return nullptr;
    }
    gw_rec *gw = gw_get_gw_by_path(path);
    if (gw == nullptr) ns_rpc_response_error(req, SERVER_ERROR_OBJECT_NOT_FOUND, nullptr, path, 0);
    return gw;
}

// Writes "key": [...] with the patterns in list order, the null left out.
void write_patterns(jstr *w, const char *key, const char *const *patterns) {
    jstr_akey(w, key, 0);
    jstr_opn_arr(w);
    for (size_t i = 0; patterns[i] != nullptr; i++) jstr_ustr(w, patterns[i], 0);
    jstr_cls_arr(w);
}

// "gateway_api" to drv_gateway; its answer (or 2450, 2451) answers req in a later turn.
void forward(ns_rpc_req *req, const jstr &params) {
    // The length is passed explicitly as int64_t. req becomes the callback's user value, which
    // ties the answer to the browser's request.
    ns_rpc_request_back(gateway_link(), "gateway_api", params.buf, int64_t(params.len), req);
}

// {"mac", "method", "params": ... } opened up to the params' key.
void open_api(jstr *w, const gw_rec *gw, const char *method) {
    // The outer object is left open after the "params" key, so the caller writes the value and
    // then closes the outer object itself.
    jstr_opn_obj(w);
    jstr_akey_astr(w, "mac", 0, gw->mac, 0);
    jstr_akey_astr(w, "method", 0, method, 0);
    jstr_akey(w, "params", 0);
}

// Builds {"mac", "method": "get_config", "params": {"part", "param_names", "services"}}; the two
// closes end the params object and then the outer one.
void get_config(ns_rpc_req *req, const char *part) {
    if (!api_is_user(req) || !api_required(req, "path")) return;
    const gw_rec *gw = gateway_of(req, ACS_VIEW);
    if (gw == nullptr) return;
    jstr w = {};
    open_api(&w, gw, "get_config");
    jstr_opn_obj(&w);
    jstr_akey_astr(&w, "part", 0, part, 0);
    write_patterns(&w, "param_names", gateway_log_coinfig_params);
    write_patterns(&w, "services", gateway_log_config_services);
    jstr_cls_obj(&w);
    jstr_cls_obj(&w);
    forward(req, w);
    jstr_free(&w);
}

// Calls f(key, value) for every member of a message's object whose key is a whole text.
template <class F>
void each_member(const json_token *obj, F &&f) {
    // A non-object yields no calls, and a key that is not a whole text is skipped.
    if (!json_is_object(obj)) return;
    for (const json_token *key = json_first(obj); key; key = json_next(key))
        if (const char *name = json_whole_str(key)) f(name, json_value(key));
}

// One setting's value as the string drv_gateway takes: a string's own text, else the JSON text.
void write_value(jstr *w, const char *name, const json_token *value) {
    // A string goes as its own text. Any other value goes as its JSON text, so true becomes "true"
    // and 5 becomes "5", and a failed stringify sends "null" with length 4.
    if (json_is_str(value)) {
        jstr_ukey_ustr(w, name, 0, json_tos(value), json_tol(value));
        return;
    }
    int32_t len = 0;
    const char *text = json_stringify_buf(&temp_json_buffer, value, &len);
    jstr_ukey_ustr(w, name, 0, text != nullptr ? text : "null", text != nullptr ? len : 4);
}

// The command methods: the params go on re-serialised, the answer comes to cb.
void command(ns_rpc_req *req, const char *method, ns_rpc_response_cb cb) {
    // Each failed check has already answered the request. With no params, a null text of length 0
    // is sent. The text lives in the shared temp_json_buffer, so it is handed to ns_rpc_request at
    // once, before any other stringify can overwrite it.
    if (!api_is_admin_writer(req) || !api_text_params(req)) return;
    int32_t len = 0;
    const char *params =
        req->params != nullptr ? json_stringify_buf(&temp_json_buffer, req->params, &len) : nullptr;
    ns_rpc_request(gateway_link(), method, params, len, cb, req);
}

// With no browser request, nothing is journalled or relayed. The code is the answer's error
// "code", or 0 when there is no response or no error. The exec journal records the browser's
// params, not the answer. A null resp is still journalled, but nothing is relayed.
void command_answered(int event, ns_rpc_resp *resp, void *user, bool with_data) {
    auto *browser = static_cast<ns_rpc_req *>(user);
    if (browser == nullptr) return;
    const int code =
        resp != nullptr && resp->error != nullptr ? int(json_int(resp->error, "code")) : 0;
    const char *mac = json_whole_str(json_param_tok(browser->params, "mac"));
    if (with_data) {
        int32_t len = 0;
        char *data = browser->params != nullptr ? json_stringify(browser->params, &len) : nullptr;
        jrnl(browser, event, "gateway", mac, "data", data, "error", code);
        free(data);
    } else {
        jrnl(browser, event, "gateway", mac, "error", code);
    }
    if (resp != nullptr) ns_rpc_response_back(browser, resp);
}

}  // namespace

// ---- Methods ----

void api_gateway_info(ns_rpc_req *req) {
    // temp_str is shared, so it is reset before the info is written into it and sent raw as the
    // result.
    if (!api_is_user(req) || !api_required(req, "path")) return;
    const gw_rec *gw = gateway_of(req, ACS_VIEW);
    if (gw == nullptr) return;
    jstr_reset(&temp_str);
    gw_get_info_json(gw, &temp_str);
    ns_rpc_response_raw_result(req, temp_str.buf, int64_t(temp_str.len));
}

void api_gateway_macs(ns_rpc_req *req) {
    // The cursor starts at 0 and walks the whole list; an empty list answers [].
    if (!api_is_admin(req)) return;
    jstr_reset(&temp_str);
    jstr_opn_arr(&temp_str);
    uint32_t pos = 0;
    while (const text_map_item *it = text_map_next(&gw_list, &pos))
        jstr_astr(&temp_str, static_cast<const gw_rec *>(it->value)->mac, 0);
    jstr_cls_arr(&temp_str);
    ns_rpc_response_raw_result(req, temp_str.buf, int64_t(temp_str.len));
}

void api_gateway_restart_service(ns_rpc_req *req) {
    if (!api_is_user(req) || !api_required(req, "path,service")) return;
    const gw_rec *gw = gateway_of(req, ACS_EDIT);
    if (gw == nullptr) return;
    const char *service = json_whole_str(json_param_tok(req->params, "service"));
    // Checked after the gateway is resolved, so 5003 and 5025 come first. A service that is not a
    // whole text is refused like an invalid name.
    if (service == nullptr || !api_svc_is_name(service)) {
        ns_rpc_response_err(req, SERVER_ERROR_INVALID_NAME);
        return;
    }
    jstr w = {};
    open_api(&w, gw, "restart");
    // The params value is the bare service string, so only the outer object needs closing.
    jstr_ustr(&w, service, 0);
    jstr_cls_obj(&w);
    forward(req, w);
    jstr_free(&w);
}

void api_log_get_gateway_config(ns_rpc_req *req) {
    get_config(req, "data");
}

void api_log_get_gateway_schema(ns_rpc_req *req) {
    get_config(req, "schema");
}

void api_log_set_gateway_config(ns_rpc_req *req) {
    if (!api_is_user(req) || !api_required(req, "path,config")) return;
    const gw_rec *gw = gateway_of(req, ACS_EDIT);
    if (gw == nullptr) return;
    jstr w = {};
    open_api(&w, gw, "set_config");
    jstr_opn_obj(&w);
    // A service is dropped whole if its name is invalid or matches no service pattern, while
    // settings are dropped one by one. A kept service with no matching settings goes as {}, and a
    // "config" that is not an object sends params {}.
    each_member(json_param_tok(req->params, "config"),
                [&](const char *service, const json_token *settings) {
                    if (!api_svc_is_name(service) || !matches(service, gateway_log_config_services))
                        return;
                    jstr_ukey(&w, service, 0);
                    jstr_opn_obj(&w);
                    each_member(settings, [&](const char *name, const json_token *value) {
                        if (matches(name, gateway_log_coinfig_params)) write_value(&w, name, value);
                    });
                    jstr_cls_obj(&w);
                });
    jstr_cls_obj(&w);
    jstr_cls_obj(&w);
    forward(req, w);
    jstr_free(&w);
}

void api_gateway_reset_secret(ns_rpc_req *req) {
    command(req, "gateway_reset_secret", api_cb_gateway_reset_secret);
}

void api_gateway_exec(ns_rpc_req *req) {
    command(req, "gateway_exec", api_cb_gateway_exec);
}

void api_gateway_reboot(ns_rpc_req *req) {
    command(req, "gateway_reboot", api_cb_gateway_reboot);
}

void api_cb_gateway_reset_secret(ns_rpc_req *, ns_rpc_resp *resp, void *user) {
    command_answered(JRNL_GATEWAY_RESET_SECRET, resp, user, false);
}

void api_cb_gateway_exec(ns_rpc_req *, ns_rpc_resp *resp, void *user) {
    command_answered(JRNL_GATEWAY_EXEC, resp, user, true);
}

void api_cb_gateway_reboot(ns_rpc_req *, ns_rpc_resp *resp, void *user) {
    command_answered(JRNL_GATEWAY_REBOOT, resp, user, false);
}

// ---- Events ----

int api_gw_info_rule(ns_rpc_subscription *sub) {
    // The subscribe handler below closes with the same code this rule returns.
    return api_is_admin_con(sub->rpc) == 0 ? int(SERVER_ERROR_ACCESS_DENIED) : 0;
}

void api_cb_gateway_info_subscribed(ns_rpc_subscription *sub) {
    if (const int code = api_gw_info_rule(sub)) {
        ns_rpc_subscription_close(sub, nullptr, code, nullptr);
        return;
    }
    // The link must exist and be connected; otherwise the subscription is closed with the offline
    // code.
    if (srv_drv_gateway != nullptr && srv_drv_gateway->connected != 0) {
        gw_fire_info(sub);
        return;
    }
    ns_rpc_subscription_close(sub, nullptr, SERVER_ERROR_DRV_GATEWAY_OFFLINE, nullptr);
}

// The subscription's user slot holds its own copy of the gateway object's path, which the
// re-check of standing subscriptions reads when the subscriber's rights change.
int api_gw_log_rule(ns_rpc_subscription *sub) {
    // A null path, before a subscribe or after an unsubscribe, fails may and returns 5003.
    const auto *path = static_cast<const char *>(sub->user);
    return may(api_user_con(sub->rpc), path, ACS_VIEW) ? 0 : int(SERVER_ERROR_ACCESS_DENIED);
}

void api_cb_gateway_log_subscribed(ns_rpc_subscription *sub) {
    // Checks run in order: the right, then the gateway, then the link. Each one closes without
    // touching sub->user.
    const char *path = json_whole_str(json_param_tok(sub->options, "path"));
    if (!may(api_user_con(sub->rpc), path, ACS_VIEW)) {
        ns_rpc_subscription_close(sub, nullptr, SERVER_ERROR_ACCESS_DENIED, nullptr);
        return;
    }
    const gw_rec *gw = gw_get_gw_by_path(path);
    if (gw == nullptr) {
        ns_rpc_subscription_close(sub, nullptr, SERVER_ERROR_OBJECT_NOT_FOUND, nullptr);
        return;
    }
    ns_rpc_connection *link = gateway_link();
    if (link == nullptr) {
        ns_rpc_subscription_close(sub, nullptr, NS_RPC_ERROR_DISCONNECTED, nullptr);
        return;
    }
    // A subscribe of the same subscription again may name another gateway.
    free(sub->user);
    sub->user = mem_strdup("api", path);
    jstr w = {};
    jstr_opn_obj(&w);
    jstr_akey_astr(&w, "mac", 0, gw->mac, 0);
    jstr_cls_obj(&w);
    // Only the gateway's mac is sent; the path stays in sub->user.
    ns_rpc_subscribe_proxy(link, "gateway_log", w.buf, int32_t(w.len), sub);
    jstr_free(&w);
}

void api_cb_gateway_log_unsubscribed(ns_rpc_subscription *sub) {
    // Nulling the slot after freeing it makes the rule deny and lets the next subscribe's free do
    // nothing.
    ns_rpc_unsubscribe_proxy(gateway_link(), "gateway_log", nullptr, 0, sub);
    free(sub->user);
    sub->user = nullptr;
    // Options of an unsubscribe make no partial change here: the whole relay ends.
    sub->options = nullptr;
}
