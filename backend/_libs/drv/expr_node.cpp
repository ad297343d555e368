// Nodes, cells and evaluation.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "expr_internal.h"

static_assert(offsetof(expr_var_cell, value) == 0,
              "a variable node reaches its cell through the value");

// Appends a copy of *item, doubling the capacity when the array is full (0, 1, 2, 4 ...), and
// returns the new slot. It returns null and leaves the array unchanged when realloc fails.
expr_node *vec_expand(expr_array *array, const expr_node *item) {
    if (array->count == array->capacity) {
        int32_t capacity = array->capacity ? array->capacity * 2 : 1;
        if (capacity < array->capacity) return nullptr;
        void *data = realloc(array->data, sizeof(expr_node) * static_cast<size_t>(capacity));
        if (data == nullptr) return nullptr;
        array->data = static_cast<expr_node *>(data);
        array->capacity = capacity;
    }
    // The returned pointer lies inside data, so it holds only until the next growth, because
    // realloc may move the buffer.
    expr_node *slot = &array->data[array->count++];
    *slot = *item;
    return slot;
}

expr_node expr_constref(double value) {
    expr_node n{};
    n.type = EXPR_CONST;
    n.value = value;
    return n;
}

expr_node expr_varref(expr_var_cell *cell) {
    expr_node n{};
    n.type = EXPR_VAR;
    n.var = &cell->value;
    return n;
}

// Takes both operands by value into a new two-element operand array. If that allocation fails,
// their own operands are freed and a zero-initialized node with no operands comes back.
expr_node expr_binary(int32_t type, const expr_node *left, const expr_node *right) {
    expr_node n{};
    n.ops.data = static_cast<expr_node *>(malloc(2 * sizeof(expr_node)));
    if (n.ops.data == nullptr) {
        expr_node l = *left, r = *right;
        expr_destroy_args(&l);
        expr_destroy_args(&r);
        return n;
    }
    n.type = type;
    n.ops.data[0] = *left;
    n.ops.data[1] = *right;
    n.ops.count = n.ops.capacity = 2;
    return n;
}

// A linear search that matches only when the stored name has exactly length bytes. With length 1,
// "a" matches but "ab" does not. A miss creates a new cell, and a length of 0 or less skips the
// search so that expr_var_new can refuse it.
expr_var_cell *expr_var(expr_var_cell **cells, const char *name, int32_t length) {
    for (expr_var_cell *c = *cells; c != nullptr && length > 0; c = c->next)
        if (strlen(c->name) == static_cast<size_t>(length) &&
            memcmp(c->name, name, static_cast<size_t>(length)) == 0)
            return c;
    return expr_var_new(cells, name, length);
}

// The name is stored inline after the struct with its NUL, so one free releases the whole cell. A
// new cell starts at 0 and goes to the head of the list.
expr_var_cell *expr_var_new(expr_var_cell **cells, const char *name, int32_t length) {
    if (length <= 0 || !expr_is_ident_start(static_cast<uint8_t>(name[0]))) return nullptr;
    auto *c = static_cast<expr_var_cell *>(
        malloc(sizeof(expr_var_cell) + static_cast<size_t>(length) + 1));
    if (c == nullptr) return nullptr;
    c->value = 0;
    memcpy(c->name, name, static_cast<size_t>(length));
    c->name[length] = 0;
    c->next = *cells;
    *cells = c;
    return c;
}

// Relies on every operand-carrying type sitting in one contiguous enum range from EXPR_NEG to
// EXPR_SEQ.
static bool has_operands(int32_t type) {
    return type >= EXPR_NEG && type <= EXPR_SEQ;
}

// Resets the array to empty after freeing, so a second call frees nothing.
void expr_free_array(expr_array *a) {
    for (int32_t i = 0; i < a->count; i++) expr_destroy_args(&a->data[i]);
    free(a->data);
    *a = expr_array{};
}

// Frees what a node owns but not the node itself. A variable node owns nothing, because its cell
// belongs to the cell list. For a call, the entry's cleanup runs on the context before the context
// is freed.
void expr_destroy_args(expr_node *node) {
    if (has_operands(node->type)) {
        expr_free_array(&node->ops);
    } else if (node->type == EXPR_CALL) {
        expr_free_array(&node->call.args);
        if (node->call.context != nullptr) {
            if (node->call.entry->cleanup != nullptr)
                node->call.entry->cleanup(node->call.entry, node->call.context);
            free(node->call.context);
        }
    }
}

// Frees the heap root node and, independently, every cell of the list; either argument may be
// null.
void expr_destroy(expr_node *node, expr_var_cell **cells) {
    if (node != nullptr) {
        expr_destroy_args(node);
        free(node);
    }
    if (cells == nullptr) return;
    for (expr_var_cell *c = *cells; c != nullptr;) {
        expr_var_cell *next = c->next;
        free(c);
        c = next;
    }
}

// count grows before each element is copied. On a failure it therefore covers every element
// already started, so expr_free_array can release them.
static int copy_array(expr_array *dst, const expr_array *src) {
    *dst = expr_array{};
    if (src->count == 0) return 0;
    dst->data =
        static_cast<expr_node *>(calloc(static_cast<size_t>(src->count), sizeof(expr_node)));
    if (dst->data == nullptr) return ENOMEM;
    dst->capacity = src->count;
    for (int32_t i = 0; i < src->count; i++) {
        dst->count++;
        int rc = expr_copy(&dst->data[i], &src->data[i]);
        if (rc != 0) return rc;
    }
    return 0;
}

