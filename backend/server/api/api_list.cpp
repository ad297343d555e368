/*
 * Reads the list parameters of RPC methods through one table of method and key rows, each naming
 * where its bound comes from, whether repeats are kept and whether a lone string stands for a
 * one-element list. api_list_param finds the row, refuses an array longer than the bound before
 * reading any element, and drops repeated scalars unless the row keeps positions. api_list_read
 * wraps it for handlers that answer the refusal at once.
 */
#include "api_list.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "drv.h"
#include "errors.h"
#include "json.h"
#include "ns_rpc.h"

namespace {

// Lists answered one entry per element keep their repeats: their bound alone limits the work.
constexpr api_list_row kRows[] = {
    {"fdb_list", "docs", API_LIST_FIXED, false, true},
    {"fdb_load", "docs", API_LIST_FIXED, false, true},
    {"fdb_paths", "ext", API_LIST_FIXED, false, true},
    {"fdb_paths", "type", API_LIST_FIXED, false, true},
    {"fdb_bundle", "ext", API_LIST_FIXED, false, true},
    {"fdb_export", "paths", API_LIST_FIXED, false, false},
    {"node_list", "prefixes", API_LIST_NODES, false, false},
    {"node_prefixes", "paths", API_LIST_NODES, true, false},
    {"var_list", "list", API_LIST_VARS, true, false},
    {"trends_read", "vars", API_LIST_VARS, true, false},
    {"trends_log", "vars", API_LIST_VARS, true, false},
    {"trends_slice", "vars", API_LIST_VARS, true, false},
    {"journal", "filter", API_LIST_FIXED, true, false},
    {"ddos_forget", "ip", API_LIST_FIXED, false, false},
    {"ddos_block", "ip", API_LIST_FIXED, false, false},
    {"ddos_unblock", "ip", API_LIST_FIXED, false, false},
};

// Linear scan where the first exact match on both method and key wins; a null method matches no
// row.
const api_list_row *row_of(const char *method, const char *key) {
    for (const api_list_row &r : kRows)
        if (method != nullptr && strcmp(r.method, method) == 0 && strcmp(r.key, key) == 0)
            return &r;
    return nullptr;
}

std::string_view content(const json_token *t) {
    // The token's span of the request text, so two elements compare by their bytes as sent.
    return {t->ctx->text + t->start, size_t(t->end - t->start)};
}

}  // namespace

const api_list_row *api_list_params(size_t *count) {
    *count = sizeof(kRows) / sizeof(kRows[0]);
    return kRows;
}

int32_t api_list_limit(const api_list_row *row) {
    const int32_t table = row == nullptr                 ? 0
                          : row->bound == API_LIST_VARS  ? drv_vars_count
                          : row->bound == API_LIST_NODES ? drv_nodes_count
                                                         : 0;
    // A VARS row with drv_vars_count 5000 is bounded at 5000, with 200 at 1000; FIXED rows and a
    // null row always get API_LIST_MAX.
    return std::max(API_LIST_MAX, table);
}

int api_list_param(const ns_rpc_req *req, const char *key, std::vector<const json_token *> *items) {
    items->clear();
    const api_list_row *row = row_of(req->method, key);
    // A handler reading a list that has no row is our fault: its bound would be a guess, so the
    // call fails rather than read the list unbounded or take the process down.
    if (row == nullptr) {
        app_log(0, "error: %s reads the list \"%s\", which has no row", req->method, key);
        return NS_RPC_ERROR_INTERNAL;
    }
    const json_token *t = json_param_tok(req->params, key);
    // A string under a row without lone_text falls to the next check and gives an empty list with
    // 0.
    if (json_is_str(t) && row->lone_text) {
        items->push_back(t);
        return 0;
    }
    if (!json_is_array(t)) return 0;
    // The size is checked before the loop, so an oversized list costs no element reads.
    if (t->size > api_list_limit(row)) return SERVER_ERROR_INVALID_FORMAT;
    const bool positions = row->positions;
    std::unordered_set<std::string_view> texts, others;
    for (const json_token *e = json_first(t); e != nullptr; e = json_next(e)) {
        const bool scalar = !json_is_object(e) && !json_is_array(e);
        // Strings and other scalars use separate sets, so "1" and 1 are not repeats: ["a","a",1]
        // yields "a",1.
        if (positions || !scalar || (json_is_str(e) ? texts : others).insert(content(e)).second)
            items->push_back(e);
    }
    return 0;
}

bool api_list_read(ns_rpc_req *req, const char *key, std::vector<const json_token *> *items) {
    const int rc = api_list_param(req, key, items);
    if (rc != 0) ns_rpc_response_err(req, rc);
    return rc == 0;
}
