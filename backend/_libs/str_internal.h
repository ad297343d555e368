// Helpers shared by the str_ module's own files; no other module includes this header.
#pragma once

#include <locale.h>

#include <cstddef>
#include <cstdint>

#include "str.h"

// Ends the process with "str: <why>" on standard error; used when memory runs out or a text
// would outgrow the 32-bit lengths.
[[noreturn]] void str_die(const char *why);
// realloc that never returns NULL (it ends the process instead); n = 0 still gives memory.
void *str_xrealloc(void *p, size_t n);
// Makes room for `add` more bytes plus the terminator by the builder's growth rule and returns
// where they go; `len` is left to the caller.
char *str_reserve(str_builder *b, size_t add);
// Appends n bytes and the terminator; returns the new length.
int32_t str_put(str_builder *b, const char *p, size_t n);
// New copy of n bytes of p (which may be NULL when n is 0) and a terminator. str_copy ends the
// process when memory runs out, as the core does; str_copy_or_null gives NULL instead, for the
// functions whose contract promises that.
char *str_copy(const char *p, size_t n);
char *str_copy_or_null(const char *p, size_t n);
// str_f, except that it gives NULL when memory runs out.
char *str_f_or_null(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The C locale, for number text that must not follow the process locale. Never freed.
locale_t str_c_locale();