// Starts with a shallow copy, then replaces each owned part with a deep one. The call context is
// not copied: a zeroed one of context_size is allocated. It is nulled first so that a failure
// never leaves a pointer to the source's context.
int expr_copy(expr_node *destination, const expr_node *source) {
    *destination = *source;
    if (has_operands(source->type)) return copy_array(&destination->ops, &source->ops);
    if (source->type != EXPR_CALL) return 0;
    destination->call.context = nullptr;
    int rc = copy_array(&destination->call.args, &source->call.args);
    if (rc != 0) return rc;
    if (source->call.entry->context_size != 0) {
        destination->call.context = calloc(1, source->call.entry->context_size);
        if (destination->call.context == nullptr) return ENOMEM;
    }
    return 0;
}

// NaN gives 0 and infinities give ±2147483647. Finite values wrap modulo 2^32 through expr_u32, so
// 3000000000 becomes -1294967296.
int32_t to_int(double x) {
    if (std::isnan(x)) return 0;
    if (std::isinf(x)) return x > 0 ? 2147483647 : -2147483647;
    return static_cast<int32_t>(expr_u32(x));
}

// Truncates toward zero, then reduces modulo 2^32. For example, -1.5 becomes -1 and then
// 4294967295, and -4294967301 gives an fmod of -5, which plus 2^32 is 4294967291.
uint32_t expr_u32(double x) {
    if (!std::isfinite(x)) return 0;
    x = std::trunc(x);
    if (x >= 0 && x < 4294967296.0) return static_cast<uint32_t>(x);
    if (x < 0 && x >= -2147483648.0) return static_cast<uint32_t>(static_cast<int32_t>(x));
    double m = std::fmod(x, 4294967296.0);  // exact, with the sign of x
    if (m < 0) m += 4294967296.0;
    return static_cast<uint32_t>(m);
}

// An argument past the end reads as 0.
double expr_arg(const expr_array *args, int32_t i) {
    return i < args->count ? expr_eval(&args->data[i]) : 0;
}

// A null node is 0, and a type outside the known ranges is NaN. The left operand is evaluated
// once, before the cases that need it.
double expr_eval(const expr_node *node) {
    if (node == nullptr) return 0;
    const expr_node *o = node->ops.data;
    switch (node->type) {
        case EXPR_CONST:
            return node->value;
        case EXPR_VAR:
            return *node->var;
        case EXPR_CALL:
            return node->call.entry->func(node->call.entry, &node->call.args, node->call.context);
        case EXPR_NEG:
            return -expr_eval(o);
        case EXPR_NOT:
            return expr_eval(o) == 0 ? 1 : 0;
        case EXPR_BNOT:
            return ~to_int(expr_eval(o));
        default:
            if (node->type < EXPR_POW || node->type > EXPR_SEQ) return NAN;
            break;
    }
    double l = expr_eval(&o[0]);
    switch (node->type) {
        case EXPR_AND: {
            // NaN is not 0, so a NaN left operand still evaluates the right one. A nonzero right
            // value, NaN included, is returned as it is.
            if (l == 0) return 0;
            double r = expr_eval(&o[1]);
            return r != 0 ? r : 0;
        }
        case EXPR_OR: {
            // A NaN left operand counts as false here, so the right operand decides.
            if (l != 0 && !std::isnan(l)) return l;
            double r = expr_eval(&o[1]);
            return r != 0 ? r : 0;
        }
        case EXPR_ASSIGN:
            // The left operand is a variable node: its evaluation above only read the cell.
            return *o[0].var = expr_eval(&o[1]);
        case EXPR_SEQ:
            // The left operand was evaluated above only for its effects.
            return expr_eval(&o[1]);
        default:
            break;
    }
    double r = expr_eval(&o[1]);
    switch (node->type) {
        case EXPR_POW:
            return pow(l, r);
        case EXPR_DIV:
            return l / r;
        case EXPR_MUL:
            return l * r;
        case EXPR_MOD:
            return fmod(l, r);
        case EXPR_ADD:
            return l + r;
        case EXPR_SUB:
            return l - r;
        case EXPR_SHL:
            // The count is masked to 0..31, so 1 << 33 gives 2. The shift is done in uint32, so 1
            // << 31 gives -2147483648.
            return static_cast<int32_t>(static_cast<uint32_t>(to_int(l)) << (to_int(r) & 31));
        case EXPR_SHR:
            return to_int(l) >> (to_int(r) & 31);
        case EXPR_LT:
            return l < r ? 1 : 0;
        case EXPR_LE:
            return l <= r ? 1 : 0;
        case EXPR_GT:
            return l > r ? 1 : 0;
        case EXPR_GE:
            return l >= r ? 1 : 0;
        case EXPR_EQ:
            return l == r ? 1 : 0;
        case EXPR_NE:
            // Written as a negated equality, so any NaN operand gives 1.
            return l == r ? 0 : 1;
        case EXPR_BAND:
            return to_int(l) & to_int(r);
        case EXPR_BOR:
            return to_int(l) | to_int(r);
        case EXPR_BXOR:
            return to_int(l) ^ to_int(r);
        default:
            return NAN;
    }
}
