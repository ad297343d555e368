#include "api_var.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acs.h"
#include "api.h"
#include "api_list.h"
#include "drv.h"
#include "errors.h"
#include "fdb.h"
#include "gw.h"
#include "init.h"
#include "jrnl.h"
#include "json.h"
#include "jstr.h"
#include "ns_rpc.h"
#include "obj.h"
#include "param.h"
#include "prj.h"
#include "prj_path.h"
#include "service.h"
#include "str.h"
#include "user.h"
#include "var.h"
#include "var_data.h"

namespace {

// A variable name with the project prefix in front of it fits in this many bytes, its NUL
// included; a longer one names no variable.
constexpr size_t kNameMax = 256;

// ---- Small readers ----

// The elements of an array token, in order; nothing for any other token.
template <class F>
void each_element(const json_token *array, F &&f) {
    if (!json_is_array(array)) return;
    for (const json_token *el = json_first(array); el != nullptr; el = json_next(el)) f(el);
}

// A sibling service on the server's unix socket: such links are trusted with any user or none.
bool is_sibling(const ns_rpc_connection *rpc) {
    return rpc != nullptr && (rpc->flags & NS_RPC_F_UNIX) != 0;
}

bool may_view(user_record *u, const char *path) {
    return path != nullptr && acs(u, path, ACS_VIEW, 1) != 0;
}

// The caller's groups, taken once per request and freed with it.
struct groups_of {
    explicit groups_of(user_record *u) : list(user_groups(u)) {}
    ~groups_of() { free(list); }
    groups_of(const groups_of &) = delete;
    groups_of &operator=(const groups_of &) = delete;
    group_record **list;
};

bool may_view_var(user_record *u, group_record **groups, int32_t index) {
    return acs_var(u, groups, index, ACS_VAR_VIEW) != 0;
}

node_data *node_of_var(int32_t index) {
    const var_data *v = var_get_data(index);
    return v != nullptr ? var_get_node(v->node_index) : nullptr;
}

ns_rpc_connection *link_of(const service_entry *entry) {
    return entry != nullptr ? entry->link : nullptr;
}

// The extension of the last component of a path ("" without one).
std::string extension(const char *path) {
    const char *last = strrchr(path, '/');
    const char *dot = strrchr(last != nullptr ? last : path, '.');
    return dot != nullptr ? dot + 1 : "";
}

// A column-name array of the loaded table; [] before the first load has set it.
void keys_member(jstr *w, const char *keys) {
    jstr_akey_raw(w, "keys", 0, keys != nullptr && *keys != '\0' ? keys : "[]", -1);
}

void answer_writer(ns_rpc_req *req, jstr *w) {
    ns_rpc_response_raw_result(req, w->buf, int64_t(w->len));
    jstr_free(w);
}

// ---- "var_list" ----

constexpr int32_t kUnknown = -1;

// The indexes named by "list", in order; unknown names as kUnknown in strict mode, else dropped.
std::vector<int32_t> listed_vars(const std::vector<const json_token *> &list, const char *path,
                                 bool strict) {
    std::string prefix;
    const char *project = prj_path(path);
    const char *p = project != nullptr ? prj_prefix(project) : nullptr;
    if (p != nullptr && *p != '\0') prefix = std::string(p) + "_";
    std::vector<int32_t> out;
    for (const json_token *el : list) {
        const char *name = json_whole_str(el);
        int32_t index = kUnknown;
        if (name != nullptr) {
            const bool relative = !prefix.empty() && (name[0] == 'N' || name[0] == 'G');
            const std::string full = relative ? prefix + name : std::string(name);
            if (full.size() < kNameMax) index = drv_index_by_name(full.c_str());
        }
        if (index >= 0 || strict) out.push_back(index);
    }
    return out;
}

void add_node_vars(std::vector<int32_t> *out, const node_data *n) {
    if (n != nullptr) out->insert(out->end(), n->vars, n->vars + n->vars_count);
}

// The indexes chosen by "path" alone.
std::vector<int32_t> path_vars(const char *path, bool alarms) {
    std::vector<int32_t> out;
    if (path == nullptr) {
        out.assign(var_index_arr, var_index_arr + var_count);
        return out;
    }
    if (alarms) {
        if (const vec *v = static_cast<const vec *>(text_map_get(&var_alarm_paths, path))) {
            const auto *first = reinterpret_cast<const int32_t *>(v->data);
            out.assign(first, first + v->count);
        }
        return out;
    }
    const std::string ext = extension(path);
    if (ext == "node" || ext == "gateway") {
        add_node_vars(&out, static_cast<const node_data *>(text_map_get(&var_node_paths, path)));
    } else if (ext == "project") {
        const int32_t id = int32_t(prj_id(path));
        // A project without an id has no nodes of its own: nodes outside every project carry 0.
        if (id == 0) return out;
        for (int32_t k = 0; k < drv_nodes_count; k++) {
            const node_data *n = var_get_node(k);
            if (n != nullptr && n->project_id == id) add_node_vars(&out, n);
        }
    }
    return out;
}

// ---- Forwarding filters ----

// The trends methods' filter for a non-administrator: every element of "vars" an array whose
// first element names a variable the caller may view. What cannot be checked is refused.
bool trends_allowed(user_record *u, const json_token *vars,
                    const std::vector<const json_token *> &elements) {
    if (!json_is_array(vars)) return false;
    groups_of groups(u);
    bool ok = true;
    for (const json_token *el : elements) {
        if (!ok) break;
        const char *name = json_is_array(el) ? json_whole_str(json_first(el)) : nullptr;
        const int32_t index = name != nullptr ? drv_index_by_name(name) : kUnknown;
        ok = index >= 0 && may_view_var(u, groups.list, index);
    }
    return ok;
}

void forward_trends(ns_rpc_req *req, const char *method) {
    if (api_is_user(req) == 0 || api_required(req, "vars") == 0) return;
    user_record *u = api_user(req);
    const json_token *vars = json_param_tok(req->params, "vars");
    std::vector<const json_token *> elements;
    if (!api_list_read(req, "vars", &elements)) return;
    if (!api_is_admin_user(u) && !trends_allowed(u, vars, elements)) {
        ns_rpc_response_err(req, SERVER_ERROR_ACCESS_DENIED);
        return;
    }
    int32_t len = 0;
    char *text = json_stringify(vars, &len);
    // The trends sibling's answer, or 2450/2451, answers the request in a later turn.
    ns_rpc_request_back(link_of(srv_trends), method, text, len, req);
    free(text);
}

enum class grant { none, yes, no };

// One element of a journal filter: ["project" | "gateway", "LIKE", [value], ...]: yes or no
// for an element that decides, none for one that does not count.
grant journal_element(user_record *u, const json_token *el) {
    if (!json_is_array(el) || el->size < 3) return grant::none;
    const json_token *field = json_param_tok(el, "0");
    const json_token *op = json_param_tok(el, "1");
    const json_token *value = json_param_tok(el, "2");
    if (!json_is_array(value) || value->size != 1) return grant::none;
    const char *what = json_whole_str(field);
    const char *like = json_whole_str(op);
    const char *text = json_whole_str(json_first(value));
    if (what == nullptr || like == nullptr || strcmp(like, "LIKE") != 0 || text == nullptr ||
        *text == '\0')
        return grant::none;
    if (strcmp(what, "project") == 0) {
        const std::string path = std::string("/projects/") + text + ".project/journal";
        return may_view(u, path.c_str()) ? grant::yes : grant::no;
    }
    if (strcmp(what, "gateway") == 0) {
        // A lookup only: a client's text never makes a gateway record. A gateway that no object
        // uses belongs to no project whose rules could open its entries: it grants nothing.
        const gw_rec *gw = gw_find_gw(text);
        const char *object = gw != nullptr ? gw_first_path(gw) : nullptr;
        if (object == nullptr) return grant::none;
        return may_view(u, object) ? grant::yes : grant::no;
    }
    return grant::none;
}

// The element of a non-administrator's filter that opens the journal (the first that decides,
// when it grants), or null.
const json_token *journal_grant(user_record *u, const std::vector<const json_token *> &filter) {
    grant decided = grant::none;
    const json_token *granted = nullptr;
    for (const json_token *el : filter) {
        if (decided != grant::none) break;
        decided = journal_element(u, el);
        if (decided == grant::yes) granted = el;
    }
    return granted;
}

// ---- Writes ----

// A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number_text(const char *t, int32_t n) {
    int32_t k = 0;
    const auto digits = [&] {
        const int32_t from = k;
        while (k < n && t[k] >= '0' && t[k] <= '9') k++;
        return k > from;
    };
    if (k < n && t[k] == '-') k++;
    if (k < n && t[k] == '0') {
        k++;
    } else if (!digits()) {
        return false;
    }
    if (k < n && t[k] == '.' && (++k, !digits())) return false;
    if (k < n && (t[k] == 'e' || t[k] == 'E')) {
        k++;
        if (k < n && (t[k] == '+' || t[k] == '-')) k++;
        if (!digits()) return false;
    }
    return k == n;
}

