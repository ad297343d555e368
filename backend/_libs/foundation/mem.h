// mem_: allocation for the modules that cannot report running out of memory (text builders,
// JSON writers, token tables, document trees, configuration lists): a failed allocation ends
// the process with "<module>: out of memory" on standard error. Modules whose contract gives
// NULL or an error code on a failed allocation keep doing so and have no use for this.
#pragma once

#include <cstddef>

// Ends the process with abort() after "<module>: <why>" and a line end on standard error: for
// running out of memory and for size limits that a module treats the same way.
[[noreturn]] void mem_die(const char *module, const char *why);
// mem_die(module, "out of memory").
[[noreturn]] void mem_out_of_memory(const char *module);
// malloc, realloc and calloc that never give NULL: on failure they end the process through
// mem_out_of_memory(module). A size of 0 still gives a block, which the caller frees.
void *mem_alloc(const char *module, size_t n);
void *mem_realloc(const char *module, void *p, size_t n);
void *mem_calloc(const char *module, size_t count, size_t size);
// New NUL-terminated copies that never fail the same way: mem_strdup copies a text (NULL gives
// NULL), mem_strndup its first n bytes (NULs inside copied too) and a terminator. The caller frees.
char *mem_strdup(const char *module, const char *text);
char *mem_strndup(const char *module, const char *text, size_t n);
