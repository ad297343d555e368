#include "jrnl.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "acs.h"
#include "errors.h"
#include "init.h"
#include "json.h"
#include "mem.h"
#include "ns_http.h"
#include "ns_rpc.h"
#include "service.h"
#include "str.h"
#include "time_.h"
#include "user.h"

text_map jrnl_requests;
uint8_t journal_updated = 0;
uint64_t (*jrnl_clock)() = time_ms;

namespace {

// How a caller's key is written.
enum class col : uint8_t {
    integer,  // a number, in place
    real,     // a double, in place
    text,     // an escaped string, in place; null for a missing text
    evttime,  // not in place: the event time
    ip,       // not in place: the client address
    executor  // not in place: the acting user
};

struct key_row {
    const char *key;
    col how;
};

constexpr key_row kKeys[] = {
    {"evttime", col::evttime},  {"context", col::integer},   {"event", col::integer},
    {"error", col::integer},    {"value", col::real},        {"project", col::text},
    {"gateway", col::text},     {"object", col::text},       {"data", col::text},
    {"var", col::text},         {"gvar", col::text},         {"tags", col::text},
    {"description", col::text}, {"executor", col::executor}, {"ip", col::ip},
};

const key_row *row_of(const char *key) {
    if (key == nullptr) return nullptr;
    for (const key_row &r : kKeys)
        if (strcmp(r.key, key) == 0) return &r;
    return nullptr;
}

// "<connection id>/<request id>"; empty for a request without a link or with an id that a text
// key cannot hold (a NUL byte): such a request simply has no start time.
std::string request_key(const ns_rpc_req *req) {
    if (req == nullptr || req->rpc == nullptr || req->id == nullptr) return {};
    if (memchr(req->id, 0, req->id_len) != nullptr) return {};
    return std::to_string(req->rpc->id) + "/" + std::string(req->id, req->id_len);
}

bool db_linked() {
    return srv_db != nullptr && srv_db->link != nullptr;
}

// ---- Credentials ----
// Whatever a caller journals, a credential never reaches the journal: in a text that is JSON (the
// params of a request, a payload) the value of every key that names a credential
// (ns_http_secret_key: a password, an API key, a token) becomes "***" and the token of a live
// session (user_live_token) its masked form, at any depth. Every other value is kept as it came.

constexpr char kHidden[] = "\"***\"";

// The replacements that hide the credentials of v; masks holds the masked tokens' texts.
void hide_credentials(const json_token *v, std::vector<json_replacement> *out,
                      std::deque<std::string> *masks) {
    if (json_is_object(v) || json_is_array(v)) {
        const bool object = json_is_object(v);
        for (const json_token *c = json_first(v); c != nullptr; c = json_next(c)) {
            const json_token *value = object ? json_value(c) : c;
            if (value == nullptr) continue;
            if (object && ns_http_secret_key(json_toktostr(c), size_t(json_tol(c))))
                out->push_back({value, kHidden, 0});
            else
                hide_credentials(value, out, masks);
        }
    } else if (v->type == JSON_STRING && user_live_token(json_toktostr(v), size_t(json_tol(v)))) {
        std::string &mask = masks->emplace_back(1, '"');
        mask.append(str_val(user_gettok(json_toktostr(v))));
        mask.push_back('"');
        out->push_back({v, mask.c_str(), 0});
    }
}

// The text as the journal may hold it: "" when it may be kept as it is (not JSON, or JSON
// without a credential), else the JSON written again with its credentials hidden.
std::string without_credentials(const char *text) {
    const char *at = text;
    while (at != nullptr && (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n')) at++;
    if (at == nullptr || (*at != '{' && *at != '[')) return {};
    const size_t len = strlen(text);
    json_token *root = len < size_t(INT32_MAX) ? json_safe(text, int32_t(len)) : nullptr;
    std::vector<json_replacement> hide;
    std::deque<std::string> masks;
    if (root != nullptr) hide_credentials(root, &hide, &masks);
    std::string out;
    if (!hide.empty()) {
        int32_t n = 0;
        char *json = json_stringify_ex(root, &n, hide.data(), int32_t(hide.size()));
        // A text that cannot be written again hides everything rather than nothing.
        out = json != nullptr ? std::string(json, size_t(n)) : std::string(kHidden);
        free(json);
    }
    json_free(root);
    return out;
}

}  // namespace

void jrnl_write(ns_rpc_req *req, int event, const jrnl_arg *args, size_t count) {
    if (!db_linked()) return;
    const int64_t regtime = int64_t(jrnl_clock());
    int64_t evttime = regtime;
    std::string ip;
    bool has_ip = false;
    const char *executor = nullptr;
    if (req != nullptr) {
        if (const char *a = ns_rpc_get_remote_ip(req->rpc)) {
            ip = a;
            has_ip = true;
        }
        if (const user_record *u = acs_user_of_request(req)) executor = u->login;
        const std::string key = request_key(req);
        if (!key.empty())
            if (const auto *r =
                    static_cast<jrnl_request *>(text_map_get(&jrnl_requests, key.c_str())))
                evttime = r->start;
    }

    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_obj(w);
    for (size_t i = 0; i < count; i++) {
        const jrnl_arg &a = args[i];
        const key_row *r = row_of(a.key);
        if (r == nullptr) continue;
        const bool number = a.kind != JRNL_TEXT;
        const int64_t as_int = a.kind == JRNL_DBL ? int64_t(a.d) : a.i;
        const double as_dbl = a.kind == JRNL_DBL ? a.d : double(a.i);
        switch (r->how) {
            case col::integer:
                if (number) jstr_akey_int(w, r->key, 0, as_int);
                break;
            case col::real:
                if (number) jstr_akey_dbl(w, r->key, 0, as_dbl);
                break;
            case col::text:
                if (!number) {
                    const std::string hidden = without_credentials(a.s);
                    jstr_akey_ustr(w, r->key, 0, hidden.empty() ? a.s : hidden.c_str(), 0);
                }
                break;
            case col::evttime:
                if (number) evttime = as_int;
                break;
            case col::ip:
                if (!number) {
                    has_ip = a.s != nullptr;
                    ip = a.s != nullptr ? a.s : "";
                }
                break;
            case col::executor:
                if (!number) executor = a.s;
                break;
        }
    }
    if (has_ip) jstr_akey_ustr(w, "ip", 0, ip.c_str(), 0);
    if (executor != nullptr) jstr_akey_ustr(w, "executor", 0, executor, 0);
    jstr_akey_int(w, "context", 0, event / 1000);
    jstr_akey_int(w, "event", 0, event);
    jstr_akey_int(w, "regtime", 0, regtime);
    jstr_akey_int(w, "evttime", 0, evttime);
    jstr_akey_int(w, "dt", 0, regtime - evttime);
    jstr_cls_obj(w);

    ns_rpc_api_log_next_request("event", "result");
    ns_rpc_request(srv_db->link, "journal_write", w->buf, int64_t(w->len), nullptr, nullptr);
    journal_updated = 1;
}

void jrnl_init_request(ns_rpc_req *req) {
    const std::string key = request_key(req);
    if (key.empty()) return;
    auto *r = static_cast<jrnl_request *>(malloc(sizeof(jrnl_request)));
    if (r == nullptr) return;
    r->start = int64_t(jrnl_clock());
    void *old = text_map_get(&jrnl_requests, key.c_str());
    if (text_map_set(&jrnl_requests, key.c_str(), r) != 0) {
        free(r);
        return;
    }
    free(old);
}

void jrnl_free_request(ns_rpc_req *req) {
    const std::string key = request_key(req);
    if (key.empty()) return;
    void *start = nullptr;
    if (text_map_remove(&jrnl_requests, key.c_str(), &start) == 0) free(start);
}

namespace {

// The entries 2003 (a session goes online) and 2004 (it goes offline): the session's login, the
// address and {"browser","session"} with the token masked. The data text is built apart, since
// the entry is written in temp_str.
void journal_presence(const session_record *s, const char *ip, int online) {
    jstr data = {};
    jstr_opn_obj(&data);
    jstr_akey_ustr(&data, "browser", -1, s->browser, -1);
    jstr_akey_ustr(&data, "session", -1, user_gettok(s->token), -1);
    jstr_cls_obj(&data);
    jrnl(nullptr, online ? JRNL_SESSION_ONLINE : JRNL_SESSION_OFFLINE, "executor", s->login, "ip",
         ip, "data", data.buf, nullptr);
    jstr_free(&data);
}

}  // namespace

void jrnl_init() {
    text_map_init(&jrnl_requests, TEXT_MAP_OWN_KEYS);
    user_on_presence = journal_presence;
}

void jrnl_free() {
    user_on_presence = nullptr;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&jrnl_requests, &pos)) free(it->value);
    text_map_free(&jrnl_requests);
}