// The text of a client's "payload": none (empty) when absent or null; a text payload must itself
// be exactly one JSON text (json_strict_text: the bare words, bare keys and members without a
// value that the tokenizer takes are no JSON for the core service); either form is written anew
// from its parsed tokens. A payload given as a value is JSON already: the message reader refuses
// any other message. 0, or 5045.
int client_payload(const json_token *tok, std::string *out) {
    out->clear();
    if (tok == nullptr || json_is_null(tok)) return 0;
    json_token *parsed = nullptr;
    const json_token *value = tok;
    if (json_is_str(tok)) {
        const char *text = json_tos(tok);
        const int32_t len = json_tol(tok);
        if (!json_strict_text(text, len) || (parsed = json_safe(text, len)) == nullptr)
            return SERVER_ERROR_INVALID_FORMAT;
        value = parsed;
    }
    int32_t len = 0;
    char *text = json_stringify(value, &len);
    if (text != nullptr) out->assign(text, size_t(len));
    free(text);
    json_free(parsed);
    return 0;
}

// A parameter that moves the plant, read as a number: a JSON number, or a text holding exactly
// one (the api/ bridge hands every query value on as a text), finite as a double. Null, booleans,
// containers, the bare words the tokenizer takes, a text with anything beside the number and a
// number beyond a double's range are none: false, *out untouched. Read any other way, each of them
// would reach the core as 0.
bool number_param(const ns_rpc_req *req, const char *key, double *out) {
    const json_token *t = json_param_tok(req->params, key);
    if (!json_is_str(t) && !json_is_num(t)) return false;
    const char *text = json_tos(t);
    if (text == nullptr || !json_number_text(text, json_tol(t))) return false;
    const double v = str_to_dbl(text);
    if (!std::isfinite(v)) return false;
    *out = v;
    return true;
}

