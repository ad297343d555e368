// Expression slots of stand-alone driver services.
#include <cstdlib>
#include <cstring>

#include "drv.h"
#include "expr.h"
#include "str.h"

// The tree of a compiled text and the list of variable cells it reads; drv_get_expr_value fills
// each cell's value before it evaluates the tree.
struct drv_expr_pair {
    expr_var_cell *cells;
    expr_node *root;
};

namespace {

// The descriptor keeps the variable number in bits 6-31, so 32 - 6 = 26 bits are left for it.
constexpr int32_t kMaxIndex = (1 << 26) - 1;

// Keeps only the value-mode bits and replaces the kind and the index. For example, mode 0x10, kind
// 6 and index 5 give 0x10 | 6 | (5 << 6) = 0x156.
void set_kind(drv_expr *slot, uint32_t kind, uint32_t index) {
    slot->descriptor =
        (slot->descriptor & DRV_EXPR_MODE_MASK) | kind | (index << DRV_EXPR_INDEX_SHIFT);
}

bool is_run_byte(char c) {
    return (c >= '0' && c <= '9') || c == 'T' || c == 'V' || c == 'E';
}

// A run opens at each "$" and closes at the first byte outside digits and T, V and E. The end test
// comes after the close, so a run at the very end is still recorded. For example, "$T3+$5" yields
// the cells "$T3" and "$5".
void get_expr_vars(const char *text, expr_var_cell **cells) {
    if (text == nullptr) return;
    const char *start = nullptr;
    for (const char *s = text;; s++) {
        if (start != nullptr && !is_run_byte(*s)) {
            expr_var(cells, start, static_cast<int32_t>(s - start));
            start = nullptr;
        }
        if (*s == '$') start = s;
        if (*s == 0) break;
    }
}

// GOOD asks the error reader first and reads the value only when it is 0. ANY reads the value
// alone. Modes 0 and 0x30 go to the owner's reader, which may set *error_out.
double read_by_mode(uint32_t descriptor, int32_t index, drv_expr_error_reader value_with_error,
                    drv_expr_reader value, drv_expr_reader error, int *error_out) {
    switch (descriptor & DRV_EXPR_MODE_MASK) {
        case DRV_EXPR_MODE_GOOD:
            return error(index) == 0 ? value(index) : 0;
        case DRV_EXPR_MODE_ANY:
            return value(index);
        default:
            return value_with_error(index, error_out);
    }
}

}  // namespace

void drv_get_expr_vars(const char *text, expr_var_cell **cells) {
    get_expr_vars(text, cells);
}

int32_t drv_get_expr_varid(const char *text) {
    if (text == nullptr || text[0] != '$') return -1;
    const char *digits = text + 1;
    if (*digits == 'T' || *digits == 'V' || *digits == 'E') digits++;
    if (!str_is_int(digits)) return -1;
    // More than 26 bits would not survive the descriptor and would name another variable; a run of
    // digits too long for 64 bits reads as the largest value.
    int64_t n = str_to_int(digits);
    return n <= kMaxIndex ? static_cast<int32_t>(n) : -1;
}

// strstr matches anywhere in the text, so any name that ends in one of these also counts.
int drv_expr_has_time_func(const char *text) {
    static const char *const names[] = {"timestamp(", "hour(",  "minute(", "second(",
                                        "year(",      "month(", "mday(",   "wday(",
                                        "yday(",      "zone(",  "uptime(", "random("};
    if (text == nullptr) return 0;
    for (const char *n : names)
        if (strstr(text, n) != nullptr) return 1;
    return 0;
}

