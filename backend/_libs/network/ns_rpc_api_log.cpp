// The API log: one line per API request, answer and subscription message, with the values that
// a method, an event or a one-shot selection names. Secrets never reach a line: the values of
// keys that name credentials are replaced (ns_http_secret_key) and the tokens of live sessions
// masked (ns_http_mask_token), in every form a value is written; every other value is shown as
// it is.
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "err.h"
#include "mem.h"
#include "ns_http.h"
#include "ns_rpc.h"
#include "ns_rpc_internal.h"
#include "str.h"

namespace ns_rpc_detail {
char *api_log_next_incoming_subscription_params = nullptr;
}  // namespace ns_rpc_detail

using namespace ns_rpc_detail;

namespace {

// The masked form of a live session's token, optionally in quotes; empty for any other text.
std::string masked(const char *s, size_t n, bool quoted = false) {
    char m[NS_HTTP_MASKED_SIZE];
    if (ns_http_mask_token(m, s, n) == nullptr) return {};
    return quoted ? std::string(1, '"').append(m).append(1, '"') : std::string(m);
}

// A string written as a JSON string, through a writer of its own: a value appended to the line
// would take a comma in front.
jstr escaped = {};

void write_quoted(jstr *w, const char *s, size_t n) {
    jstr_reset(&escaped);
    jstr_ustr(&escaped, s, int64_t(n));
    jstr_cat(w, escaped.buf, int64_t(escaped.len));
}

// The text of a value as the message holds it (blanks and number texts as they came), with its
// secrets hidden: every value under a key that names a credential replaced by "***", every
// string that is a live session's token masked. The parse left its marks on the text: strings are
// unescaped in place (they are written from their tokens, escaped again) and a NUL may stand on the
// byte behind a key, a string or a primitive (put back here).
class AsItStands {
   public:
    AsItStands(jstr *w, const json_token *v)
        : w_(w),
          tokens_(v->ctx->tokens),
          text_(v->ctx->text),
          first_(int32_t(v - v->ctx->tokens)),
          last_(first_ + v->descendants),
          end_(v->end) {}

    void write() {
        int32_t pos = tokens_[first_].start;
        for (int32_t i = first_; i <= last_; i++) {
            const json_token *t = &tokens_[i];
            copy(pos, opening(i));
            pos = after(i);
            if (t->type == JSON_OBJECT || t->type == JSON_ARRAY) {
                jstr_cat(w_, text_ + t->start, 1);
                pos = t->start + 1;
            } else if (t->type == JSON_STRING && is_key(i)) {
                write_quoted(w_, text_ + t->start, size_t(json_tol(t)));
                // A key without a value ({"password"}) has nothing to hide, and the token after
                // it is the next key.
                if (json_value(t) != nullptr &&
                    ns_http_secret_key(text_ + t->start, size_t(json_tol(t)))) {
                    copy(pos, opening(i + 1));
                    jstr_cat(w_, "\"***\"", 5);
                    pos = after(i + 1);
                    i += 1 + tokens_[i + 1].descendants;
                }
            } else if (t->type == JSON_STRING) {
                const char *s = text_ + t->start;
                if (const std::string m = masked(s, size_t(json_tol(t)), true); !m.empty())
                    jstr_cat(w_, m.data(), int64_t(m.size()));
                else
                    write_quoted(w_, s, size_t(json_tol(t)));
            } else {
                jstr_cat(w_, text_ + t->start, json_tol(t));
            }
        }
        copy(pos, end_);
    }