// The shelving period, 0 when "period" is absent: a number from 0 to 2^32 - 1, its fraction
// dropped, since the core takes it unsigned; a negative one would wrap to a shelving of ages.
bool shelve_period(const ns_rpc_req *req, uint32_t *out) {
    *out = 0;
    if (json_param_tok(req->params, "period") == nullptr) return true;
    double v = 0;
    if (!number_param(req, "period", &v) || v < 0 || v >= 4294967296.0) return false;
    *out = uint32_t(v);
    return true;
}

// The checks of the write methods: a user with write access (not asked in demo mode) and the
// required members.
bool may_write(ns_rpc_req *req, const char *required) {
    return api_is_user(req) != 0 && (param_demo_mode != 0 || api_is_write_access(req) != 0) &&
           api_required(req, required) != 0;
}

void alarm_command(ns_rpc_req *req, int value, int action) {
    if (!may_write(req, "var")) return;
    uint32_t period = 0;
    if (value == ALARM_CMD_SHELVE && !shelve_period(req, &period)) {
        ns_rpc_response_err_params(req);
        return;
    }
    const user_record *u = api_user(req);
    const char *ip = ns_rpc_get_remote_ip(req->rpc);
    jstr w{};
    jstr_opn_obj(&w);
    jstr_akey_ustr(&w, "us", 0, u != nullptr ? u->login : nullptr, 0);
    jstr_akey_ustr(&w, "ip", 0, ip != nullptr ? ip : "", 0);
    if (value == ALARM_CMD_SHELVE) jstr_akey_uint(&w, "sh", 0, period);
    jstr_cls_obj(&w);
    const std::string name = str_val(api_scalar_param(req, "var"));
    // var_set answers: at once on a refusal, else with the core service's reply.
    var_set(req, name.c_str(), double(value), w.buf, action, 1);
    jstr_free(&w);
}

