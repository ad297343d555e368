/*
 * Allocation wrappers that never give NULL: each failure prints "<module>: <why>" on standard
 * error and aborts, and a size of zero is raised to one byte so that a block always comes back.
 */
#include "mem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void mem_die(const char *module, const char *why) {
    fprintf(stderr, "%s: %s\n", module, why);
    abort();
}

void mem_out_of_memory(const char *module) {
    mem_die(module, "out of memory");
}

void *mem_alloc(const char *module, size_t n) {
    return mem_realloc(module, nullptr, n);
}

void *mem_realloc(const char *module, void *p, size_t n) {
    // realloc with size 0 may free p and return NULL, which would read as running out of memory.
    void *q = realloc(p, n ? n : 1);
    if (!q) mem_out_of_memory(module);
    return q;
}

void *mem_calloc(const char *module, size_t count, size_t size) {
    void *p = calloc(count ? count : 1, size ? size : 1);
    if (!p) mem_out_of_memory(module);
    return p;
}

char *mem_strdup(const char *module, const char *text) {
    return text ? mem_strndup(module, text, strlen(text)) : nullptr;
}

char *mem_strndup(const char *module, const char *text, size_t n) {
    auto *copy = static_cast<char *>(mem_alloc(module, n + 1));
    // Skipped for n of 0, so text may then be NULL.
    if (n) memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}
