#include "utf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "utf_internal.h"

namespace {

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using Utf32Copy = std::unique_ptr<uint32_t[], FreeDeleter>;

// Marks a sequence that decodes to nothing; no decoded value comes near it.
constexpr uint32_t kDropped = 0xFFFFFFFF;
constexpr size_t kNoLimit = SIZE_MAX;

struct Step {
    size_t len;  // units taken; 0 at the end of the text
    uint32_t cp;
};

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Every UTF-8 walker goes through this step, so that counting, stepping and decoding agree on
// where characters begin even in malformed text.
Step utf8_step(const unsigned char *p) {
    const uint32_t b = p[0];
    if (b == 0) return {0, kDropped};
    if (b < 0x80) return {1, b};
    const size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    for (size_t i = 1; i < len; i++) {
        // A lead byte may announce more bytes than remain: stop at the NUL rather than read on.
        if (p[i] == 0) return {0, kDropped};
        // A byte that is no continuation byte begins the next character: taking it in would let
        // a broken lead byte swallow an ASCII character (a blank's lead eating the "@" after it).
        if (!is_continuation(p[i])) return {i, kDropped};
    }
    // A continuation byte out of place leads nothing.
    if (is_continuation(b)) return {len, kDropped};
    if (len == 2) {
        const uint32_t c = (b & 0x1F) << 6 | (p[1] & 0x3F);
        return {2, c >= 0x80 ? c : kDropped};
    }
    if (len == 3) {
        const uint32_t c = (b & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
        return {3, c >= 0x800 ? c : kDropped};
    }
    if (b >= 0xF5) return {4, kDropped};
    const uint32_t c = (b & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    return {4, c >= 0x10000 && c <= 0x10FFFF ? c : kDropped};
}

const unsigned char *bytes(const char *s) {
    return reinterpret_cast<const unsigned char *>(s);
}

bool utf16_end(uint32_t e) {
    return (e & 0xFFFF) == 0;
}
bool is_high(uint32_t e) {
    return e >= 0xD800 && e <= 0xDBFF;
}
bool is_low(uint32_t e) {
    return e >= 0xDC00 && e <= 0xDFFF;
}

// A surrogate outside a high-low pair stands for itself, so each character still decodes to
// exactly one code point and character indexes mean the same in both forms.
Step utf16_step(const uint32_t *p) {
    if (utf16_end(p[0])) return {0, 0};
    if (is_high(p[0]) && is_low(p[1]))
        return {2, 0x10000 + ((p[0] - 0xD800) << 10) + (p[1] - 0xDC00)};
    return {1, p[0]};
}

uint32_t table_image(uint32_t c, const utf_case_pair *table, size_t size) {
    const utf_case_pair *end = table + size;
    const utf_case_pair *it = std::lower_bound(
        table, end, c, [](const utf_case_pair &p, uint32_t v) { return p.from < v; });
    return it != end && it->from == c ? it->to : c;
}

uint32_t lower_of(uint32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
    return table_image(c, utf_lower_table, utf_lower_table_size);
}

uint32_t upper_of(uint32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 0x20 : c;
    return table_image(c, utf_upper_table, utf_upper_table_size);
}

uint32_t same(uint32_t c) {
    return c;
}
bool utf32_end(uint32_t c) {
    return c == 0;
}
bool utf8_end(unsigned char c) {
    return c == 0;
}

size_t limit_of(int n) {
    return n < 0 ? kNoLimit : static_cast<size_t>(n);
}

// The one comparison rule behind every comparison; `map` is applied to both units first.
template <typename Unit, typename IsEnd, typename Map>
int compare(const Unit *a, const Unit *b, size_t limit, IsEnd is_end, Map map) {
    if (!a || !b || is_end(a[0]) || is_end(b[0])) return -1;
    for (size_t i = 0; i != limit; i++) {
        const uint32_t x = map(a[i]);
        const uint32_t y = map(b[i]);
        if (x != y) return static_cast<int32_t>(x - y);
        if (is_end(a[i])) return 0;
    }
    return 0;
}

int utf32_compare_ci(const uint32_t *a, const uint32_t *b, size_t limit) {
    return compare(a, b, limit, utf32_end, lower_of);
}

// The byte where the k-th decoded code point begins. Unlike utf8_forwardchars it skips the
// sequences that decoding drops, so it finds the byte a code point index really came from.
const char *utf8_forward_decoded(const char *s, size_t k) {
    const unsigned char *p = bytes(s);
    for (Step st = utf8_step(p); st.len != 0; p += st.len, st = utf8_step(p)) {
        if (st.cp == kDropped) continue;
        if (k == 0) break;
        k--;
    }
    return reinterpret_cast<const char *>(p);
}

template <typename Map>
void map_in_place(uint32_t *s, Map map) {
    for (; *s; s++) *s = map(*s);
}

template <typename Unit>
Unit *new_text(size_t units) {
    return static_cast<Unit *>(calloc(units + 1, sizeof(Unit)));
}

char *utf8_mapped(const char *s, uint32_t *(*map)(uint32_t *)) {
    Utf32Copy w(utf8_to_utf32(s));
    if (!w || w[0] == 0) return nullptr;
    return utf8_from_utf32(map(w.get()));
}

uint32_t *utf16_mapped(const uint32_t *s, uint32_t *(*map)(uint32_t *)) {
    Utf32Copy w(utf16_to_utf32(s));
    if (!w || w[0] == 0) return nullptr;
    return utf16_from_utf32(map(w.get()));
}

}  // namespace

// ---- Lengths and stepping ----

size_t utf8_strlen(const char *s) {
    return strlen(s);
}

size_t utf16_strlen(const uint32_t *s) {
    size_t n = 0;
    while (!utf16_end(s[n])) n++;
    return n;
}

size_t utf32_strlen(const uint32_t *s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

size_t utf8_charlen(const char *s) {
    size_t n = 0;
    for (const unsigned char *p = bytes(s); size_t len = utf8_step(p).len; p += len) n++;
    return n;
}

size_t utf16_charlen(const uint32_t *s) {
    size_t n = 0;
    for (; size_t len = utf16_step(s).len; s += len) n++;
    return n;
}

const char *utf8_forwardchars(const char *s, size_t n) {
    const unsigned char *p = bytes(s);
    for (; n > 0; n--) {
        const size_t len = utf8_step(p).len;
        if (len == 0) break;
        p += len;
    }
    // A tail cut short by the NUL is no character: answer the NUL itself.
    if (utf8_step(p).len == 0) p += strlen(reinterpret_cast<const char *>(p));
    return reinterpret_cast<const char *>(p);
}

const uint32_t *utf16_forwardchars(const uint32_t *s, size_t n) {
    for (; n > 0; n--) {
        const size_t len = utf16_step(s).len;
        if (len == 0) break;
        s += len;
    }
    return s;
}

size_t utf8_strlen_utf32_as_utf8(const uint32_t *s) {
    size_t n = 0;
    for (; *s; s++) n += *s < 0x80 ? 1 : *s < 0x800 ? 2 : *s < 0x10000 ? 3 : 4;
    return n;
}

size_t utf16_strlen_utf32_as_utf16(const uint32_t *s) {
    size_t n = 0;
    for (; *s; s++) n += *s >= 0x10000 && *s <= 0x10FFFF ? 2 : 1;
    return n;
}

// ---- Validation ----

int utf8_valid_char(const char *s, size_t n) {
    if (n == 0) return 0;
    const unsigned char *b = bytes(s);
    const unsigned char c = b[0];
    if (c < 0x80) return 1;
    // The second byte's range is narrowed where the lead byte alone would allow an overlong form,
    // a surrogate or a value past U+10FFFF.
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A byte out of range makes the sequence bad even where the bytes end before its end.
    for (int k = 1; k < len; k++, lo = 0x80, hi = 0xBF) {
        if (size_t(k) >= n) return -1;
        if (b[k] < lo || b[k] > hi) return 0;
    }
    return len;
}

bool utf8_valid(const char *s, size_t n) {
    for (size_t i = 0; i < n;) {
        const int len = utf8_valid_char(s + i, n - i);
        if (len <= 0) return false;
        i += size_t(len);
    }
    return true;
}

// ---- Copies ----

uint32_t *utf32_strcpy(uint32_t *dst, const uint32_t *src) {
    size_t i = 0;
    do {
        dst[i] = src[i];
    } while (src[i++]);
    return dst;
}

uint32_t *utf16_strcpy(uint32_t *dst, const uint32_t *src) {
    size_t i = 0;
    do {
        dst[i] = src[i];
    } while (!utf16_end(src[i++]));
    return dst;
}

uint32_t *utf32_strcat(uint32_t *dst, const uint32_t *src) {
    uint32_t *end = dst + utf32_strlen(dst);
    utf32_strcpy(end, src);
    return end;
}

uint32_t *utf16_strcat(uint32_t *dst, const uint32_t *src) {
    uint32_t *end = dst + utf16_strlen(dst);
    utf16_strcpy(end, src);
    return end;
}

// ---- Conversions ----

uint32_t *utf8_to_utf32(const char *s) {
    uint32_t *out = new_text<uint32_t>(utf8_charlen(s));
    if (!out) return nullptr;
    size_t k = 0;
    const unsigned char *p = bytes(s);
    for (Step st = utf8_step(p); st.len != 0; p += st.len, st = utf8_step(p)) {
        if (st.cp != kDropped) out[k++] = st.cp;
    }
    return out;
}

char *utf8_from_utf32(const uint32_t *s) {
    char *out = new_text<char>(utf8_strlen_utf32_as_utf8(s));
    if (!out) return nullptr;
    unsigned char *p = reinterpret_cast<unsigned char *>(out);
    for (; *s; s++) {
        const uint32_t c = *s;
        if (c < 0x80) {
            *p++ = c;
        } else if (c < 0x800) {
            *p++ = 0xC0 | c >> 6;
            *p++ = 0x80 | (c & 0x3F);
        } else if (c < 0x10000) {
            *p++ = 0xE0 | c >> 12;
            *p++ = 0x80 | (c >> 6 & 0x3F);
            *p++ = 0x80 | (c & 0x3F);
        } else if (c < 0x110000) {
            *p++ = 0xF0 | c >> 18;
            *p++ = 0x80 | (c >> 12 & 0x3F);
            *p++ = 0x80 | (c >> 6 & 0x3F);
            *p++ = 0x80 | (c & 0x3F);
        }
    }
    return out;
}

uint32_t *utf16_to_utf32(const uint32_t *s) {
    uint32_t *out = new_text<uint32_t>(utf16_charlen(s));
    if (!out) return nullptr;
    size_t k = 0;
    for (Step st = utf16_step(s); st.len != 0; s += st.len, st = utf16_step(s)) out[k++] = st.cp;
    return out;
}

uint32_t *utf16_from_utf32(const uint32_t *s) {
    uint32_t *out = new_text<uint32_t>(utf16_strlen_utf32_as_utf16(s));
    if (!out) return nullptr;
    uint32_t *p = out;
    for (; *s; s++) {
        const uint32_t c = *s;
        if (c < 0x10000) {
            *p++ = c;
        } else if (c < 0x110000) {
            *p++ = 0xD800 + ((c - 0x10000) >> 10);
            *p++ = 0xDC00 + (c & 0x3FF);
        }
    }
    return out;
}

uint32_t *utf8_to_utf16(const char *s) {
    Utf32Copy w(utf8_to_utf32(s));
    return w ? utf16_from_utf32(w.get()) : nullptr;
}

char *utf16_to_utf8(const uint32_t *s) {
    Utf32Copy w(utf16_to_utf32(s));
    return w ? utf8_from_utf32(w.get()) : nullptr;
}

// ---- Case mapping ----

uint32_t *utf32_strtolwr(uint32_t *s) {
    if (s) map_in_place(s, lower_of);
    return s;
}

uint32_t *utf32_strtoupr(uint32_t *s) {
    if (s) map_in_place(s, upper_of);
    return s;
}

char *utf8_to_lower(const char *s) {
    return utf8_mapped(s, utf32_strtolwr);
}
char *utf8_to_upper(const char *s) {
    return utf8_mapped(s, utf32_strtoupr);
}
uint32_t *utf16_to_lower(const uint32_t *s) {
    return utf16_mapped(s, utf32_strtolwr);
}
uint32_t *utf16_to_upper(const uint32_t *s) {
    return utf16_mapped(s, utf32_strtoupr);
}

// ---- Comparisons ----

int utf8_strncmp(const char *a, const char *b, int n) {
    return compare(reinterpret_cast<const unsigned char *>(a),
                   reinterpret_cast<const unsigned char *>(b), limit_of(n), utf8_end, same);
}

int utf16_strncmp(const uint32_t *a, const uint32_t *b, int n) {
    return compare(a, b, limit_of(n), utf16_end, same);
}

int utf32_strncmp(const uint32_t *a, const uint32_t *b, int n) {
    return compare(a, b, limit_of(n), utf32_end, same);
}

int utf8_strcmp(const char *a, const char *b) {
    return utf8_strncmp(a, b, -1);
}
int utf16_strcmp(const uint32_t *a, const uint32_t *b) {
    return utf16_strncmp(a, b, -1);
}
int utf32_strcmp(const uint32_t *a, const uint32_t *b) {
    return utf32_strncmp(a, b, -1);
}

// Lower-casing on the fly gives what comparing lower-cased copies gives, since case mapping
// keeps one code point for one, and needs no allocation that could fail.
int utf32_strncicmp(const uint32_t *a, const uint32_t *b, int n) {
    return utf32_compare_ci(a, b, limit_of(n));
}

int utf8_strncicmp(const char *a, const char *b, int n) {
    Utf32Copy wa(utf8_to_utf32(a));
    Utf32Copy wb(utf8_to_utf32(b));
    if (!wa || !wb) return -1;
    return utf32_strncicmp(wa.get(), wb.get(), n);
}

int utf16_strncicmp(const uint32_t *a, const uint32_t *b, int n) {
    Utf32Copy wa(utf16_to_utf32(a));
    Utf32Copy wb(utf16_to_utf32(b));
    if (!wa || !wb) return -1;
    return utf32_strncicmp(wa.get(), wb.get(), n);
}

int utf32_strcicmp(const uint32_t *a, const uint32_t *b) {
    return utf32_strncicmp(a, b, -1);
}
int utf8_strcicmp(const char *a, const char *b) {
    return utf8_strncicmp(a, b, -1);
}
int utf16_strcicmp(const uint32_t *a, const uint32_t *b) {
    return utf16_strncicmp(a, b, -1);
}

// ---- White space ----

bool utf32_isspace(uint32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

const char *utf8_skip_space(const char *s) {
    const unsigned char *p = bytes(s);
    for (Step st = utf8_step(p); st.len != 0 && (utf32_isspace(st.cp) || st.cp == 0xFEFF);
         st = utf8_step(p))
        p += st.len;
    return reinterpret_cast<const char *>(p);
}

// ---- Search ----

// Both texts may come from a client (a search text against object names), so the search must
// not slow down to haystack times needle on texts such as "aaa...a" and "aa...ab": it runs
// Knuth-Morris-Pratt over the lower-cased code points, each haystack unit mapped once. Only when
// its table cannot be allocated does it fall back to trying every start.
const uint32_t *utf32_strcistr(const uint32_t *haystack, const uint32_t *needle) {
    if (!haystack || !needle || !needle[0]) return nullptr;
    const size_t len = utf32_strlen(needle);
    std::unique_ptr<size_t[], FreeDeleter> table(
        static_cast<size_t *>(calloc(2 * len, sizeof(size_t))));
    if (!table) {
        for (const uint32_t *p = haystack; *p; p++) {
            if (utf32_compare_ci(p, needle, len) == 0) return p;
        }
        return nullptr;
    }
    // low[i]: the needle's i-th code point lower-cased; back[i]: the length of the longest proper
    // prefix of low[0..i] that is also its suffix.
    size_t *low = table.get();
    size_t *back = low + len;
    for (size_t i = 0; i < len; i++) low[i] = lower_of(needle[i]);
    for (size_t i = 1, k = 0; i < len; i++) {
        while (k > 0 && low[i] != low[k]) k = back[k - 1];
        if (low[i] == low[k]) k++;
        back[i] = k;
    }
    for (size_t i = 0, k = 0; haystack[i]; i++) {
        const uint32_t c = lower_of(haystack[i]);
        while (k > 0 && c != low[k]) k = back[k - 1];
        if (c == low[k] && ++k == len) return haystack + i + 1 - len;
    }
    return nullptr;
}

const char *utf8_strcistr(const char *haystack, const char *needle) {
    Utf32Copy wh(utf8_to_utf32(haystack));
    Utf32Copy wn(utf8_to_utf32(needle));
    if (!wh || !wn) return nullptr;
    const uint32_t *at = utf32_strcistr(wh.get(), wn.get());
    return at ? utf8_forward_decoded(haystack, at - wh.get()) : nullptr;
}

const uint32_t *utf16_strcistr(const uint32_t *haystack, const uint32_t *needle) {
    Utf32Copy wh(utf16_to_utf32(haystack));
    Utf32Copy wn(utf16_to_utf32(needle));
    if (!wh || !wn) return nullptr;
    const uint32_t *at = utf32_strcistr(wh.get(), wn.get());
    return at ? utf16_forwardchars(haystack, at - wh.get()) : nullptr;
}
