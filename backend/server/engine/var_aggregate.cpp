// Aggregates: the record of an "aggregate" subscription, the selection of its variables by tag
// filter, and the pass that computes and sends the aggregates that are due.
#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "cron.h"
#include "drv.h"
#include "expr.h"
#include "init.h"
#include "jstr.h"
#include "mem.h"
#include "ns_rpc.h"
#include "str.h"
#include "var.h"

namespace {

constexpr const char *kEvent = "aggregate";
constexpr int64_t kDefaultPeriod = 1000;

uint8_t function_of(const char *name) {
    static const struct {
        const char *name;
        uint8_t func;
    } kFunctions[] = {
        {"summ", VAR_AGGR_SUMM}, {"avg", VAR_AGGR_AVG},     {"min", VAR_AGGR_MIN},
        {"max", VAR_AGGR_MAX},   {"count", VAR_AGGR_COUNT}, {"errors", VAR_AGGR_ERRORS},
    };
    for (const auto &f : kFunctions)
        if (strcmp(name, f.name) == 0) return f.func;
    return VAR_AGGR_OTHER;
}

// A text option as an owned copy; null when it is missing or null.
char *text_option(const json_token *options, const char *key) {
    const json_token *t = json_param_tok(options, key);
    if (t == nullptr || json_is_null(t)) return nullptr;
    return json_strd(options, key);
}

// Compiles a value filter or expression with the builtins; false when it does not compile.
bool compile_value_code(const char *text, var_aggr_code *code) {
    *code = {};
    if (text == nullptr) return true;
    code->node = expr_create(text, static_cast<int32_t>(strlen(text)), &code->cells, expr_func_list,
                             expr_const_list);
    if (code->node == nullptr) {
        expr_destroy(nullptr, &code->cells);
        code->cells = nullptr;
        return false;
    }
    for (expr_var_cell *c = code->cells; c != nullptr; c = c->next)
        if (strcmp(c->name, "x") == 0) code->x = &c->value;
    return true;
}

void free_value_code(var_aggr_code *code) {
    if (code->node != nullptr || code->cells != nullptr) expr_destroy(code->node, &code->cells);
    *code = {};
}

double eval_in_x(const var_aggr_code &code, double x) {
    if (code.x != nullptr) *code.x = x;
    return expr_eval(code.node);
}

// Whether a tag filter compiles; what it selects is asked only at the due passes.
bool tag_filter_compiles(const char *text) {
    if (text == nullptr) return true;
    expr_var_cell *cells = nullptr;
    expr_node *node =
        expr_create(text, static_cast<int32_t>(strlen(text)), &cells, nullptr, nullptr);
    expr_destroy(node, &cells);
    return node != nullptr;
}

// Lets go of the variables of the list and drops it.
void release_list(var_aggr *a) {
    for (int32_t i = 0; i < a->count; i++)
        if (a->vars[i] != a->target_index) drv_unsubscribe_var(a->vars[i]);
    free(a->vars);
    a->vars = nullptr;
    a->count = 0;
}

// The list of the loaded table: selected once per load, its variables held so that the core
// service sends their changes. The target is looked up again, since a load may move it.
void select_list(var_aggr *a) {
    release_list(a);
    a->target_index = a->target != nullptr ? drv_index_by_name(a->target) : -1;
    a->vars = var_tag_filter(a->tag_filter, &a->count, a->prefix);
    a->sn = drv_sn;
    for (int32_t i = 0; i < a->count; i++)
        if (a->vars[i] != a->target_index) drv_subscribe_var(a->vars[i]);
}

// One subscription's aggregate, sent when due. given: the subscription's own first pass, which
// sends whether or not anything changed.
void update_one(ns_rpc_subscription *sub, var_aggr *a, bool given) {
    if (!drv_is_time(a->period, a->cron, &a->due_state)) return;
    if (a->vars == nullptr || a->sn != drv_sn) select_list(a);
    const uint8_t unrel = a->flags & VAR_AGGR_F_UNREL_MASK;
    double sum = 0, min = DBL_MAX, max = -DBL_MAX;
    int32_t n = 0;
    int error = 0;
    bool due = false;
    uint64_t mark = a->change_mark;
    // The walk is the pass's whole cost: the table and the model's blocks are read through
    // pointers taken once, since a call per variable would make the compiler reload them.
    const drv_var *table = drv_vars;
    const auto *blocks = reinterpret_cast<const uint8_t *>(var_get_data(0));
    const size_t stride = drv_param_var_data_size;
    const int32_t *list = a->vars;
    const int32_t count = a->count, target = a->target_index;
    for (int32_t i = 0; i < count; i++) {
        const int32_t index = list[i];
        if (index == target) continue;
        const drv_var &var = table[index];
        const uint64_t change =
            blocks != nullptr
                ? reinterpret_cast<const var_data *>(blocks + size_t(index) * stride)->change_number
                : 0;
        n++;
        if (change > mark || given) {
            due = true;
            if (change > mark) mark = change;
        }
        double v = var.value;
        if (a->filter.node != nullptr && eval_in_x(a->filter, v) == 0.0) continue;
        if (a->expr.node != nullptr) v = eval_in_x(a->expr, v);
        if (var.error != 0 && a->func != VAR_AGGR_COUNT) {
            if (unrel == 0 && error == 0) error = DRV_ERROR_UNRELIABLE_VAR;
            if (unrel == 1) v = 0;
        }
        switch (a->func) {
            case VAR_AGGR_SUMM:
            case VAR_AGGR_AVG:
                sum += v;
                break;
            case VAR_AGGR_MIN:
                if (v < min) min = v;
                break;
            case VAR_AGGR_MAX:
                if (max < v) max = v;
                break;
            case VAR_AGGR_COUNT:
                sum += 1;
                break;
            case VAR_AGGR_ERRORS:
                if (var.error != 0) sum += 1;
                break;
            default:
                break;
        }
    }
    a->change_mark = mark;
    if (!due) return;
    const double result = a->func == VAR_AGGR_AVG   ? sum / n
                          : a->func == VAR_AGGR_MIN ? min
                          : a->func == VAR_AGGR_MAX ? max
                                                    : sum;
    jstr_reset(&temp_str);
    jstr_opn_obj(&temp_str);
    jstr_akey_int(&temp_str, "count", 5, n);
    if (error != 0)
        jstr_akey_int(&temp_str, "error", 5, error);
    else
        jstr_akey_dbl(&temp_str, "value", 5, result);
    jstr_cls_obj(&temp_str);
    ns_rpc_subscription_data(sub, kEvent, temp_str.buf, static_cast<int32_t>(temp_str.len));
}

// An aggregate subscription with its record. An ended one keeps its record, and the variables its
// list holds, until its unsubscribe handler runs.
bool has_record(const ns_rpc_subscription *sub) {
    return sub->event != nullptr && strcmp(sub->event, kEvent) == 0 && sub->user != nullptr;
}

bool is_aggregate(const ns_rpc_subscription *sub) {
    return (sub->flags & NS_RPC_SUB_F_ENDED) == 0 && has_record(sub);
}

}  // namespace

