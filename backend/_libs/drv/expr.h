// expr_: a small infix language of double-precision numbers, used for tag filters and value
// expressions. A text is compiled once into a tree (expr_create) and evaluated as often as needed
// (expr_eval). Identifiers that are neither constants nor functions become named cells of a list
// that the caller owns, fills before each evaluation and may read back after it. A tree owns its
// nodes and call contexts; the cell list, the function table and the constant table stay the
// caller's. Single-threaded; the engine keeps no global state besides its tables.
//
// The language: numbers (digits with one optional "."), identifiers, calls f(a, b), parentheses,
// 24 operators (below, with their binding strength), macros $(name, body...) called as
// name(args...), "#" comments to the end of the line, and lines as statements (a newline after a
// complete operand acts as ",").
#pragma once

#include <cstddef>
#include <cstdint>

// Node types. A lower strength binds tighter: unary 1; "**" "/" "*" "%" 2 ("**" groups to the
// right); "+" "-" 3; "<<" ">>" 4; the six comparisons 5; "&" 6; "|" 7; "^" 8; "&&" 9; "||" 10;
// "=" 11 (right); "," 12 (right).
enum : int32_t {
    EXPR_NEG = 1,  // unary "-"
    EXPR_NOT,      // unary "!"
    EXPR_BNOT,     // unary "^": bitwise not
    EXPR_POW,      // "**"
    EXPR_DIV,
    EXPR_MUL,
    EXPR_MOD,  // fmod
    EXPR_ADD,
    EXPR_SUB,
    EXPR_SHL,
    EXPR_SHR,
    EXPR_LT,
    EXPR_LE,
    EXPR_GT,
    EXPR_GE,
    EXPR_EQ,
    EXPR_NE,
    EXPR_BAND,  // "&"
    EXPR_BOR,   // "|"
    EXPR_BXOR,  // "^" between two operands
    EXPR_AND,   // "&&": 0, or the right value
    EXPR_OR,    // "||": the left value when it is neither 0 nor NaN, else the right one
    EXPR_ASSIGN,
    EXPR_SEQ,  // ","
    EXPR_CONST,
    EXPR_VAR,
    EXPR_CALL,
};

// The deepest tree, and the most parentheses, operators and calls waiting at once, that a text may
// compile to; a deeper text fails like any compile error. Evaluation, copying and freeing recurse
// over the tree, so this bound is what keeps client texts from exhausting the stack.
constexpr int32_t EXPR_MAX_DEPTH = 256;
// The most nodes that macro calls of one text may copy; the limit keeps macros that call macros
// from growing a tree without bound.
constexpr int32_t EXPR_MAX_COPIED = 1 << 20;

struct expr_node;
struct expr_func_entry;

// A growable array of nodes held by value; its capacity doubles when full (0 becomes 1).
struct expr_array {
    expr_node *data;
    int32_t count;
    int32_t capacity;
};

// A builtin: called with its entry, the call's (unevaluated) arguments and the call's context; it
// evaluates the arguments it uses itself.
using expr_func_fn = double (*)(const expr_func_entry *entry, const expr_array *args,
                                void *context);
// Called with a call node's context when the node is freed.
using expr_cleanup_fn = void (*)(const expr_func_entry *entry, void *context);

// One function of a table; a table ends with an entry whose name is null.
struct expr_func_entry {
    const char *name;
    expr_func_fn func;
    expr_cleanup_fn cleanup;  // may be null
    size_t context_size;      // bytes of a zero-filled block per call node; 0 = none
};

// One named constant; a table ends with an entry whose name is null.
struct expr_const_entry {
    const char *name;
    double value;
};

// One named value of a caller's cell list. A list is a pointer to its first cell, null when
// empty. Names are compared exactly (case-sensitive).
struct expr_var_cell {
    double value;  // 0 when created
    expr_var_cell *next;
    char name[];  // NUL-terminated, stored inside the cell
};

struct expr_call {
    const expr_func_entry *entry;
    expr_array args;
    void *context;  // owned, or null when the entry's context size is 0
};

// One node of a compiled tree. The root is allocated on its own; every other node lives by value
// inside its parent's array. A unary operator has one operand, a binary one two (left, right).
struct expr_node {
    int32_t type;  // EXPR_*
    union {
        double value;    // EXPR_CONST
        double *var;     // EXPR_VAR: the value of a cell
        expr_array ops;  // operators
        expr_call call;  // EXPR_CALL
    };
};

// The 62 builtins and the constants "PI" and "E".
extern const expr_func_entry expr_func_list[];
extern const expr_const_entry expr_const_list[];

// Compiles the first length bytes of text (nothing beyond them is read). cells points at the
// caller's list head: cells already in it are reused by name, new ones are put at its front and
// stay there also when the compile fails. functions and constants may be null (none). Returns the
// new tree, or null on any error. "" and texts of only blanks and comments compile to 0.
expr_node *expr_create(const char *text, int32_t length, expr_var_cell **cells,
                       const expr_func_entry *functions, const expr_const_entry *constants);
// The value of a tree; a null tree is 0. Allocates nothing; never fails (IEEE rules hold).
double expr_eval(const expr_node *node);
// Frees the tree (when not null) and, when cells is not null, every cell of the list *cells. The
// head is not reset: the caller discards the list. After a failed compile call it with a null node
// to free the cells.
void expr_destroy(expr_node *node, expr_var_cell **cells);
// Frees what a node owns (operands, arguments, a call's context after the entry's cleanup), not
// the node itself.
void expr_destroy_args(expr_node *node);
// Deep copy of source into the zeroed destination; a call gets a fresh zero-filled context, never
// a copy. Returns 0, or ENOMEM with a partial copy that expr_destroy_args frees.
int expr_copy(expr_node *destination, const expr_node *source);

// The cell of that name (its first length bytes) in *cells, created at the front when missing, as
// the compiler finds its variables; null for an empty name, a name whose first byte cannot begin
// an identifier, or a failed allocation.
expr_var_cell *expr_var(expr_var_cell **cells, const char *name, int32_t length);

// The integer operators' conversion: NaN 0, +infinity 2147483647, -infinity -2147483647; a finite
// value is truncated toward zero and wrapped modulo 2^32 into a signed 32-bit integer.
int32_t to_int(double x);
