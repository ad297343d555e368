// The compiler: a scanner and an operator-precedence parser over explicit, bounded stacks, so
// that no text makes it recurse or grow without limit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "expr_internal.h"

namespace {

struct op_row {
    const char *text;
    int32_t type;
};

// Searched in this order; the unary rows come first for "-u" and last for a lone byte, so that a
// binary search for "-" finds the subtraction.
const op_row OPS[] = {{"-u", 1},  {"!u", 2}, {"^u", 3},  {"**", 4},  {"*", 6},   {"/", 5},
                      {"%", 7},   {"+", 8},  {"-", 9},   {"<<", 10}, {">>", 11}, {"<", 12},
                      {"<=", 13}, {">", 14}, {">=", 15}, {"==", 16}, {"!=", 17}, {"&", 18},
                      {"|", 19},  {"^", 20}, {"&&", 21}, {"||", 22}, {"=", 23},  {",", 24},
                      {"-", 1},   {"!", 2},  {"^", 3}};

// Binding strength by node type; a lower value binds tighter.
const int32_t prec[28] = {0, 1, 1, 1, 2, 2, 2, 2, 3,  3,  4,  4, 5, 5,
                          5, 5, 5, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0};

bool right_assoc(int32_t type) {
    return type <= EXPR_POW || type >= EXPR_ASSIGN;
}

bool same_name(const char *name, const char *s, int32_t length) {
    size_t n = strlen(name);
    return n == static_cast<size_t>(length) && memcmp(name, s, n) == 0;
}

bool is_blank(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == 0xA0 || c == 0xC2;
}
bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}
bool is_ident(uint8_t c) {
    return expr_is_ident_start(c) || is_digit(c) || c == '#';
}
// Bytes an operator token may extend over.
bool is_op_byte(uint8_t c) {
    return !is_ident(c) && !is_blank(c) && c != '(' && c != ')';
}

enum : int32_t { KIND_OPERATOR, KIND_PAREN, KIND_CALL };

// One entry of the operator stack: an operator, a "(" or an open call with its function name.
struct pending_op {
    int32_t kind;
    int32_t type;      // KIND_OPERATOR
    const char *name;  // KIND_CALL: the name in the text
    int32_t name_len;
};

struct operand {
    expr_node node;
    int32_t height;  // of the node's tree
};

// An open call: where its stacks stood when it opened, and the arguments collected so far.
struct call_frame {
    int32_t op_depth;
    int32_t operand_depth;
    int32_t height;  // of the highest argument
    expr_array args;
};

struct macro {
    const char *name;  // the name of its cell, which outlives the compile
    expr_array body;   // the definition's arguments; the first one is the name itself
};

// Operands wait only beside pending operators, so this many cannot be reached by a text that
// keeps within EXPR_MAX_DEPTH; the test guards the array all the same.
constexpr int32_t kMaxOperands = 2 * EXPR_MAX_DEPTH + 4;

enum : int32_t { S_EXPECT, S_OPEN, S_VALUE, S_IDENT };

struct parser {
    const char *text;
    int32_t length;
    expr_var_cell **cells;
    const expr_func_entry *functions;
    const expr_const_entry *constants;
    pending_op ops[EXPR_MAX_DEPTH];
    int32_t op_count;
    operand operands[kMaxOperands];
    int32_t operand_count;
    call_frame frames[EXPR_MAX_DEPTH];
    int32_t frame_count;
    macro *macros;
    int32_t macro_count;
    int32_t macro_capacity;
    int64_t copied;
    // The cells by name while compiling, so that a text of many names is not quadratic; built
    // at the first name, null until then (or when it could not be allocated).
    std::unordered_map<std::string_view, expr_var_cell *> *names;
};

// The operands or arguments of a node, null for constants and variables.
const expr_array *children(const expr_node *n) {
    if (n->type == EXPR_CALL) return &n->call.args;
    return n->type >= EXPR_NEG && n->type <= EXPR_SEQ ? &n->ops : nullptr;
}