var_aggr *var_new_aggr(const json_token *options, int *code) {
    *code = 0;
    auto *a = static_cast<var_aggr *>(mem_calloc("var", 1, sizeof(var_aggr)));
    a->tag_filter = text_option(options, "tag_filter");
    a->val_filter = text_option(options, "val_filter");
    a->val_expr = text_option(options, "val_expr");
    a->prefix = text_option(options, "prefix");
    a->target = text_option(options, "var");
    a->function = text_option(options, "function");
    if (a->function == nullptr) a->function = str_dup("summ");
    a->func = function_of(a->function);
    a->flags = static_cast<uint8_t>(json_int_def(options, "unrel", 0) & VAR_AGGR_F_UNREL_MASK);
    a->period = json_int_def(options, "period", kDefaultPeriod);
    a->target_index = -1;
    if (const char *cron = json_str(options, "cron")) {
        a->cron = static_cast<cron_expr *>(mem_calloc("var", 1, sizeof(cron_expr)));
        // A schedule that does not parse is left empty, and an empty one is never due.
        cron_parse_cron(cron, a->cron);
    }
    if (a->cron == nullptr && a->period == 0) a->period = kDefaultPeriod;
    // Subscribers write these texts: one that does not compile refuses the subscription rather
    // than leave it sending nothing, or an error, for ever.
    if (!tag_filter_compiles(a->tag_filter) || !compile_value_code(a->val_filter, &a->filter) ||
        !compile_value_code(a->val_expr, &a->expr)) {
        var_free_aggr(a);
        *code = DRV_ERROR_EXPRESSION;
        return nullptr;
    }
    return a;
}

