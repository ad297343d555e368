#include "strl.h"

#if !STRL_LIBC_HAS_STRLCPY
extern "C" size_t strlcpy(char *dst, const char *src, size_t size) {
    size_t len = strlen(src);
    if (size > 0) {
        size_t n = len < size ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}
#endif

#if !STRL_LIBC_HAS_STRLCAT
extern "C" size_t strlcat(char *dst, const char *src, size_t size) {
    // The destination's terminator is looked for only within size bytes: dst may be a full
    // buffer without one.
    const char *end = static_cast<const char *>(memchr(dst, '\0', size));
    if (!end) return size + strlen(src);
    size_t used = end - dst;
    return used + strlcpy(dst + used, src, size - used);
}
#endif