   private:
    bool is_key(int32_t i) const {
        const int32_t parent = tokens_[i].parent;
        return parent >= 0 && tokens_[parent].type == JSON_OBJECT;
    }
    // The container that holds token i (a value's parent is its key).
    int32_t container(int32_t i) const {
        const int32_t parent = tokens_[i].parent;
        return parent >= 0 && tokens_[parent].type == JSON_STRING ? tokens_[parent].parent : parent;
    }
    // Where token i begins in the message: a string at its opening quote.
    int32_t opening(int32_t i) const {
        return tokens_[i].type == JSON_STRING ? tokens_[i].start - 1 : tokens_[i].start;
    }
    // Past token i, its descendants included; past the closing quote of a string.
    int32_t after(int32_t i) const {
        const json_token *t = &tokens_[i];
        if (t->type != JSON_STRING) return t->end;
        // Behind the closing quote come only blanks, separators and closing brackets; the
        // leftovers of the unescaping stand before it.
        const int32_t next = i + 1 + t->descendants;
        int32_t p = (next <= last_ ? opening(next) : end_) - 1;
        while (p > t->end && text_[p] != 0 && memchr(" \t\r\n,:]}", text_[p], 8) != nullptr) p--;
        return p + 1;
    }
    // What a NUL at p stood for: the delimiter behind a primitive.
    char restored(int32_t p) const {
        int32_t j = first_;
        while (j <= last_ && !(tokens_[j].type == JSON_PRIMITIVE && tokens_[j].end == p)) j++;
        if (j > last_) return ' ';
        const int32_t c = container(j);
        if (c >= first_ && tokens_[c].end - 1 == p)
            return tokens_[c].type == JSON_OBJECT ? '}' : ']';
        const int32_t next = j + 1;
        if (next <= last_ && container(next) == c &&
            memchr(text_ + p + 1, ',', size_t(opening(next) - p - 1)) == nullptr)
            return ',';
        return ' ';
    }
    void copy(int32_t from, int32_t to) {
        for (int32_t p = from; p < to; p++) {
            const char c = text_[p] != 0 ? text_[p] : restored(p);
            jstr_cat(w_, &c, 1);
        }
    }

