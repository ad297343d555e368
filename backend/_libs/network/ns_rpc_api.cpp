// The API of a process: the registries of methods and events, the built-in method "api", the
// dispatch of received requests with the two API hooks, the processing of answers being sent,
// and the family of answer calls.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "mem.h"
#include "ns_rpc.h"
#include "ns_rpc_internal.h"
#include "str.h"
#include "text_map.h"

using namespace ns_rpc_detail;

api_request_def *api_request_array = nullptr;
int32_t api_request_count = 0;
api_subscription_def *api_subscription_array = nullptr;
int32_t api_subscription_count = 0;
char *api_subscription_events = nullptr;
void (*ns_rpc_on_api_request)(ns_rpc_req *req) = nullptr;
void (*ns_rpc_on_api_response)(ns_rpc_resp *resp) = nullptr;

namespace {

// Positions in the registries by name, plus one: every received request and every answer looks
// its method up. Only the first entry of a name is indexed, since it is the one that serves.
text_map method_index = {.count = 0, .mask = 0, .flags = TEXT_MAP_OWN_KEYS, .slots = nullptr};
text_map event_index = {.count = 0, .mask = 0, .flags = TEXT_MAP_OWN_KEYS, .slots = nullptr};

void index_name(text_map *index, const char *name, int32_t position) {
    if (name == nullptr) return;
    const int rc =
        text_map_add(index, name, reinterpret_cast<void *>(intptr_t(position) + 1), nullptr);
    if (rc == ENOMEM) mem_out_of_memory("ns_rpc");
}

// The entry at the indexed position of name, or null.
template <class T>
T *indexed(const text_map *index, const char *name, T *array, int32_t count) {
    if (name == nullptr) return nullptr;
    const intptr_t position = reinterpret_cast<intptr_t>(text_map_get(index, name)) - 1;
    return position >= 0 && position < count ? &array[position] : nullptr;
}

char *upper_copy(const char *name) {
    char *u = strdup(name != nullptr ? name : "");
    if (u == nullptr) mem_out_of_memory("ns_rpc");
    str_to_upper(u);
    return u;
}

template <class T>
T *grown(T *array, int32_t count) {
    auto *a = static_cast<T *>(mem_realloc("ns_rpc", array, sizeof(T) * size_t(count + 1)));
    memset(&a[count], 0, sizeof(T));
    return a;
}

// The "api" answer: every method with its parameter names, then the events when there are any.
void api_method(ns_rpc_req *req) {
    jstr w = {};
    jstr_init(&w, 200);
    jstr_opn_obj(&w);
    jstr_akey(&w, "request_methods", 15);
    jstr_opn_obj(&w);
    for (int32_t i = 0; i < api_request_count; i++) {
        const api_request_def &d = api_request_array[i];
        jstr_ukey(&w, d.name, 0);
        jstr_opn_arr(&w);
        for (int32_t k = 0; k < d.params_count; k++) jstr_ustr(&w, d.params[k], 0);
        jstr_cls_arr(&w);
    }
    jstr_cls_obj(&w);
    if (api_subscription_count > 0) {
        jstr_akey(&w, "subscription_events", 19);
        jstr_opn_arr(&w);
        for (int32_t i = 0; i < api_subscription_count; i++)
            jstr_ustr(&w, api_subscription_array[i].event, 0);
        jstr_cls_arr(&w);
    }
    jstr_cls_obj(&w);
    ns_rpc_response_raw_result(req, w.buf, int64_t(w.len));
    jstr_free(&w);
}

void registry_free() {
    for (int32_t i = 0; i < api_request_count; i++) {
        api_request_def &d = api_request_array[i];
        free(d.upper);
        free_list(d.params, d.params_count);
        free_list(d.results, d.results_count);
    }
    for (int32_t i = 0; i < api_subscription_count; i++) {
        api_subscription_def &d = api_subscription_array[i];
        free(d.upper);
        free_list(d.data, d.data_count);
    }
    free(api_request_array);
    free(api_subscription_array);
    free(api_subscription_events);
    api_request_array = nullptr;
    api_subscription_array = nullptr;
    api_subscription_events = nullptr;
    api_request_count = api_subscription_count = 0;
    text_map_free(&method_index);
    text_map_free(&event_index);
    // No method is registered any more: received requests go to the links' handlers only.
    upper.dispatch = nullptr;
    upper.answering = nullptr;
    api_log_free();
    sub_free();
}

}  // namespace

namespace ns_rpc_detail {

void attach_upper() {
    upper.log_request = ns_rpc_api_log_outgoing_request;
    upper.log_response = ns_rpc_api_log_incoming_response;
    upper.log_notify = log_notify;
    upper.remote_data = sub_remote_data;
    upper.link_down = sub_link_down;
    upper.link_deleted = sub_link_deleted;
    upper.sweep_local = sub_sweep_local;
    upper.sweep_remote = sub_sweep_remote;
    upper.free = registry_free;
}

}  // namespace ns_rpc_detail

