/*
 * Provides a growable NUL-terminated text, str_builder, with its length and capacity, on which the
 * appenders, the JSON writers and the key replacement all build. Every append goes through
 * str_reserve and str_put, which keep a NUL behind the text and end the process through mem_die
 * when the text would pass the int32_t limit. JSON containers start as "{}" or "[]", and each
 * member overwrites the closing character, adds a comma when needed and writes the closer again.
 * The printf wrappers switch the thread to the C locale for the call. Memory failure ends the
 * process except in the _or_null functions.
 */
#include "str.h"

#include <locale.h>

#include <algorithm>

#include <cassert>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mem.h"
#include "str_internal.h"

// ---- memory and growth ----

char *str_reserve(str_builder *b, size_t add) {
    // Lengths stay below 2^31 - 1 so that `size` = length + 1 is still a positive int32_t.
    uint64_t need = static_cast<uint64_t>(static_cast<uint32_t>(b->len)) + add;
    // The NUL goes at index len + add, so need must stay below size.
    if (need < static_cast<uint32_t>(b->size)) return b->buf + b->len;
    if (need > INT32_MAX - 1) mem_die("str", "text too long");
    uint64_t doubled = 2 * static_cast<uint64_t>(static_cast<uint32_t>(b->size));
    // Growth doubles when enough, else fits exactly: with size 16 and need 30 the new size is 32,
    // and with need 110 it is 111.
    uint64_t size = need < doubled ? doubled : need + 1;
    if (size > INT32_MAX) size = INT32_MAX;
    b->buf = static_cast<char *>(mem_realloc("str", b->buf, size));
    b->size = static_cast<int32_t>(size);
    return b->buf + b->len;
}

// Writes exactly n bytes without looking for a NUL, so p may hold zeros.
int32_t str_put(str_builder *b, const char *p, size_t n) {
    char *d = str_reserve(b, n);
    memcpy(d, p, n);
    b->len += static_cast<int32_t>(n);
    b->buf[b->len] = 0;
    return b->len;
}

// ---- builder ----

str_builder *str_init(int32_t capacity) {
    // Allocates one byte beyond capacity for the NUL.
    if (capacity < 0) capacity = 0;
    auto *b = static_cast<str_builder *>(mem_alloc("str", sizeof(str_builder)));
    b->buf = static_cast<char *>(mem_alloc("str", static_cast<size_t>(capacity) + 1));
    b->buf[0] = 0;
    b->len = 0;
    b->size = capacity;
    return b;
}

// Takes ownership of text, which str_free or str_to_text will later free.
str_builder *str_init_by_text(char *text) {
    auto *b = static_cast<str_builder *>(mem_alloc("str", sizeof(str_builder)));
    size_t n = strlen(text);
    if (n > INT32_MAX - 1) mem_die("str", "text too long");
    b->buf = text;
    b->len = static_cast<int32_t>(n);
    b->size = b->len + 1;
    return b;
}

void str_free(str_builder *b) {
    if (!b) return;
    free(b->buf);
    free(b);
}

// Keeps the allocation, so refilling does not allocate again.
void str_reset(str_builder *b) {
    if (!b) return;
    b->len = 0;
    b->buf[0] = 0;
}

// Frees only the builder; the caller then owns the text.
char *str_to_text(str_builder *b) {
    if (!b) return nullptr;
    char *text = b->buf;
    free(b);
    return text;
}

int32_t str_append_ex(str_builder *b, const char *text, int32_t n) {
    // With n 0, text is never read; a negative n means strlen.
    if (n == 0) return b->len;
    return str_put(b, text, n < 0 ? strlen(text) : static_cast<size_t>(n));
}

int32_t str_append(str_builder *b, const char *text) {
    if (!text) return b->len;
    return str_put(b, text, strlen(text));
}

int32_t str_append_list(str_builder *b, const char *sep, const char *text) {
    if (!text) return b->len;
    // The separator goes only between items, so the first item has none and a null text adds
    // neither.
    if (b->len > 0) str_append(b, sep);
    return str_append(b, text);
}