    jstr *w_;
    const json_token *tokens_;
    const char *text_;
    int32_t first_, last_, end_;
};

// A value in the "$" form.
void write_as_it_stands(jstr *w, const json_token *v) {
    if (v->type == JSON_OBJECT || v->type == JSON_ARRAY) {
        AsItStands(w, v).write();
        return;
    }
    const char *s = v->ctx->text + v->start;
    const auto n = size_t(json_tol(v));
    if (v->type != JSON_STRING) {
        jstr_cat(w, s, int64_t(n));
        return;
    }
    if (const std::string m = masked(s, n, true); !m.empty())
        jstr_cat(w, m.data(), int64_t(m.size()));
    else
        write_quoted(w, s, n);
}

// One value of a selection: ", " + the key as given + ": " + the value in the key's form.
void write_value(jstr *w, const json_token *member, const char *member_name, const char *key) {
    const char form = key[0] == '$' || key[0] == '#' ? key[0] : 0;
    const char *name = form != 0 ? key + 1 : key;
    if (name[0] == 0) return;
    const json_token *v = member != nullptr ? json_tok(member, name) : nullptr;
    if (v == nullptr && member != nullptr && strcmp(name, member_name) == 0) v = member;
    if (v == nullptr) return;
    jstr_cat(w, ", ", 2);
    jstr_cat(w, key, 0);
    jstr_cat(w, ": ", 2);
    if (form == '#') {
        jstr_cat_int(w, json_tol(v));
        jstr_cat(w, "B", 1);
    } else if (ns_http_secret_key(name, strlen(name))) {
        jstr_cat(w, "***", 3);
    } else if (form == '$') {
        write_as_it_stands(w, v);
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
        const std::string m =
            v->type == JSON_STRING && s != nullptr ? masked(s, size_t(json_tol(v))) : std::string();
        if (s == nullptr)
            jstr_cat(w, "null", 4);
        else if (!m.empty())
            jstr_cat(w, m.data(), int64_t(m.size()));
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

bool container_extent(std::string_view v, int32_t *elements);

// The value of "result" in an answer as the message writer makes it, {"jsonrpc":"2.0","id":<id>,
// "result":<value>} without blanks, when that value is an object, an array or a bare word or
// number without a key "result" in it: then its line is written from the text, without the
// parse that costs more than the rest of the line. The value's text, and for an array its
// number of elements; false for any other answer.
bool plain_result(const char *text, uint32_t len, std::string_view *value, int32_t *elements) {
    constexpr std::string_view head = R"({"jsonrpc":"2.0","id":)";
    constexpr std::string_view key = R"(,"result":)";
    const std::string_view t(text, len);
    if (!t.starts_with(head) || !t.ends_with('}')) return false;
    size_t at = head.size();
    if (at < t.size() && t[at] == '"') {
        for (at++; at < t.size() && t[at] != '"'; at++)
            if (t[at] == '\\') at++;
        at++;
    } else {
        while (at < t.size() && memchr("-+.0123456789eEnul", t[at], 18) != nullptr) at++;
    }
    if (at >= t.size() || t.compare(at, key.size(), key) != 0) return false;
    const std::string_view v = t.substr(at + key.size(), t.size() - 1 - at - key.size());
    if (v.empty()) return false;
    if (v[0] != '{' && v[0] != '[') {
        // A word or a number: its text is its line's value.
        const bool number = v[0] == '-' || isdigit(static_cast<unsigned char>(v[0]));
        if (!number && v != "true" && v != "false" && v != "null") return false;
        for (const char c : v)
            if (number && memchr("-+.0123456789eE", c, 15) == nullptr) return false;
        *value = v;
        *elements = 0;
        return true;
    }
    return container_extent(v, elements) ? (*value = v, true) : false;
}

// The position of the quote that closes the string whose text starts at i, n when there is
// none: a quote counts unless an odd run of backslashes stands before it. Found by memchr, as
// strings make up much of an answer.
size_t string_end(const char *p, size_t i, size_t n) {
    while (i < n) {
        const auto *q = static_cast<const char *>(memchr(p + i, '"', n - i));
        if (q == nullptr) return n;
        const auto at = size_t(q - p);
        size_t escapes = 0;
        while (at - escapes > i && p[at - escapes - 1] == '\\') escapes++;
        if (escapes % 2 == 0) return at;
        i = at + 1;
    }
    return n;
}

// Whether the object or array v closes on its last byte, with no blank outside its strings
// (the parse decides what those hold) and, for an object, no key "result" of its own (which
// the line would show instead of the whole). Commas at its first level count an array's
// elements.
bool container_extent(std::string_view v, int32_t *elements) {
    // What the walk stops at outside a string; inside one only the quote and the escape count.
    static constexpr auto kStops = [] {
        std::array<bool, 256> t{};
        for (const unsigned char c : std::string_view("\"{}[], \t\r\n")) t[c] = true;
        return t;
    }();
    const char *p = v.data();
    const size_t n = v.size();
    int32_t depth = 0, commas = 0;
    for (size_t i = 0; i < n; i++) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (!kStops[c]) continue;
        switch (c) {
            case '"': {
                // A key of the object's own, right after its brace or a comma.
                if (depth == 1 && v[0] == '{' && (p[i - 1] == '{' || p[i - 1] == ',') &&
                    p[i + 1] == 'r' && v.substr(i, 9) == "\"result\":")
                    return false;
                i = string_end(p, i + 1, n);
                break;
            }
            case '{':
            case '[':
                depth++;
                break;
            case '}':
            case ']':
                if (--depth == 0 && i + 1 != n) return false;
                break;
            case ',':
                commas += depth == 1;
                break;
            default:
                return false;
        }
    }
    if (depth != 0) return false;
    *elements = v[0] == '[' && n > 2 ? commas + 1 : 0;
    return true;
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
    auto **items = static_cast<char **>(mem_calloc("ns_rpc", size_t(n), sizeof(char *)));
    for (int32_t i = 0; i < n; i++) {
        items[i] = str_list_item(list, ",", i);
        if (items[i] == nullptr) mem_out_of_memory("ns_rpc");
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
    jstr_free(&escaped);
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

bool log_api_response_unparsed(const ns_rpc_resp *resp, const api_request_def *def,
                               const result_note *note) {
    if ((resp->flags & NS_RPC_RESP_F_PARSED) || def->results_count != 1 ||
        strcmp(def->results[0], "result") != 0)
        return false;
    std::string_view v;
    int32_t elements = 0;
    if (note != nullptr) {
        v = std::string_view(resp->text + note->begin, note->end - note->begin);
        elements = note->elements;
    } else if (!plain_result(resp->text, resp->len, &v, &elements)) {
        return false;
    }
    write_head("RESP | <- ", def->upper, resp->request->id, resp->request->id_len);
    jstr *w = &temp_str_api;
    jstr_cat(w, ", result: ", 10);
    if (v[0] == '{') {
        jstr_cat(w, "{", 1);
        jstr_cat_int(w, int64_t(v.size()));
        jstr_cat(w, "B}", 2);
    } else if (v[0] == '[') {
        jstr_cat(w, "[", 1);
        jstr_cat_int(w, elements);
        jstr_cat(w, "]", 1);
    } else {
        jstr_cat(w, v.data(), int64_t(v.size()));
    }
    emit_line(resp->rpc);
    return true;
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