// ---- Subscriptions of events whose state is kept elsewhere ----

// The aggregate state hangs on the subscription's user slot from its subscribe to its end. Texts
// that do not compile refuse the subscription; its close does not run the unsubscribe handler,
// and nothing is left to free.
void aggregate_start(ns_rpc_subscription *sub) {
    int code = 0;
    var_aggr *aggr = var_new_aggr(sub->options, &code);
    if (aggr == nullptr) {
        ns_rpc_subscription_close(sub, nullptr, code, nullptr);
        return;
    }
    sub->user = aggr;
    var_aggregate_update(sub);
}
void aggregate_stop(ns_rpc_subscription *sub) {
    var_free_aggr(static_cast<var_aggr *>(sub->user));
    sub->user = nullptr;
}

}  // namespace

// ---- Nodes and variables ----

void api_node_list(ns_rpc_req *req) {
    if (api_is_user(req) == 0) return;
    user_record *u = api_user(req);
    std::vector<const json_token *> prefixes;
    if (!api_list_read(req, "prefixes", &prefixes)) return;
    jstr w{};
    jstr_opn_obj(&w);
    keys_member(&w, node_keys);
    jstr_akey(&w, "rows", 0);
    jstr_opn_arr(&w);
    for (const json_token *el : prefixes) {
        const char *name = json_whole_str(el);
        const node_data *n =
            name != nullptr ? static_cast<const node_data *>(text_map_get(&var_node_prefixes, name))
                            : nullptr;
        if (n != nullptr && acs_node(u, var_node_index(n), ACS_VIEW) != 0)
            jstr_raw(&w, n->json_row, n->json_row_len);
    }
    jstr_cls_arr(&w);
    jstr_cls_obj(&w);
    answer_writer(req, &w);
}

void api_node_prefixes(ns_rpc_req *req) {
    if (api_is_user(req) == 0) return;
    user_record *u = api_user(req);
    std::vector<const json_token *> paths;
    if (!api_list_read(req, "paths", &paths)) return;
    jstr w{};
    jstr_opn_arr(&w);
    for (const json_token *el : paths) {
        const char *path = json_whole_str(el);
        const node_data *n =
            path != nullptr ? static_cast<const node_data *>(text_map_get(&var_node_paths, path))
                            : nullptr;
        if (n != nullptr && n->name != nullptr && acs_node(u, var_node_index(n), ACS_VIEW) != 0)
            jstr_ustr(&w, n->name, n->name_len);
        else
            jstr_astr(&w, "null", 4);
    }
    jstr_cls_arr(&w);
    answer_writer(req, &w);
}