void str_format_str(str_builder *b, const char *const *keys, const char *const *values, int count) {
    // str_format returns a fresh copy, so the old buffer is freed only afterwards and size is set
    // to the new length plus 1.
    char *text = str_format(b->buf, keys, values, count);
    free(b->buf);
    b->buf = text;
    b->len = str_len(text);
    b->size = b->len + 1;
}

// ---- JSON containers ----

namespace {

str_builder *json_new(const char *empty) {
    str_builder *b = str_init(256);
    // Two bytes, so the opener and the closer are always the first and last characters.
    str_put(b, empty, 2);
    return b;
}

void json_reset(str_builder *b, const char *empty) {
    if (!b) return;
    b->len = 0;
    str_put(b, empty, 2);
}

// Steps every member shares: the closing character is overwritten, a comma separates the member
// from an earlier one, and in an object the name comes first.
void member_open(str_builder *b, const char *name, bool escape_name) {
    assert(b->len >= 2);
    b->len--;
    // After the closer is dropped, a length of 2 or more means a member is already there; "{}"
    // leaves 1, so no comma.
    if (static_cast<uint32_t>(b->len) >= 2) str_put(b, ",", 1);
    // Arrays stop here, since only objects have names.
    if (b->buf[0] != '{') return;
    if (escape_name) {
        str_json_append(b, name);
    } else {
        str_put(b, "\"", 1);
        str_append(b, name);
        str_put(b, "\"", 1);
    }
    str_put(b, ":", 1);
}

void member_close(str_builder *b) {
    // The container kind is read from its first character.
    str_put(b, b->buf[0] == '[' ? "]" : "}", 1);
}

void member(str_builder *b, const char *name, const char *value, size_t n) {
    member_open(b, name, true);
    str_put(b, value, n);
    member_close(b);
}

void member(str_builder *b, const char *name, const char *value) {
    member(b, name, value, strlen(value));
}

}  // namespace

str_builder *str_json_object() {
    return json_new("{}");
}
str_builder *str_json_array() {
    return json_new("[]");
}
void str_json_reset_object(str_builder *b) {
    json_reset(b, "{}");
}
void str_json_reset_array(str_builder *b) {
    json_reset(b, "[]");
}

void str_json_add(str_builder *b, const char *name, const char *value, int quote) {
    // The name is copied without escaping, and the value is written unescaped, quoted only when
    // quote is non-zero.
    member_open(b, name, false);
    if (value) {
        if (quote) str_put(b, "\"", 1);
        str_append(b, value);
        if (quote) str_put(b, "\"", 1);
    }
    member_close(b);
}

void str_json_add_null(str_builder *b, const char *name) {
    member(b, name, "null", 4);
}
void str_json_add_true(str_builder *b, const char *name) {
    member(b, name, "true", 4);
}
void str_json_add_false(str_builder *b, const char *name) {
    member(b, name, "false", 5);
}

void str_json_add_bool(str_builder *b, const char *name, int v) {
    v ? str_json_add_true(b, name) : str_json_add_false(b, name);
}

void str_json_add_int(str_builder *b, const char *name, int64_t v) {
    char tmp[32];
    member(b, name, tmp, str_of_int_ex(tmp, v));
}

void str_json_add_uint(str_builder *b, const char *name, uint64_t v) {
    char tmp[32];
    member(b, name, tmp, str_of_uint_ex(tmp, v));
}

void str_json_add_flt(str_builder *b, const char *name, float v) {
    char tmp[32];
    // Infinities and NaN have no JSON form and are written as 0.
    if (!std::isfinite(v)) return member(b, name, "0", 1);
    member(b, name, tmp, str_of_flt_ex(tmp, v));
}

void str_json_add_dbl(str_builder *b, const char *name, double v) {
    char tmp[32];
    if (!std::isfinite(v)) return member(b, name, "0", 1);
    member(b, name, tmp, str_of_dbl_ex(tmp, v));
}