void var_free_aggr(var_aggr *aggr) {
    if (aggr == nullptr) return;
    // A list of an earlier table holds nothing any more: the unload let go of it.
    if (aggr->sn == drv_sn) release_list(aggr);
    free(aggr->vars);
    free_value_code(&aggr->filter);
    free_value_code(&aggr->expr);
    free(aggr->tag_filter);
    free(aggr->val_filter);
    free(aggr->val_expr);
    free(aggr->prefix);
    free(aggr->function);
    free(aggr->cron);
    free(aggr->target);
    free(aggr);
}

void var_aggregate_update(ns_rpc_subscription *sub) {
    const uint8_t saved = drv_param_rand_period;
    drv_param_rand_period = 1;
    if (sub != nullptr) {
        if (is_aggregate(sub)) update_one(sub, static_cast<var_aggr *>(sub->user), true);
    } else {
        for (ns_rpc_subscription *s = ns_rpc_subscriptions; s != nullptr; s = s->next)
            if (is_aggregate(s)) update_one(s, static_cast<var_aggr *>(s->user), false);
    }
    drv_param_rand_period = saved;
}

void var_aggregate_routine() {
    var_aggregate_update(nullptr);
}

void var_aggregate_release() {
    for (ns_rpc_subscription *s = ns_rpc_subscriptions; s != nullptr; s = s->next)
        if (has_record(s)) release_list(static_cast<var_aggr *>(s->user));
}

int32_t *var_tag_filter(const char *filter, int32_t *count, const char *prefix) {
    const int32_t total = drv_vars_count;
    auto *list = static_cast<int32_t *>(
        mem_alloc("var", (static_cast<size_t>(total) + 1) * sizeof(int32_t)));
    *count = 0;
    if (filter == nullptr) {
        for (int32_t i = 0; i < total; i++) list[i] = i;
        *count = total;
        return list;
    }
    expr_var_cell *cells = nullptr;
    expr_node *node =
        expr_create(filter, static_cast<int32_t>(strlen(filter)), &cells, nullptr, nullptr);
    if (node == nullptr) {
        expr_destroy(nullptr, &cells);
        return list;
    }
    const size_t prefix_len = prefix != nullptr ? strlen(prefix) : 0;
    for (int32_t i = 0; i < total; i++) {
        const char *name = drv_vars[i].name;
        if (prefix_len != 0 && (name == nullptr || strncmp(name, prefix, prefix_len) != 0))
            continue;
        const var_data *vd = var_get_data(i);
        const char *tags = vd != nullptr ? vd->tags : nullptr;
        for (expr_var_cell *c = cells; c != nullptr; c = c->next)
            c->value = str_inlist(tags, c->name, ",") ? 1.0 : 0.0;
        if (expr_eval(node) != 0.0) list[(*count)++] = i;
    }
    expr_destroy(node, &cells);
    if (*count > 0) {
        list[*count] = -1;
        list = static_cast<int32_t *>(
            mem_realloc("var", list, (static_cast<size_t>(*count) + 1) * sizeof(int32_t)));
    }
    return list;
}