void api_var_list(ns_rpc_req *req) {
    if (api_is_user(req) == 0 || api_text_params(req) == 0) return;
    user_record *u = api_user(req);
    const char *path_param = api_scalar_param(req, "path");
    const std::string path = str_val(path_param);
    const json_token *list = json_param_tok(req->params, "list");
    const bool alarms = json_bool(req->params, "alarms");
    const bool strict = json_bool(req->params, "strict");
    const char *at = path_param != nullptr ? path.c_str() : nullptr;
    std::vector<const json_token *> names;
    if (!api_list_read(req, "list", &names)) return;
    const std::vector<int32_t> indexes =
        list != nullptr ? listed_vars(names, at, strict) : path_vars(at, alarms);

    groups_of groups(u);
    std::vector<int32_t> nodes;
    bool written = false;
    int32_t last_node = 0;
    jstr w{};
    jstr_opn_obj(&w);
    jstr_akey(&w, "vars", 0);
    jstr_opn_obj(&w);
    keys_member(&w, var_keys);
    jstr_akey(&w, "rows", 0);
    jstr_opn_arr(&w);
    for (const int32_t index : indexes) {
        const var_data *v = var_get_data(index);
        if (v == nullptr) {
            jstr_raw(&w, "null", 4);
            continue;
        }
        if (!may_view_var(u, groups.list, index)) continue;
        jstr_raw(&w, v->json_row, v->json_row_len);
        // A node whose variables are not adjacent in the list is listed again, so the browser
        // reads each row's node from the latest node row before it.
        if (!written || v->node_index != last_node) nodes.push_back(v->node_index);
        written = true;
        last_node = v->node_index;
    }
    jstr_cls_arr(&w);
    jstr_cls_obj(&w);
    jstr_akey(&w, "nodes", 0);
    jstr_opn_obj(&w);
    keys_member(&w, node_keys);
    jstr_akey(&w, "rows", 0);
    jstr_opn_arr(&w);
    for (const int32_t k : nodes)
        if (const node_data *n = var_get_node(k)) jstr_raw(&w, n->json_row, n->json_row_len);
    jstr_cls_arr(&w);
    jstr_cls_obj(&w);
    jstr_cls_obj(&w);
    answer_writer(req, &w);
}

void api_var_info(ns_rpc_req *req) {
    if (api_is_user(req) == 0 || api_text_params(req) == 0) return;
    user_record *u = api_user(req);
    const char *name = json_whole_str(json_param_tok(req->params, "var"));
    const int32_t index = name != nullptr ? drv_index_by_name(name) : kUnknown;
    const var_data *v = var_get_data(index);
    const node_data *n = node_of_var(index);
    if (v == nullptr || n == nullptr) {
        ns_rpc_response_err(req, SERVER_ERROR_OBJECT_NOT_FOUND);
        return;
    }
    {
        groups_of groups(u);
        if (!may_view_var(u, groups.list, index)) {
            ns_rpc_response_err(req, SERVER_ERROR_ACCESS_DENIED);
            return;
        }
    }
    jstr w{};
    jstr_opn_obj(&w);
    if (n->gateway != nullptr && *n->gateway != '\0')
        jstr_akey_ustr(&w, "gateway", 0, n->gateway, 0);
    // The row's cells stand in the order of the column names; a short row leaves the rest out.
    const json_token *row = v->row;
    const json_token *cell = json_is_array(row) ? json_first(row) : nullptr;
    each_element(drv_keys_vars, [&](const json_token *key) {
        if (cell == nullptr) return;
        // {} is the vars file's empty cell.
        if (!json_is_object(cell) || cell->size > 0) {
            const char *column = json_tos(key);
            int32_t len = 0;
            char *text = json_stringify(cell, &len);
            if (column != nullptr && text != nullptr) jstr_ukey_raw(&w, column, 0, text, len);
            free(text);
        }
        cell = json_next(cell);
    });
    jstr_cls_obj(&w);
    answer_writer(req, &w);
}

// ---- Writes and alarm commands ----

void api_var_set(ns_rpc_req *req) {
    if (!may_write(req, "var,value")) return;
    double value = 0;
    if (!number_param(req, "value", &value)) {
        ns_rpc_response_err_params(req);
        return;
    }
    std::string payload;
    if (const int rc = client_payload(json_param_tok(req->params, "payload"), &payload)) {
        ns_rpc_response_err(req, rc);
        return;
    }
    const std::string name = str_val(api_scalar_param(req, "var"));
    // var_set answers: at once on a refusal, else with the core service's reply.
    var_set(req, name.c_str(), value, payload.empty() ? nullptr : payload.c_str(), JRNL_VAR_SET, 0);
}