int32_t node_height(const expr_node *n) {
    const expr_array *a = children(n);
    int32_t h = 0;
    for (int32_t i = 0; a != nullptr && i < a->count; i++) {
        int32_t k = node_height(&a->data[i]);
        if (k > h) h = k;
    }
    return h + 1;
}

int64_t node_size(const expr_node *n) {
    const expr_array *a = children(n);
    int64_t s = 1;
    for (int32_t i = 0; a != nullptr && i < a->count; i++) s += node_size(&a->data[i]);
    return s;
}

// Takes over the node; false (and the node freed) when it is too deep or the stack is full.
bool push_operand(parser *p, expr_node node, int32_t height) {
    if (height > EXPR_MAX_DEPTH || p->operand_count == kMaxOperands) {
        expr_destroy_args(&node);
        return false;
    }
    p->operands[p->operand_count++] = operand{node, height};
    return true;
}

bool push_op(parser *p, pending_op op) {
    if (p->op_count == EXPR_MAX_DEPTH) return false;
    p->ops[p->op_count++] = op;
    return true;
}

int32_t operand_floor(const parser *p) {
    return p->frame_count ? p->frames[p->frame_count - 1].operand_depth : 0;
}

// Pops the top operator and makes it a node of the operand(s) on top of the operand stack.
bool expr_bind(parser *p) {
    int32_t type = p->ops[--p->op_count].type;
    int32_t available = p->operand_count - operand_floor(p);
    if (type <= EXPR_BNOT) {
        if (available < 1) return false;
        operand *a = &p->operands[p->operand_count - 1];
        expr_node n{};
        n.type = type;
        n.ops.data = static_cast<expr_node *>(malloc(sizeof(expr_node)));
        if (n.ops.data == nullptr) return false;
        n.ops.data[0] = a->node;
        n.ops.count = n.ops.capacity = 1;
        a->node = n;
        return ++a->height <= EXPR_MAX_DEPTH;
    }
    if (available < 2) return false;
    operand l = p->operands[p->operand_count - 2], r = p->operands[p->operand_count - 1];
    if (type == EXPR_ASSIGN && l.node.type != EXPR_VAR) return false;
    p->operand_count -= 2;
    expr_node n = expr_binary(type, &l.node, &r.node);
    if (n.type == 0) return false;
    return push_operand(p, n, 1 + (l.height > r.height ? l.height : r.height));
}

// An operand moved into the innermost call's arguments; dropped when the array cannot grow.
bool add_arg(parser *p) {
    call_frame *f = &p->frames[p->frame_count - 1];
    if (p->operand_count <= f->operand_depth) return false;
    operand a = p->operands[--p->operand_count];
    if (vec_expand(&f->args, &a.node) == nullptr) {
        expr_destroy_args(&a.node);
        return true;
    }
    if (a.height > f->height) f->height = a.height;
    return true;
}

// A binary operator token: binds what must be bound first, then pushes it, except that a ","
// directly inside a call separates its arguments.
bool binary_token(parser *p, int32_t type) {
    while (p->op_count > 0) {
        const pending_op &top = p->ops[p->op_count - 1];
        if (top.kind != KIND_OPERATOR) break;
        int32_t tp = prec[top.type], np = prec[type];
        if (!(tp < np || (!right_assoc(type) && tp == np))) break;
        if (!expr_bind(p)) return false;
    }
    if (type == EXPR_SEQ && p->op_count > 0 && p->ops[p->op_count - 1].kind == KIND_CALL)
        return add_arg(p);
    return push_op(p, pending_op{KIND_OPERATOR, type, nullptr, 0});
}