// ---- Registration ----

void ns_rpc_api_request(const char *name, api_method_handler handler,
                        void (*on_response)(ns_rpc_resp *resp), const char *params,
                        const char *results) {
    if (api_request_count == 0 &&
        (name == nullptr || strcmp(name, "api") != 0 || handler != api_method))
        ns_rpc_api_request("api", api_method, nullptr, nullptr, "result");
    api_request_array = grown(api_request_array, api_request_count);
    index_name(&method_index, name, api_request_count);
    api_request_def &d = api_request_array[api_request_count++];
    d.name = name;
    d.upper = upper_copy(name);
    d.handler = handler;
    d.on_response = on_response;
    d.params = split_list(params, &d.params_count);
    d.results = split_list(results, &d.results_count);
    upper.dispatch = ns_rpc_process_api_request;
    upper.answering = process_api_response;
}

void ns_rpc_api_subscription(const char *event, api_subscription_cb on_subscribe,
                             api_subscription_cb on_unsubscribe, const char *data) {
    if (api_subscription_count == 0) {
        api_subscription_events = strdup(event != nullptr ? event : "");
        if (api_subscription_events == nullptr) mem_out_of_memory("ns_rpc");
        ns_rpc_api_request("subscribe", sub_subscribe, nullptr, "event,id,options", "$events");
        ns_rpc_api_request("unsubscribe", sub_unsubscribe, nullptr, "event,id,options", "$events");
    } else {
        char *joined = str_list(",", api_subscription_events, event != nullptr ? event : "",
                                static_cast<const char *>(nullptr));
        if (joined == nullptr) mem_out_of_memory("ns_rpc");
        free(api_subscription_events);
        api_subscription_events = joined;
    }
    api_subscription_array = grown(api_subscription_array, api_subscription_count);
    index_name(&event_index, event, api_subscription_count);
    api_subscription_def &d = api_subscription_array[api_subscription_count++];
    d.event = event;
    d.upper = upper_copy(event);
    d.on_subscribe = on_subscribe;
    d.on_unsubscribe = on_unsubscribe;
    d.data = split_list(data, &d.data_count);
}

api_request_def *ns_rpc_get_api_request(const char *name) {
    return indexed(&method_index, name, api_request_array, api_request_count);
}

api_subscription_def *ns_rpc_get_api_subscription(const char *event) {
    return indexed(&event_index, event, api_subscription_array, api_subscription_count);
}

// ---- Dispatch and answer processing ----

void ns_rpc_process_api_request(ns_rpc_req *req) {
    if (req == nullptr) return;
    const api_request_def *def = ns_rpc_get_api_request(req->method);
    if (def == nullptr) {
        ns_rpc_response_error(req, NS_RPC_ERROR_METHOD, nullptr, req->method, 0);
        return;
    }
    if (ns_rpc_on_log_api != nullptr) log_api_request(req, def);
    // The hook may answer (refuse) the request: the handler runs only while it is queued.
    ns_rpc_connection *rpc = req->rpc;
    const uint64_t uid = req->uid;
    if (ns_rpc_on_api_request != nullptr) ns_rpc_on_api_request(req);
    if (def->handler != nullptr && rpc != nullptr && find_uid(rpc, uid) != nullptr)
        def->handler(req);
}

void ns_rpc_detail::process_api_response(ns_rpc_resp *resp, const result_note *note) {
    if (resp == nullptr) return;
    const api_request_def *def = ns_rpc_get_api_request(resp->method);
    if (def == nullptr) return;
    // The private parse is made only for a reader of the answer: the method's hook, or a line
    // that cannot be written from what the writer knows or from the text. The process-wide hook
    // mostly tidies up after the request, so it parses for itself.
    const bool logged = ns_rpc_on_log_api != nullptr && def->on_response == nullptr &&
                        log_api_response_unparsed(resp, def, note);
    if (!logged && (ns_rpc_on_log_api != nullptr || def->on_response != nullptr))
        ns_rpc_parse_outgoing_response(resp);
    if (!logged && ns_rpc_on_log_api != nullptr) log_api_response(resp, def);
    if (ns_rpc_on_api_response != nullptr) ns_rpc_on_api_response(resp);
    if (def->on_response != nullptr) def->on_response(resp);
}

// ---- Answers ----

