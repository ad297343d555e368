// strl: the bounded copies strlcpy and strlcat with their BSD contract. Where the C library
// brings its own (the BSDs, musl, glibc from 2.38 on), the build detects it and this header only
// passes on the library's declarations; otherwise this module defines them.
#pragma once

#include <cstddef>
#include <cstring>

#if !STRL_LIBC_HAS_STRLCPY
// Copies at most size - 1 bytes of src into dst and terminates it when size is not 0 (size 0
// writes nothing). Returns strlen(src): a result of size or more means the copy was cut.
extern "C" size_t strlcpy(char *dst, const char *src, size_t size);
#endif

#if !STRL_LIBC_HAS_STRLCAT
// Appends src to the text in dst as far as size bytes allow and terminates it. Returns the
// length it tried to make: strlen(dst) (size when dst holds no terminator within size, and then
// nothing is written) plus strlen(src).
extern "C" size_t strlcat(char *dst, const char *src, size_t size);
#endif