void str_json_add_dbl_round(str_builder *b, const char *name, double v, int32_t precision) {
    char tmp[STR_ROUND_SIZE];
    if (!std::isfinite(v)) return member(b, name, "0", 1);
    str_round(tmp, v, precision);
    // Rounding a value near the top of the double range to a coarse step can overflow to "inf",
    // which no JSON reader takes; it is written as the infinities are.
    if (tmp[tmp[0] == '-'] == 'i') return member(b, name, "0", 1);
    member(b, name, tmp);
}

void str_json_add_str(str_builder *b, const char *name, const char *text) {
    member_open(b, name, true);
    str_json_append(b, text);
    member_close(b);
}

void str_json_add_obj(str_builder *b, const char *name, const char *json) {
    member(b, name, json ? json : "null");
}

void str_json_add_base64(str_builder *b, const char *name, const void *bytes, int32_t n) {
    // Unlike the other adders this one also writes a bare value into an empty builder, so the
    // closing character is only dropped and restored when there is a container.
    if (b->len != 0) b->len--;
    // Same comma rule as member_open; an empty builder gets neither a comma nor a closer.
    if (static_cast<uint32_t>(b->len) >= 2) str_put(b, ",", 1);
    if (b->buf[0] == '{') {
        str_json_append(b, name);
        str_put(b, ":", 1);
    }
    if (!bytes) {
        str_put(b, "null", 4);
    } else {
        // A negative n takes the length up to the NUL.
        int32_t count = n < 0 ? str_len(static_cast<const char *>(bytes)) : n;
        // Counted in 64 bits: the encoded size of a count near 2^31 does not fit an int32_t,
        // and the builder must see the true size to refuse it.
        size_t encoded = (static_cast<size_t>(count) + 2) / 3 * 4;
        char *d = str_reserve(b, 1 + encoded);
        *d = '"';
        // Advanced by the encoder's returned count, then closed with the quote.
        b->len += 1 + str_base64_encode_buf(d + 1, bytes, count);
        str_put(b, "\"", 1);
    }
    // The closer is restored only when the builder holds a container.
    if (b->buf[0] == '[' || b->buf[0] == '{') member_close(b);
}

namespace {

int32_t json_quote(str_builder *b, const char *text, size_t count) {
    str_put(b, "\"", 1);
    str_json_escape(text, count,
                    [b](const char *run, size_t run_len, const char *esc, size_t esc_len) {
                        if (run_len) str_put(b, run, run_len);
                        if (esc_len) str_put(b, esc, esc_len);
                    });
    return str_put(b, "\"", 1);
}

}  // namespace

int32_t str_json_append_ex(str_builder *b, const char *text, int32_t n) {
    // A null text is written as the bare literal null, without quotes.
    if (!text) return str_put(b, "null", 4);
    return json_quote(b, text, n < 0 ? strlen(text) : static_cast<size_t>(n));
}

int32_t str_json_append(str_builder *b, const char *text) {
    return str_json_append_ex(b, text, -1);
}

char *str_of_str_ex(const char *text, int32_t n) {
    if (!text) return str_dup("null");
    size_t count = n < 0 ? strlen(text) : static_cast<size_t>(n);
    // Two bytes more for the quotes; a count too near the limit starts empty and the builder grows
    // as it writes.
    str_builder *b = str_init(static_cast<int32_t>(count < INT32_MAX - 2 ? count + 2 : 0));
    // The count goes on whole: cut to 32 bits it could pass for a shorter text.
    json_quote(b, text, count);
    return str_to_text(b);
}

char *str_of_str(const char *text) {
    return str_of_str_ex(text, -1);
}

