// The API log: one line per API request, answer and subscription message, with the values that
// a method, an event or a one-shot selection names. Secrets never reach a line: session tokens
// are masked and the values of password-like keys replaced, in every form a value is written.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "err.h"
#include "ns_rpc.h"
#include "ns_rpc_internal.h"
#include "str.h"

namespace ns_rpc_detail {
char *api_log_next_incoming_subscription_params = nullptr;
}  // namespace ns_rpc_detail

using namespace ns_rpc_detail;

namespace {

// Values re-serialised for a line; apart from temp_json_buffer, which may hold the text of the
// message being logged.
json_buffer log_json = {};

constexpr size_t kTokenLen = 64;
constexpr size_t kShown = 6;

// A session token: 64 hexadecimal digits.
bool is_token(const char *s, size_t n) {
    if (s == nullptr || n != kTokenLen) return false;
    for (size_t i = 0; i < n; i++)
        if (!isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// The masked form, optionally in quotes. Built by appends: g++ 12 warns falsely on chains of
// string concatenation (GCC bug 105329).
std::string masked(const char *s, bool quoted = false) {
    std::string m;
    m.reserve(2 * kShown + 5);
    if (quoted) m.push_back('"');
    m.append(s, kShown).append("...").append(s + kTokenLen - kShown, kShown);
    if (quoted) m.push_back('"');
    return m;
}

// The last segment of a key or path, lower-cased, holds "passw" or "pwd", or ends in "pass".
bool is_password_key(const char *key, size_t n) {
    const char *slash = static_cast<const char *>(memrchr(key, '/', n));
    if (slash != nullptr) {
        n -= size_t(slash + 1 - key);
        key = slash + 1;
    }
    std::string k(key, n);
    for (char &c : k) c = char(tolower(static_cast<unsigned char>(c)));
    return k.find("passw") != std::string::npos || k.find("pwd") != std::string::npos ||
           (k.size() >= 4 && k.compare(k.size() - 4, 4, "pass") == 0);
}

// The value's compact JSON text with its secrets hidden: every string that is a token masked,
// every value under a password-like key replaced by "***".
void write_json(jstr *w, const json_token *tok) {
    if (tok->type == JSON_STRING && is_token(tok->ctx->text + tok->start, size_t(json_tol(tok)))) {
        const std::string m = masked(tok->ctx->text + tok->start, true);
        jstr_cat(w, m.data(), int64_t(m.size()));
        return;
    }
    std::vector<std::string> texts;
    std::vector<const json_token *> targets;
    const json_token *tokens = tok->ctx->tokens;
    const int32_t first = int32_t(tok - tokens), last = first + tok->descendants;
    for (int32_t i = first + 1; i <= last; i++) {
        const json_token *t = &tokens[i];
        const bool key = t->parent >= 0 && tokens[t->parent].type == JSON_OBJECT;
        if (key && i < last && tokens[i + 1].parent == i &&
            is_password_key(t->ctx->text + t->start, size_t(json_tol(t)))) {
            targets.push_back(&tokens[i + 1]);
            texts.emplace_back("\"***\"");
            i += 1 + tokens[i + 1].descendants;
        } else if (!key && t->type == JSON_STRING &&
                   is_token(t->ctx->text + t->start, size_t(json_tol(t)))) {
            targets.push_back(t);
            texts.push_back(masked(t->ctx->text + t->start, true));
        }
    }
    std::vector<json_replacement> list;
    for (size_t i = 0; i < targets.size(); i++)
        list.push_back({targets[i], texts[i].c_str(), int32_t(texts[i].size())});
    int32_t n = 0;
    const char *s = json_stringify_ex_buf(&log_json, tok, &n, list.data(), int32_t(list.size()));
    jstr_cat(w, s, n);
}

// One value of a selection: ", " + name + ": " + the value in the key's form.
void write_value(jstr *w, const json_token *member, const char *member_name, const char *key) {
    const char form = key[0] == '$' || key[0] == '#' ? key[0] : 0;
    const char *name = form != 0 ? key + 1 : key;
    if (name[0] == 0) return;
    const json_token *v = member != nullptr ? json_tok(member, name) : nullptr;
    if (v == nullptr && member != nullptr && strcmp(name, member_name) == 0) v = member;
    if (v == nullptr) return;
    jstr_cat(w, ", ", 2);
    jstr_cat(w, name, 0);
    jstr_cat(w, ": ", 2);
    if (form == '#') {
        jstr_cat_int(w, json_tol(v));
        jstr_cat(w, "B", 1);
    } else if (is_password_key(name, strlen(name))) {
        jstr_cat(w, "***", 3);
    } else if (form == '$') {
        write_json(w, v);
    } else if (v->type == JSON_ARRAY) {
        jstr_cat(w, "[", 1);
        jstr_cat_int(w, v->size);
        jstr_cat(w, "]", 1);
    } else if (v->type == JSON_OBJECT && strcmp(name, "error") == 0) {
        const char *m = json_str(v, "message");
        jstr_cat(w, errs(int(json_int(v, "code")), m), 0);
    } else if (v->type == JSON_OBJECT) {
        jstr_cat(w, "{", 1);
        jstr_cat_int(w, json_tol(v));
        jstr_cat(w, "B}", 2);
    } else {
        const char *s = json_toktostr(v);
        if (s == nullptr)
            jstr_cat(w, "null", 4);
        else if (v->type == JSON_STRING && is_token(s, size_t(json_tol(v))))
            jstr_cat(w, masked(s).c_str(), 0);
        else
            jstr_cat(w, s, json_tol(v));
    }
}

void write_values(jstr *w, const json_token *member, const char *member_name, char *const *keys,
                  int32_t count) {
    for (int32_t i = 0; i < count; i++) write_value(w, member, member_name, keys[i]);
}

// The name upper-cased into buf, cut to 127 bytes.
const char *upper_of(const char *name, char (&buf)[128]) {
    memset(buf, 0, sizeof buf);
    if (name != nullptr) strncpy(buf, name, sizeof buf - 1);
    str_to_upper(buf);
    return buf;
}

// The head of a request or answer line into temp_str_api: tag + the upper-case method + ":" + id.
void write_head(const char *tag, const char *upper, const char *id, uint32_t id_len) {
    jstr_reset(&temp_str_api);
    jstr_cat(&temp_str_api, tag, 0);
    jstr_cat(&temp_str_api, upper, 0);
    jstr_cat(&temp_str_api, ":", 1);
    if (id_len != 0) jstr_cat(&temp_str_api, id, id_len);
}

// The values over "result", or the error of an answer.
void write_answer(jstr *w, const ns_rpc_resp *resp, char *const *keys, int32_t count) {
    if (resp->error != nullptr) {
        jstr_cat(w, ", ERROR: ", 9);
        const char *m = json_str(resp->error, "message");
        jstr_cat(w, errs(int(json_int(resp->error, "code")), m), 0);
    } else {
        write_values(w, resp->result, "result", keys, count);
    }
}

void emit_line(ns_rpc_connection *rpc) {
    ns_rpc_log_api(rpc, "%s", temp_str_api.buf);
}

void set_selection(char **slot, const char *selection, bool keep_null) {
    free(*slot);
    *slot = selection == nullptr && keep_null ? nullptr : strdup(selection ? selection : "");
}

}  // namespace

namespace ns_rpc_detail {

char **split_list(const char *list, int32_t *count) {
    *count = 0;
    if (list == nullptr) return nullptr;
    const int32_t n = str_list_count(list, ",");
    auto **items = static_cast<char **>(calloc(size_t(n), sizeof(char *)));
    if (items == nullptr) abort();
    for (int32_t i = 0; i < n; i++) {
        items[i] = str_list_item(list, ",", i);
        if (items[i] == nullptr) abort();
    }
    *count = n;
    return items;
}

void free_list(char **items, int32_t count) {
    for (int32_t i = 0; i < count; i++) free(items[i]);
    free(items);
}

void log_subscription(ns_rpc_connection *rpc, const char *dir, const char *event_upper,
                      const json_token *params, char *const *keys, int32_t count) {
    jstr *w = &temp_str_api;
    jstr_reset(w);
    jstr_cat(w, "SUBS | ", 7);
    jstr_cat(w, dir, 0);
    jstr_cat(w, " ", 1);
    jstr_cat(w, event_upper, 0);
    if (const char *id = json_str(params, "id"); id != nullptr) {
        jstr_cat(w, ", id: ", 6);
        jstr_cat(w, id, 0);
    }
    if (json_bool(params, "close")) {
        jstr_cat(w, ", CLOSE", 7);
        if (const char *m = json_path_str(params, "error/message"); m != nullptr) {
            jstr_cat(w, ": ", 2);
            jstr_cat(w, m, 0);
        }
    } else {
        write_values(w, json_param_tok(params, "data"), "data", keys, count);
    }
    emit_line(rpc);
}

void api_log_free() {
    json_free_buffer(&log_json);
    free(api_log_next_incoming_subscription_params);
    api_log_next_incoming_subscription_params = nullptr;
}

void log_notify(ns_rpc_notify *notify) {
    ns_rpc_parse_outgoing_notify(notify);
    const api_subscription_def *def =
        ns_rpc_get_api_subscription(json_str(notify->params, "event"));
    if (def == nullptr) return;
    log_subscription(notify->rpc, "<-", def->upper, notify->params, def->data, def->data_count);
}

// Lines of the registry's own requests and answers.
void log_api_request(const ns_rpc_req *req, const api_request_def *def) {
    write_head("RQST | -> ", def->upper, req->id, req->id_len);
    write_values(&temp_str_api, req->params, "params", def->params, def->params_count);
    emit_line(req->rpc);
}

void log_api_response(const ns_rpc_resp *resp, const api_request_def *def) {
    write_head("RESP | <- ", def->upper, resp->request->id, resp->request->id_len);
    write_answer(&temp_str_api, resp, def->results, def->results_count);
    emit_line(resp->rpc);
}

}  // namespace ns_rpc_detail

void ns_rpc_api_log_next_request(const char *request, const char *response) {
    set_selection(&api_log_next_outgoing_request_params, request, false);
    set_selection(&api_log_next_incoming_response_params, response, false);
}

void ns_rpc_api_log_next_subscription(const char *request, const char *response, const char *data) {
    ns_rpc_api_log_next_request(request, response);
    set_selection(&api_log_next_incoming_subscription_params, data, true);
}

void ns_rpc_api_log_outgoing_request(ns_rpc_req *req, const char *selection) {
    if (req == nullptr || ns_rpc_on_log_api == nullptr) return;
    ns_rpc_parse_outgoing_request(req);
    int32_t count = 0;
    char **keys = split_list(selection, &count);
    char upper[128];
    write_head("RQST | <- ", upper_of(req->method, upper), req->id, req->id_len);
    write_values(&temp_str_api, req->params, "params", keys, count);
    free_list(keys, count);
    emit_line(req->rpc);
}

void ns_rpc_api_log_incoming_response(ns_rpc_resp *resp, const char *selection) {
    if (resp == nullptr || resp->request == nullptr || ns_rpc_on_log_api == nullptr) return;
    int32_t count = 0;
    char **keys = split_list(selection, &count);
    char upper[128];
    const ns_rpc_req *req = resp->request;
    write_head("RESP | -> ", upper_of(req->method, upper), req->id, req->id_len);
    write_answer(&temp_str_api, resp, keys, count);
    free_list(keys, count);
    emit_line(resp->rpc);
}

void ns_rpc_api_log_incoming_subscription(ns_rpc_notify *notify, const char *event,
                                          const char *selection) {
    if (notify == nullptr || ns_rpc_on_log_api == nullptr) return;
    char upper[128];
    int32_t count = 0;
    char **keys = split_list(selection, &count);
    log_subscription(notify->rpc, "->", upper_of(event, upper), notify->params, keys, count);
    free_list(keys, count);
}