namespace {

// Opens the answer of req in temp_str; false for a null request or one answered already.
bool open(ns_rpc_req *req) {
    if (req == nullptr || !is_queued(req)) return false;
    answer_open(req);
    return true;
}

// An answer whose "result" the family writes whole: opened up to the key, the value written by
// the caller in temp_str, then closed and sent with what the family knows of the value.
bool open_result(ns_rpc_req *req, result_note *note) {
    if (!open(req)) return false;
    jstr_akey(&temp_str, "result", 6);
    note->begin = uint32_t(temp_str.len);
    return true;
}

void send_result(ns_rpc_req *req, result_note *note, int32_t elements) {
    note->end = uint32_t(temp_str.len);
    note->elements = elements;
    answer_send(req, note);
}

void answer_raw_literal(ns_rpc_req *req, const char *literal) {
    result_note note;
    if (!open_result(req, &note)) return;
    jstr_raw(&temp_str, literal, 0);
    send_result(req, &note, 0);
}

// A caller's text that is an object, or an array of that many elements, written whole: sent as
// it is, with the note of its form when its brackets say it is one.
void answer_written(ns_rpc_req *req, const char *json, int64_t len, const char *brackets,
                    int32_t elements) {
    if (json == nullptr || (len <= 0 && json[0] == 0)) {
        ns_rpc_response_raw_result(req, json, len);
        return;
    }
    const auto n = len > 0 ? size_t(len) : strlen(json);
    if (json[0] != brackets[0] || json[n - 1] != brackets[1]) {
        // Not the form the caller says: the line is found from the text, as for any other.
        ns_rpc_response_raw_result(req, json, int64_t(n));
        return;
    }
    result_note note;
    if (!open_result(req, &note)) return;
    jstr_raw(&temp_str, json, int64_t(n));
    send_result(req, &note, elements);
}

}  // namespace

void ns_rpc_response_true(ns_rpc_req *req) {
    answer_raw_literal(req, "true");
}

void ns_rpc_response_false(ns_rpc_req *req) {
    answer_raw_literal(req, "false");
}

void ns_rpc_response_null(ns_rpc_req *req) {
    answer_raw_literal(req, "null");
}

void ns_rpc_response_bool(ns_rpc_req *req, int flag) {
    answer_raw_literal(req, flag != 0 ? "true" : "false");
}

void ns_rpc_response_int(ns_rpc_req *req, int64_t value) {
    result_note note;
    if (!open_result(req, &note)) return;
    jstr_int(&temp_str, value);
    send_result(req, &note, 0);
}

void ns_rpc_response_dbl(ns_rpc_req *req, double value) {
    result_note note;
    if (!open_result(req, &note)) return;
    jstr_dbl(&temp_str, value);
    send_result(req, &note, 0);
}

void ns_rpc_response_raw_object(ns_rpc_req *req, const char *json, int64_t len) {
    answer_written(req, json, len, "{}", 0);
}

void ns_rpc_response_raw_array(ns_rpc_req *req, const char *json, int64_t len, int32_t elements) {
    answer_written(req, json, len, "[]", elements);
}

void ns_rpc_response_str(ns_rpc_req *req, const char *text, int64_t len) {
    if (!open(req)) return;
    jstr_akey_ustr(&temp_str, "result", 6, text, len);
    answer_send(req);
}

void ns_rpc_response_base64(ns_rpc_req *req, const void *data, int64_t len) {
    if (!open(req)) return;
    jstr_akey_base64(&temp_str, "result", 6, data, len);
    answer_send(req);
}

void ns_rpc_response_error(ns_rpc_req *req, int code, const char *message, const char *data,
                           uint8_t data_is_json) {
    if (!open(req)) return;
    jstr_akey(&temp_str, "error", 5);
    jstr_opn_obj(&temp_str);
    jstr_akey_int(&temp_str, "code", 4, code);
    jstr_akey_ustr(&temp_str, "message", 7, message != nullptr ? message : errstr(code), 0);
    if (data != nullptr) {
        if (data_is_json != 0)
            jstr_akey_raw(&temp_str, "data", 4, data, 0);
        else
            jstr_akey_ustr(&temp_str, "data", 4, data, 0);
    }
    jstr_cls_obj(&temp_str);
    answer_send(req);
}

void ns_rpc_response_err(ns_rpc_req *req, int code) {
    ns_rpc_response_error(req, code, nullptr, nullptr, 0);
}

void ns_rpc_response_err_params(ns_rpc_req *req) {
    ns_rpc_response_err(req, NS_RPC_ERROR_PARAMS);
}

void ns_rpc_response_err_method(ns_rpc_req *req) {
    ns_rpc_response_err(req, NS_RPC_ERROR_METHOD);
}

void ns_rpc_response(ns_rpc_req *req, int code) {
    if (code == 0)
        ns_rpc_response_true(req);
    else
        ns_rpc_response_err(req, code);
}

void ns_rpc_response_back_result(ns_rpc_req *req, const json_token *result) {
    int32_t n = 0;
    const char *s = json_stringify_buf(&temp_json_buffer, result, &n);
    ns_rpc_response_raw_result(req, s, n);
}

void ns_rpc_response_back_error(ns_rpc_req *req, const json_token *error) {
    int32_t n = 0;
    const char *s = json_stringify_buf(&temp_json_buffer, error, &n);
    ns_rpc_response_raw_error(req, s, n);
}

void ns_rpc_response_back(ns_rpc_req *req, const ns_rpc_resp *answer) {
    if (answer == nullptr) return;
    if (answer->error != nullptr)
        ns_rpc_response_back_error(req, answer->error);
    else
        ns_rpc_response_back_result(req, answer->result);
}