// The cell of that name in the caller's list, created at its front when missing.
expr_var_cell *cell_of(parser *p, const char *name, int32_t length) {
    if (p->names == nullptr) {
        p->names = new (std::nothrow) std::unordered_map<std::string_view, expr_var_cell *>();
        if (p->names == nullptr) return expr_var(p->cells, name, length);
        for (expr_var_cell *c = *p->cells; c != nullptr; c = c->next) p->names->emplace(c->name, c);
    }
    auto it = p->names->find(std::string_view(name, static_cast<size_t>(length)));
    if (it != p->names->end()) return it->second;
    expr_var_cell *c = expr_var_new(p->cells, name, length);
    if (c != nullptr) p->names->emplace(std::string_view(c->name, static_cast<size_t>(length)), c);
    return c;
}

// An identifier not followed by "(": a constant of that name, else a cell.
bool resolve(parser *p, const char *name, int32_t length) {
    for (const expr_const_entry *c = p->constants; c != nullptr && c->name != nullptr; c++)
        if (same_name(c->name, name, length)) return push_operand(p, expr_constref(c->value), 1);
    expr_var_cell *cell = cell_of(p, name, length);
    return cell != nullptr && push_operand(p, expr_varref(cell), 1);
}

int32_t find_macro(const parser *p, const char *name, int32_t length) {
    for (int32_t i = p->macro_count - 1; i >= 0; i--)
        if (same_name(p->macros[i].name, name, length)) return i;
    return -1;
}

bool is_definition(const char *name, int32_t length) {
    return length == 1 && name[0] == '$';
}

bool open_call(parser *p, const char *name, int32_t length) {
    if (find_macro(p, name, length) < 0 && !is_definition(name, length) &&
        expr_func(p->functions, name, length) == nullptr)
        return false;
    if (!push_op(p, pending_op{KIND_CALL, 0, name, length})) return false;
    p->frames[p->frame_count++] = call_frame{p->op_count, p->operand_count, 0, expr_array{}};
    return true;
}

bool define_macro(parser *p, expr_array *args) {
    if (args->count < 1 || args->data[0].type != EXPR_VAR) return false;
    if (p->macro_count == p->macro_capacity) {
        int32_t capacity = p->macro_capacity ? p->macro_capacity * 2 : 4;
        void *m = realloc(p->macros, sizeof(macro) * static_cast<size_t>(capacity));
        if (m == nullptr) return false;
        p->macros = static_cast<macro *>(m);
        p->macro_capacity = capacity;
    }
    p->macros[p->macro_count++] = macro{expr_cell_of(args->data[0].var)->name, *args};
    *args = expr_array{};
    return push_operand(p, expr_constref(0), 1);
}

// A deep copy; the copy is freed on failure.
bool copy_node(expr_node *out, const expr_node *source) {
    *out = expr_node{};
    if (expr_copy(out, source) == 0) return true;
    expr_destroy_args(out);
    return false;
}

// Prepends item to the sequence tail: tail becomes (item, tail).
bool prepend(expr_node *tail, int32_t *height, expr_node item, int32_t item_height) {
    expr_node n = expr_binary(EXPR_SEQ, &item, tail);
    *tail = n;
    if (n.type == 0) return false;
    *height = 1 + (item_height > *height ? item_height : *height);
    return *height <= EXPR_MAX_DEPTH;
}