// Arguments come in pairs, a prefixed key and then its value, and a null key ends the list.
char *str_fjo(const char *key, ...) {
    str_builder *b = str_json_object();
    va_list ap;
    va_start(ap, key);
    for (; key; key = va_arg(ap, const char *)) {
        // A key without its "X_" prefix would make the value be read as the next key.
        char type = key[0] && key[1] == '_' ? key[0] : 0;
        const char *name = key + 2;
        switch (type) {
            case 'b':
                str_json_add_bool(b, name, va_arg(ap, int));
                break;
            case 'i':
                // "i_" reads an int32_t and "u_" a uint32_t from the arguments; "j_" takes the
                // int64_t.
                str_json_add_int(b, name, va_arg(ap, int32_t));
                break;
            case 'u':
                str_json_add_uint(b, name, va_arg(ap, uint32_t));
                break;
            case 'j':
                str_json_add_int(b, name, va_arg(ap, int64_t));
                break;
            case 'd':
                str_json_add_dbl(b, name, va_arg(ap, double));
                break;
            case 's':
                // A null text or object leaves the member out instead of writing null.
                if (const char *text = va_arg(ap, const char *)) str_json_add_str(b, name, text);
                break;
            case 'o':
                if (const char *json = va_arg(ap, const char *)) str_json_add_obj(b, name, json);
                break;
            // An unknown prefix prints the key and ends the process, since the arguments cannot be
            // read further.
            default:
                printf(
                    "str_fjo wrong param %s\n params must start with prefix b_, i_, u_, j_, d_, "
                    "s_, o_\n",
                    key);
                exit(1);
        }
    }
    va_end(ap);
    return str_to_text(b);
}

// ---- formatted texts ----

namespace {

// printf writes numbers in the thread's locale; the C locale keeps "." as the decimal point
// whatever the program set with setlocale.
class CNumbers {
   public:
    // uselocale acts on the calling thread only, and the destructor restores the thread's locale.
    CNumbers() : old_(uselocale(str_c_locale())) {}
    ~CNumbers() { uselocale(old_); }
    CNumbers(const CNumbers &) = delete;
    CNumbers &operator=(const CNumbers &) = delete;

   private:
    locale_t old_;
};

// Shared by every str() call and overwritten by the next one; longer texts are cut to 1023
// characters.
char temp_buf[1024];

// printf into new memory of exactly the text's length + 1, numbers in the C locale; NULL for a
// conversion printf cannot do. When memory runs out: NULL when or_null, else the process ends.
char *vformat(bool or_null, const char *format, va_list ap) {
    if (!format) return nullptr;
    CNumbers c_numbers;
    va_list again;
    // The first vsnprintf consumes ap, so the second pass needs this copy.
    va_copy(again, ap);
    // Most texts fit the stack buffer, which saves the second formatting pass.
    char tmp[256];
    // For example, a 300-character result gives n of 300, a size of 301 and a second pass into
    // out.
    int n = vsnprintf(tmp, sizeof tmp, format, ap);
    size_t size = static_cast<size_t>(n) + 1;
    char *out = n < 0 ? nullptr : static_cast<char *>(malloc(size));
    if (out && size <= sizeof tmp)
        memcpy(out, tmp, size);
    else if (out)
        vsnprintf(out, size, format, again);
    va_end(again);
    // A format error returns NULL either way; only a failed malloc can end the process.
    if (n >= 0 && !out && !or_null) mem_out_of_memory("str");
    return out;
}

}  // namespace

char *str_f(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *out = vformat(false, format, ap);
    va_end(ap);
    return out;
}

char *str_f_or_null(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *out = vformat(true, format, ap);
    va_end(ap);
    return out;
}

char *str(const char *format, ...) {
    if (!format) return nullptr;
    CNumbers c_numbers;
    va_list ap;
    va_start(ap, format);
    // An output error leaves an empty text instead of partial contents.
    if (vsnprintf(temp_buf, sizeof temp_buf, format, ap) < 0) temp_buf[0] = 0;
    va_end(ap);
    return temp_buf;
}