void api_alarm_ack(ns_rpc_req *req) {
    alarm_command(req, ALARM_CMD_ACK, JRNL_ALARM_ACK);
}

void api_alarm_unack(ns_rpc_req *req) {
    alarm_command(req, ALARM_CMD_UNACK, JRNL_ALARM_UNACK);
}

void api_alarm_shelve(ns_rpc_req *req) {
    alarm_command(req, ALARM_CMD_SHELVE, JRNL_ALARM_SHELVE);
}

// Unshelving is journalled under the code of shelving: the journal has no code of its own for it.
void api_alarm_unshelve(ns_rpc_req *req) {
    alarm_command(req, ALARM_CMD_UNSHELVE, JRNL_ALARM_SHELVE);
}

// ---- Trends and journal ----

void api_trends_read(ns_rpc_req *req) {
    forward_trends(req, "read");
}

void api_trends_log(ns_rpc_req *req) {
    forward_trends(req, "log");
}

void api_trends_slice(ns_rpc_req *req) {
    forward_trends(req, "slice");
}

void api_journal(ns_rpc_req *req) {
    if (api_is_user(req) == 0) return;
    user_record *u = api_user(req);
    std::vector<const json_token *> filter;
    if (!api_list_read(req, "filter", &filter)) return;
    // The db sibling's answer, or 2450/2451, answers the request in a later turn.
    if (api_is_admin_user(u)) {
        ns_rpc_request_proxy(link_of(srv_db), "journal_read", req);
        return;
    }
    const json_token *granted = journal_grant(u, filter);
    if (granted == nullptr) {
        ns_rpc_response_err(req, SERVER_ERROR_ACCESS_DENIED);
        return;
    }
    // The db reads the value of "LIKE" as a pattern, so "%" or "_" in the name that was allowed
    // would match the records of other projects: that element goes as an exact comparison.
    const json_replacement exact{json_param_tok(granted, "1"), "\"=\"", 3};
    int32_t len = 0;
    char *params = json_stringify_ex(req->params, &len, &exact, 1);
    ns_rpc_api_log_next_request("params", "result,error");
    ns_rpc_request_back(link_of(srv_db), "journal_read", params, len, req);
    free(params);
}

// ---- Projects ----

void api_project_info(ns_rpc_req *req) {
    if (api_is_user(req) == 0 || api_required(req, "path") == 0) return;
    user_record *u = api_user(req);
    const char *project = prj_path(api_scalar_param(req, "path"));
    const std::string path = str_val(project);
    if (!may_view(u, project)) {
        const obj_rec *denier = project != nullptr ? obj_access(path.c_str(), ACS_VIEW) : nullptr;
        const char *data = denier != nullptr ? obj_path(denier) : nullptr;
        ns_rpc_response_error(req, SERVER_ERROR_ACCESS_DENIED, nullptr, data, 0);
        return;
    }
    const obj_rec *rec = obj(path.c_str());
    if (rec == nullptr) {
        ns_rpc_response_err(req, SERVER_ERROR_OBJECT_NOT_FOUND);
        return;
    }
    jstr w{};
    jstr_opn_obj(&w);
    const auto *p = rec->type != nullptr && strcmp(rec->type, "project") == 0
                        ? static_cast<const prj_info *>(rec->payload)
                        : nullptr;
    if (p != nullptr) {
        jstr_akey_uint(&w, "stat_nodes", 0, p->stat_nodes);
        jstr_akey_uint(&w, "stat_vars", 0, p->stat_vars);
        jstr_akey_uint(&w, "stat_virt_vars", 0, p->stat_virt_vars);
        jstr_akey_uint(&w, "stat_phis_vars", 0, p->stat_phis_vars);
    }
    jstr_cls_obj(&w);
    answer_writer(req, &w);
}

// ---- Subscribe handlers ----