// name(a1..am) becomes ($1 = a1, $2 = a2, ..., $m = am, e1, ..., ek) with copies of the body.
bool expand_macro(parser *p, const macro *m, expr_array *args) {
    int32_t k = m->body.count - 1;
    for (int32_t i = 1; i <= k; i++) p->copied += node_size(&m->body.data[i]);
    if (p->copied > EXPR_MAX_COPIED) return false;
    expr_node tail = expr_constref(0);
    int32_t height = 1;
    bool ok = k == 0 || copy_node(&tail, &m->body.data[k]);
    if (ok && k > 0) height = node_height(&tail);
    for (int32_t i = k - 1; ok && i >= 1; i--) {
        expr_node e;
        ok = copy_node(&e, &m->body.data[i]) && prepend(&tail, &height, e, node_height(&e));
    }
    for (int32_t j = args->count; ok && j >= 1; j--) {
        expr_node a = args->data[j - 1];
        args->count = j - 1;
        char name[16];
        int32_t n = snprintf(name, sizeof name, "$%d", j);
        expr_var_cell *cell = cell_of(p, name, n);
        if (cell == nullptr) {
            expr_destroy_args(&a);
            ok = false;
            break;
        }
        int32_t a_height = node_height(&a);
        expr_node v = expr_varref(cell);
        expr_node assign = expr_binary(EXPR_ASSIGN, &v, &a);
        ok = assign.type != 0 && prepend(&tail, &height, assign, 1 + (a_height > 1 ? a_height : 1));
    }
    if (!ok) {
        expr_destroy_args(&tail);
        return false;
    }
    return push_operand(p, tail, height);
}

bool finish_call(parser *p, const pending_op &op, expr_array *args, int32_t height) {
    if (is_definition(op.name, op.name_len)) return define_macro(p, args);
    int32_t m = find_macro(p, op.name, op.name_len);
    if (m >= 0) return expand_macro(p, &p->macros[m], args);
    const expr_func_entry *entry = expr_func(p->functions, op.name, op.name_len);
    if (entry == nullptr) return false;
    expr_node n{};
    n.type = EXPR_CALL;
    n.call.entry = entry;
    if (entry->context_size != 0) {
        n.call.context = calloc(1, entry->context_size);
        if (n.call.context == nullptr) return false;
    }
    n.call.args = *args;
    *args = expr_array{};
    return push_operand(p, n, height + 1);
}

bool close_paren(parser *p) {
    int32_t floor = p->frame_count ? p->frames[p->frame_count - 1].op_depth : 0;
    while (p->op_count > floor && p->ops[p->op_count - 1].kind == KIND_OPERATOR)
        if (!expr_bind(p)) return false;
    if (p->op_count == 0) return false;
    pending_op top = p->ops[--p->op_count];
    if (top.kind == KIND_PAREN) return true;
    if (p->operand_count > p->frames[p->frame_count - 1].operand_depth && !add_arg(p)) return false;
    call_frame f = p->frames[--p->frame_count];
    bool ok = finish_call(p, top, &f.args, f.height);
    expr_free_array(&f.args);
    return ok;
}

bool number(parser *p, int32_t *pos) {
    double v = 0;
    int32_t dots = 0, decimals = 0;
    for (; *pos < p->length; ++*pos) {
        uint8_t c = static_cast<uint8_t>(p->text[*pos]);
        if (c == '.') {
            dots++;
        } else if (is_digit(c)) {
            v = v * 10 + (c - '0');
            if (dots) decimals++;
        } else {
            break;
        }
    }
    if (dots > 1) return false;
    // Repeated division rather than a power of ten, so that "0.1" is the same double as 1 / 10.
    while (decimals-- > 0) v /= 10;
    return push_operand(p, expr_constref(v), 1);
}