// ---- Notifications ----

void ntf_create(const char *login, int type, const char *text, const char *token, int watched) {
    if (!db_linked()) return;
    ntf_log(srv_db->link->id, "notification to %s: [%u] %s", login != nullptr ? login : "",
            unsigned(type), text != nullptr ? text : "");
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_obj(w);
    jstr_akey_uint(w, "created", 0, jrnl_clock() / 1000);
    jstr_akey_int(w, "watched", 0, watched);
    jstr_akey_int(w, "type", 0, type);
    jstr_akey_ustr(w, "user", 0, login, 0);
    jstr_akey_ustr(w, "notification", 0, text, 0);
    const char *masked = token != nullptr ? user_gettok(token) : nullptr;
    jstr_akey_ustr(w, "tok", 0, masked != nullptr ? masked : token, 0);
    jstr_cls_obj(w);
    ns_rpc_api_log_next_request("params", "result");
    ns_rpc_request(srv_db->link, "notification_write", w->buf, int64_t(w->len), nullptr, nullptr);
}

void ntf_send_browser(const char *login, int type) {
    if (login == nullptr) return;
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_obj(w);
    jstr_akey_int(w, "count", 0, -1);
    jstr_akey_int(w, "type", 0, type);
    jstr_cls_obj(w);
    int count = 0;
    ns_rpc_subscription **subs = ns_rpc_get_subscriptions(0, "user_notifications", nullptr, &count);
    for (int i = 0; i < count; i++) {
        const user_record *u = user_of_connection(subs[i]->rpc);
        if (u != nullptr && u->login != nullptr && strcmp(u->login, login) == 0)
            ns_rpc_subscription_data(subs[i], nullptr, w->buf, int32_t(w->len));
    }
    free(subs);
}