void drv_parse_expr(const char *text, drv_expr *slot) {
    drv_free_expr(slot);
    if (text == nullptr) return set_kind(slot, DRV_EXPR_NONE, 0);
    if (text[0] == '#') return set_kind(slot, DRV_EXPR_INVALID, 0);
    // A "$" text that is not a whole reference, such as "$1+$2", gives -1 here and falls through
    // to the compiler.
    int32_t id = text[0] == '$' ? drv_get_expr_varid(text) : -1;
    if (id >= 0) {
        uint32_t kind = text[1] == 'T'   ? DRV_EXPR_TIME
                        : text[1] == 'V' ? DRV_EXPR_VALUE
                        : text[1] == 'E' ? DRV_EXPR_ERROR
                                         : DRV_EXPR_VAR;
        return set_kind(slot, kind, static_cast<uint32_t>(id));
    }
    if (str_is_float(text)) {
        slot->constant = str_to_dbl(text);
        return set_kind(slot, DRV_EXPR_CONST, 0);
    }
    // calloc leaves root and cells null, so the failure path below can destroy the pair whatever
    // was built.
    auto *pair = static_cast<drv_expr_pair *>(calloc(1, sizeof(drv_expr_pair)));
    if (pair == nullptr) return set_kind(slot, DRV_EXPR_INVALID, 0);
    get_expr_vars(text, &pair->cells);
    size_t len = strlen(text);
    // A longer text leaves root null and the slot ends up invalid.
    if (len <= INT32_MAX)
        pair->root = expr_create(text, static_cast<int32_t>(len), &pair->cells, expr_func_list,
                                 expr_const_list);
    if (pair->root == nullptr) {
        expr_destroy(nullptr, &pair->cells);
        free(pair);
        return set_kind(slot, DRV_EXPR_INVALID, 0);
    }
    // The pair is kept even when the text folds to a constant, so that drv_free_expr releases it.
    slot->compiled = pair;
    // Without cells or time and random functions, every evaluation would give the same result, so
    // it is computed once here.
    if (pair->cells == nullptr && !drv_expr_has_time_func(text)) {
        slot->constant = expr_eval(pair->root);
        return set_kind(slot, DRV_EXPR_CONST, 0);
    }
    set_kind(slot, DRV_EXPR_COMPILED, 0);
}

double drv_get_expr_value(const drv_expr *slot, drv_expr_error_reader value_with_error,
                          drv_expr_reader time, drv_expr_reader value, drv_expr_reader error,
                          int *error_out) {
    *error_out = 0;
    uint32_t d = slot->descriptor;
    // The index is meaningful only for kinds 4-7.
    auto index = static_cast<int32_t>(d >> DRV_EXPR_INDEX_SHIFT);
    switch (d & DRV_EXPR_KIND_MASK) {
        case DRV_EXPR_INVALID:
            *error_out = DRV_ERROR_EXPRESSION;
            return 0;
        case DRV_EXPR_CONST:
            return slot->constant;
        case DRV_EXPR_VAR:
            return read_by_mode(d, index, value_with_error, value, error, error_out);
        case DRV_EXPR_TIME:
            return time(index);
        case DRV_EXPR_VALUE:
            return value(index);
        case DRV_EXPR_ERROR:
            return error(index);
        case DRV_EXPR_COMPILED:
            break;
        default:
            return 0;
    }
    const drv_expr_pair *pair = slot->compiled;
    if (pair == nullptr) return 0;
    // Cells whose name is not a valid reference (for example "$" alone) are skipped and keep
    // whatever value they held.
    for (expr_var_cell *c = pair->cells; c != nullptr; c = c->next) {
        int32_t id = drv_get_expr_varid(c->name);
        if (id < 0) continue;
        char letter = c->name[1];
        c->value = letter == 'T'   ? time(id)
                   : letter == 'V' ? value(id)
                   : letter == 'E' ? error(id)
                                   : read_by_mode(d, id, value_with_error, value, error, error_out);
        // The first error stops the walk, and the tree is then not evaluated.
        if (*error_out != 0) return 0;
    }
    return expr_eval(pair->root);
}

// The descriptor and constant are left as they are; drv_parse_expr calls this first, so parsing a
// slot again frees its old pair.
void drv_free_expr(drv_expr *slot) {
    drv_expr_pair *pair = slot->compiled;
    if (pair == nullptr) return;
    expr_destroy(pair->root, &pair->cells);
    free(pair);
    slot->compiled = nullptr;
}