bool parse(parser *p) {
    const char *t = p->text;
    int32_t len = p->length, pos = 0, state = S_EXPECT;
    const char *pending = nullptr;
    int32_t pending_len = 0;
    while (pos < len) {
        uint8_t c = static_cast<uint8_t>(t[pos]);
        if (c == '#') {
            while (pos < len && t[pos] != '\n') pos++;
            continue;
        }
        if (is_blank(c)) {
            while (pos < len && is_blank(static_cast<uint8_t>(t[pos]))) pos++;
            continue;
        }
        if (c == '\n') {
            int32_t q = pos + 1;
            while (q < len && (t[q] == '\n' || is_blank(static_cast<uint8_t>(t[q])))) q++;
            pos = q;
            // A line break after a complete operand, before more text, ends a statement.
            if ((state == S_VALUE || state == S_IDENT) && q < len && t[q] != ')') {
                if (state == S_IDENT && !resolve(p, pending, pending_len)) return false;
                if (!binary_token(p, EXPR_SEQ)) return false;
                state = S_EXPECT;
            }
            continue;
        }
        if (c == '(') {
            if (state == S_IDENT) {
                if (!open_call(p, pending, pending_len)) return false;
            } else if (state == S_VALUE || !push_op(p, pending_op{KIND_PAREN, 0, nullptr, 0})) {
                return false;
            }
            state = S_OPEN;
            pos++;
            continue;
        }
        if (state == S_IDENT) {
            if (!resolve(p, pending, pending_len)) return false;
            state = S_VALUE;
        }
        if (c == ')') {
            if (state == S_EXPECT || !close_paren(p)) return false;
            state = S_VALUE;
            pos++;
        } else if (is_digit(c) || expr_is_ident_start(c)) {
            if (state == S_VALUE) return false;
            if (is_digit(c)) {
                if (!number(p, &pos)) return false;
                state = S_VALUE;
            } else {
                pending = t + pos;
                while (pos < len && is_ident(static_cast<uint8_t>(t[pos]))) pos++;
                pending_len = static_cast<int32_t>(t + pos - pending);
                state = S_IDENT;
            }
        } else if (state != S_VALUE) {
            int32_t type = expr_op(t + pos, 1, 1);
            if (type == 0 || !push_op(p, pending_op{KIND_OPERATOR, type, nullptr, 0})) return false;
            state = S_EXPECT;
            pos++;
        } else {
            int32_t type = 0, size = 0;
            for (int32_t i = pos; i < len && is_op_byte(static_cast<uint8_t>(t[i])); i++) {
                int32_t found = expr_op(t + pos, i - pos + 1, 0);
                if (found == 0 && size != 0) break;
                if (found != 0) type = found, size = i - pos + 1;
            }
            if (type == 0 || !binary_token(p, type)) return false;
            state = S_EXPECT;
            pos += size;
        }
    }
    if (state == S_IDENT && !resolve(p, pending, pending_len)) return false;
    while (p->op_count > 0)
        if (p->ops[p->op_count - 1].kind != KIND_OPERATOR || !expr_bind(p)) return false;
    return true;
}

void free_parser(parser *p) {
    for (int32_t i = 0; i < p->operand_count; i++) expr_destroy_args(&p->operands[i].node);
    for (int32_t i = 0; i < p->frame_count; i++) expr_free_array(&p->frames[i].args);
    for (int32_t i = 0; i < p->macro_count; i++) expr_free_array(&p->macros[i].body);
    free(p->macros);
    delete p->names;
    free(p);
}

}  // namespace

int32_t expr_op(const char *text, int32_t length, int unary) {
    for (const op_row &r : OPS) {
        if (unary == 1 && r.type > EXPR_BNOT) continue;
        if (unary == 0 && r.type <= EXPR_BNOT) continue;
        if (same_name(r.text, text, length)) return r.type;
    }
    return 0;
}

const expr_func_entry *expr_func(const expr_func_entry *table, const char *name, int32_t length) {
    for (const expr_func_entry *e = table; e != nullptr && e->name != nullptr; e++)
        if (same_name(e->name, name, length)) return e;
    return nullptr;
}

expr_node *expr_create(const char *text, int32_t length, expr_var_cell **cells,
                       const expr_func_entry *functions, const expr_const_entry *constants) {
    auto *p = static_cast<parser *>(calloc(1, sizeof(parser)));
    if (p == nullptr) return nullptr;
    p->text = text;
    p->length = text != nullptr && length > 0 ? length : 0;
    p->cells = cells;
    p->functions = functions;
    p->constants = constants;
    expr_node *root = nullptr;
    if (parse(p)) {
        root = static_cast<expr_node *>(malloc(sizeof(expr_node)));
        if (root != nullptr)
            *root = p->operand_count ? p->operands[--p->operand_count].node : expr_constref(0);
    }
    free_parser(p);
    return root;
}