void ntf_send_regular_notification(const user_record *user, int type, const char *text,
                                   const char *token) {
    if (user == nullptr || (user->flags & USER_F_BLOCKED) != 0) return;
    ntf_create(user->login, type, text, token, 0);
    ntf_send_browser(user->login, type);
}

void ntf_send_var_notifications() {}
void ntf_init() {}
void ntf_free() {}

// ---- Templates ----

namespace {

ntf_section *open_section(ntf_template *tpl) {
    ntf_section s{};
    vec_init(&s.headers, sizeof(ntf_header), 0);
    vec_add(&tpl->sections, &s);
    return reinterpret_cast<ntf_section *>(tpl->sections.data) + tpl->sections.count - 1;
}

}  // namespace

ntf_template *ntf_parse_template(const char *text) {
    if (text == nullptr) return nullptr;
    auto *tpl = static_cast<ntf_template *>(calloc(1, sizeof(ntf_template)));
    if (tpl == nullptr) return nullptr;
    vec_init(&tpl->sections, sizeof(ntf_section), 0);
    ntf_section *cur = nullptr;
    for (const char *line = text;;) {
        const char *end = strchr(line, '\n');
        const size_t len = end != nullptr ? size_t(end - line) : strlen(line);
        // The last line ends at the NUL; a final line feed (or an empty text) leaves no empty
        // line behind.
        if (end == nullptr && len == 0) break;
        const bool hash = len > 0 && line[0] == '#';
        if (cur == nullptr || (cur->has_body != 0 && hash)) cur = open_section(tpl);
        if (cur->has_body == 0 && hash) {
            const char *colon = static_cast<const char *>(memchr(line + 1, ':', len - 1));
            ntf_header h{};
            if (colon != nullptr) {
                h.key = mem_strndup("jrnl", line + 1, size_t(colon - line - 1));
                h.value = mem_strndup("jrnl", colon + 1, size_t(line + len - colon - 1));
            } else {
                h.key = mem_strndup("jrnl", line + 1, len - 1);
            }
            vec_add(&cur->headers, &h);
        } else {
            if (cur->body.len > 0) jstr_cat(&cur->body, "\n", 1);
            if (len > 0) jstr_cat(&cur->body, line, int64_t(len));
            cur->has_body = 1;
        }
        if (end == nullptr) break;
        line = end + 1;
    }
    return tpl;
}

void ntf_free_template(ntf_template *tpl) {
    if (tpl == nullptr) return;
    auto *sections = reinterpret_cast<ntf_section *>(tpl->sections.data);
    for (int32_t i = 0; i < tpl->sections.count; i++) {
        auto *headers = reinterpret_cast<ntf_header *>(sections[i].headers.data);
        for (int32_t j = 0; j < sections[i].headers.count; j++) {
            free(headers[j].key);
            free(headers[j].value);
        }
        vec_free(&sections[i].headers);
        jstr_free(&sections[i].body);
    }
    vec_free(&tpl->sections);
    free(tpl);
}