int api_var_user_rule(ns_rpc_subscription *sub) {
    return api_user_con(sub->rpc) == nullptr ? SERVER_ERROR_ACCESS_DENIED : 0;
}

int api_var_aggregate_rule(ns_rpc_subscription *sub) {
    // A sibling service on the unix socket has no user and needs none.
    return !is_sibling(sub->rpc) && api_is_admin_con(sub->rpc) == 0
               ? SERVER_ERROR_ADMIN_ACCESS_REQUIRED
               : 0;
}

int api_var_update_rule(ns_rpc_subscription *sub) {
    const int code = api_var_user_rule(sub);
    if (code == 0) drv_update_recheck_one(sub);
    return code;
}

void api_cb_alarms_subscribed(ns_rpc_subscription *sub) {
    if (const int code = api_var_user_rule(sub)) {
        ns_rpc_subscription_close(sub, nullptr, code, nullptr);
        return;
    }
    alarm_process_subscription(sub, 1);
}

void api_cb_var_update_subscribed(ns_rpc_subscription *sub) {
    if (const int code = api_var_user_rule(sub)) {
        ns_rpc_subscription_close(sub, nullptr, code, nullptr);
        return;
    }
    drv_ex_api_subscribe_update(sub);
}

void api_cb_var_update_unsubscribed(ns_rpc_subscription *sub) {
    drv_ex_api_unsubscribe_update(sub);
}

int32_t api_var_update_admit(ns_rpc_subscription *sub, int32_t *indexes, int32_t count) {
    if (is_sibling(sub->rpc) || api_is_admin_con(sub->rpc) != 0) return count;
    user_record *u = user_of_connection(sub->rpc);
    // During a load the groups' sets still index the old table: nothing is held until the
    // load is done, when every update subscription is closed anyway.
    if (u == nullptr || var_reloading != 0) return 0;
    groups_of groups(u);
    int32_t kept = 0;
    for (int32_t k = 0; k < count; k++)
        if (may_view_var(u, groups.list, indexes[k])) indexes[kept++] = indexes[k];
    return kept;
}

void api_cb_aggregate_subscribed(ns_rpc_subscription *sub) {
    // A subscribe again under the same id replaces the record, also when it is refused: the
    // close does not run the unsubscribe handler that would free it.
    aggregate_stop(sub);
    if (const int code = api_var_aggregate_rule(sub)) {
        ns_rpc_subscription_close(sub, nullptr, code, nullptr);
        return;
    }
    aggregate_start(sub);
}

void api_cb_aggregate_unsubscribed(ns_rpc_subscription *sub) {
    aggregate_stop(sub);
}

// ---- Schedules ----

void register_schedule(const json_token *data) {
    if (data == nullptr) return;
    const char *name = json_whole_str(json_param_tok(data, "var"));
    const int32_t index = name != nullptr ? drv_index_by_name(name) : kUnknown;
    const var_data *v = var_get_data(index);
    const node_data *n = node_of_var(index);
    if (v == nullptr || n == nullptr) return;
    const std::string gvar = name;
    const std::string project =
        str_val(n->path != nullptr ? fdb_title(prj_path(n->path)) : nullptr);
    const char *object = n->path != nullptr ? prj_pseudo_path(n->path, 1) : nullptr;
    const std::string readable = str_val(object);
    int32_t len = 0;
    char *text = json_stringify(data, &len);
    jrnl(nullptr, JRNL_SCHEDULE_SET, "evttime", json_int(data, "end"), "gateway", n->gateway,
         "project", project.c_str(), "object", object != nullptr ? readable.c_str() : nullptr,
         "var", var_short_name(index), "gvar", gvar.c_str(), "description", v->description, "value",
         json_dbl(data, "value"), "error", json_int(data, "error"), "data", text, nullptr);
    free(text);
}

void api_cb_scheduler_setvar_event(ns_rpc_subscription *sub, void *) {
    if (sub != nullptr && sub->data != nullptr) register_schedule(sub->data);
}