int32_t str_vformat_plain(char *out, size_t size, const char *format, va_list ap) {
    if (format == nullptr || size == 0 || size > INT32_MAX) return -1;
    // Only %s is allowed: "%%", "%d" or a trailing % give -1 before any argument is read.
    for (const char *p = format; (p = strchr(p, '%')) != nullptr; p += 2)
        if (p[1] != 's') return -1;
    va_list args;
    va_copy(args, ap);
    const size_t cap = size - 1;
    size_t n = 0;
    bool plain = true;
    // Stops when out is full, so the text is cut to size - 1 bytes. For example, size 5, "ab%s"
    // and "xyz" give "abxy" and 4.
    for (const char *p = format; *p != 0 && n < cap;) {
        const char *text = p;
        size_t len;
        if (*p == '%') {
            text = va_arg(args, const char *);
            // A null argument gives -1 and leaves out unterminated.
            if (text == nullptr) {
                plain = false;
                break;
            }
            // strnlen reads no further than the room left.
            len = strnlen(text, cap - n);
            p += 2;
        } else {
            const char *mark = strchr(p, '%');
            len = std::min(mark != nullptr ? size_t(mark - p) : strlen(p), cap - n);
            p += len;
        }
        memcpy(out + n, text, len);
        n += len;
    }
    va_end(args);
    if (!plain) return -1;
    out[n] = '\0';
    return int32_t(n);
}

int32_t str_format_plain(char *out, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int32_t n = str_vformat_plain(out, size, format, ap);
    va_end(ap);
    return n;
}

char *str_format(const char *text, const char *const *keys, const char *const *values, int count) {
    if (!text) return nullptr;
    str_builder *cur = str_init_by_text(str_dup(text));
    str_builder *next = str_init(0);
    for (int i = 0; i < count; i++) {
        const char *key = keys[i];
        // A null or empty key is skipped, since it would match everywhere.
        if (!key || !*key) continue;
        size_t klen = strlen(key);
        const char *value = values[i];
        // One pass per key, rebuilding the text: the search resumes after each inserted value,
        // so a value that holds its key is never expanded again.
        const char *from = cur->buf;
        const char *end = cur->buf + cur->len;
        const char *hit = static_cast<const char *>(memmem(from, end - from, key, klen));
        // A key that never occurs costs no rebuild.
        if (!hit) continue;
        str_reset(next);
        for (; hit; hit = static_cast<const char *>(memmem(from, end - from, key, klen))) {
            str_put(next, from, static_cast<size_t>(hit - from));
            // str_append ignores null, so a null value deletes every occurrence of the key.
            str_append(next, value);
            from = hit + klen;
        }
        str_put(next, from, static_cast<size_t>(end - from));
        // The old text's builder becomes next and is reset for the next key's pass.
        std::swap(cur, next);
    }
    str_free(next);
    return str_to_text(cur);
}

// ---- copies and concatenation ----

char *str_copy_or_null(const char *p, size_t n) {
    // With n 0, p is never read and may be null.
    auto *out = static_cast<char *>(malloc(n + 1));
    if (!out) return nullptr;
    if (n) memcpy(out, p, n);
    out[n] = 0;
    return out;
}

char *str_copy(const char *p, size_t n) {
    char *out = str_copy_or_null(p, n);
    if (!out) mem_out_of_memory("str");
    return out;
}

char *str_dup(const char *text) {
    return text ? str_copy(text, strlen(text)) : nullptr;
}

char *str_ndup(const char *text, int32_t n) {
    // A null text or n of 0 gives a new empty text rather than NULL, unlike str_dup.
    return str_copy(text, !text || n == 0 ? 0 : n < 0 ? strlen(text) : static_cast<size_t>(n));
}

int32_t str_len(const char *text) {
    return text ? static_cast<int32_t>(strlen(text)) : 0;
}

const char *str_val(const char *text) {
    return text ? text : "";
}

void str_cat(char **dst, const char *text) {
    // A null *dst starts a new text; text itself is read with strlen.
    size_t old = *dst ? strlen(*dst) : 0;
    size_t add = strlen(text) + 1;
    *dst = static_cast<char *>(mem_realloc("str", *dst, old + add));
    memcpy(*dst + old, text, add);
}

void str_cat_int(char **dst, int64_t v) {
    char tmp[32];
    str_of_int_ex(tmp, v);
    str_cat(dst, tmp);
}
