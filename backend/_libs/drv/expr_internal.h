// Shared by the expression engine's own files (expr.cpp, expr_func.cpp, expr_node.cpp) only;
// the driver framework's expression slots go through the public expr.h.
#pragma once

#include "expr.h"

// Adds a copy of item to the array, doubling its capacity when full (0 becomes 1). Returns the
// new slot, or null when the array cannot grow (the item is then the caller's to free).
expr_node *vec_expand(expr_array *array, const expr_node *item);

// Frees every node of the array and its memory, and leaves it empty.
void expr_free_array(expr_array *array);

// Node makers: the node is returned by value, to be pushed or stored in an array.
expr_node expr_constref(double value);
expr_node expr_varref(expr_var_cell *cell);
// Takes over left and right; returns a node with type 0 (left and right freed) when the operand
// array cannot be allocated.
expr_node expr_binary(int32_t type, const expr_node *left, const expr_node *right);

// A new cell of that name at the front of *cells, without looking for one; null as expr_var.
expr_var_cell *expr_var_new(expr_var_cell **cells, const char *name, int32_t length);
// The cell whose value a variable node points at.
inline expr_var_cell *expr_cell_of(double *value) {
    return reinterpret_cast<expr_var_cell *>(value);
}

// Bytes that begin an identifier: "$" and 0x40 ("@") to 0x7A ("z") other than "^".
inline bool expr_is_ident_start(uint8_t c) {
    return c == '$' || (c >= 0x40 && c <= 0x7A && c != '^');
}

// u32 of the builtins: truncated toward zero and wrapped modulo 2^32; NaN and the infinities 0.
uint32_t expr_u32(double x);
// The value of argument i of a call, 0 when the call has fewer arguments.
double expr_arg(const expr_array *args, int32_t i);

// The node type of an operator text of OPS (first row with exactly these bytes), or 0. unary -1
// accepts every row, 1 only the unary types, 0 only the binary ones.
int32_t expr_op(const char *text, int32_t length, int unary);
// The entry of a table with exactly that name, or null (a null table has none).
const expr_func_entry *expr_func(const expr_func_entry *table, const char *name, int32_t length);
