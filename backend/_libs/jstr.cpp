/*
 * Builds JSON text by appending to a growable buffer that every writer leaves NUL-terminated. Each
 * writer first reserves room for all it will put, then calls comma, which adds a separator from
 * the last byte alone, so no nesting state is kept. Strings pass through an escape table, integers
 * through a two-digit table, and doubles through the rules in dbl_text. The conversions without a
 * buffer argument share one static buffer that the next such call overwrites.
 */
#include "jstr.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Shared result of jstr_itoa, jstr_dtoa and jstr_dtoa_rnd.
char temp_buf[JSTR_NUM_SIZE];

const char base64_encode_table[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every decimal pair "00".."99", so integers are written two digits per division.
constexpr std::array<char, 200> digit_table = [] {
    // Pair i lies at 2 * i: for 47, bytes 94 and 95 hold '4' and '7'.
    std::array<char, 200> t{};
    for (int i = 0; i < 100; i++) {
        t[2 * i] = static_cast<char>('0' + i / 10);
        t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

// For each byte: 0 when it is copied as it is, else the letter after the backslash ('u' for the
// six-character "\u00XX" form).
constexpr std::array<char, 256> escape_table = [] {
    std::array<char, 256> t{};
    for (int i = 0; i < 0x20; i++) t[i] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

// Counting precision handed to "%.*g": the double rule writes 16 significant digits.
constexpr int kGeneralDigits = 16;
// Decimals that select the 16-digit form in the rounded rule.
constexpr int kGeneralDecimals = JSTR_FIXED_DECIMALS_MAX + 1;

[[noreturn]] void out_of_memory() {
    fputs("jstr: out of memory\n", stderr);
    abort();
}

size_t text_len(const char *text, int64_t len) {
    // A length of 0 or less means the text runs to its NUL, so base64 data of length 0 is measured
    // with strlen.
    return len > 0 ? static_cast<size_t>(len) : strlen(text);
}

// Makes room for n more bytes and the NUL: twice the capacity, or the exact need when that is
// more. A writer without a block always gets one, so every operation leaves a terminated text.
void reserve(jstr *w, uint64_t n) {
    // Room suffices while len + n stays below cap, which keeps one byte for the NUL. Example: cap
    // 16, len 10, n 8 needs 18, so cap becomes 32; with n 40, doubling is short and cap becomes
    // 51.
    if (w->buf && w->len + n < w->cap) return;
    uint64_t cap = w->cap * 2;
    if (w->len + n >= cap) cap = w->len + n + 1;
    char *p = static_cast<char *>(realloc(w->buf, cap));
    // No writer returns an error: failing memory ends the process.
    if (!p) out_of_memory();
    w->buf = p;
    w->cap = cap;
}

// The unchecked appends below rely on a reserve() that covered them.
void put(jstr *w, const char *p, size_t n) {
    memcpy(w->buf + w->len, p, n);
    w->len += n;
}

void put_char(jstr *w, char c) {
    w->buf[w->len++] = c;
}

void terminate(jstr *w) {
    w->buf[w->len] = 0;
}

void comma(jstr *w) {
    // No comma at the start or after '[', '{', ':' or a NUL; a comma after anything else, such as
    // a closing bracket or a value's last byte.
    if (w->len == 0) return;
    char last = w->buf[w->len - 1];
    if (last != 0 && last != '[' && last != '{' && last != ':') put_char(w, ',');
}

void write_null(jstr *w) {
    reserve(w, 5);
    comma(w);
    put(w, "null", 4);
    terminate(w);
}

// Appends the escaped bytes; every run that needs no escape goes in one piece.
void put_escaped(jstr *w, const char *text, size_t n) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        // A zero entry extends the current run of plain bytes, which is copied only when an escape
        // or the end is reached.
        char e = escape_table[s[i]];
        if (!e) continue;
        reserve(w, i - run + 6);
        put(w, text + run, i - run);
        put_char(w, '\\');
        if (e == 'u') {
            static const char hex[] = "0123456789ABCDEF";
            put(w, "u00", 3);
            put_char(w, hex[s[i] >> 4]);
            put_char(w, hex[s[i] & 15]);
        } else {
            put_char(w, e);
        }
        run = i + 1;
    }
    reserve(w, n - run);
    put(w, text + run, n - run);
}

size_t u64_text(char *out, uint64_t v) {
    char tmp[20];
    size_t pos = sizeof tmp;
    // Digits fill tmp from its end, two per division; 20 bytes hold the 20 digits of the largest
    // uint64_t. Example: 12345 yields "45", then "23", then '1'.
    while (v >= 100) {
        uint64_t pair = v % 100;
        v /= 100;
        pos -= 2;
        memcpy(tmp + pos, &digit_table[2 * pair], 2);
    }
    if (v >= 10) {
        pos -= 2;
        memcpy(tmp + pos, &digit_table[2 * v], 2);
    } else {
        tmp[--pos] = static_cast<char>('0' + v);
    }
    memcpy(out, tmp + pos, sizeof tmp - pos);
    return sizeof tmp - pos;
}

size_t i64_text(char *out, int64_t v) {
    if (v >= 0) return u64_text(out, static_cast<uint64_t>(v));
    out[0] = '-';
    // The magnitude taken as unsigned also covers the most negative value.
    return 1 + u64_text(out + 1, 0 - static_cast<uint64_t>(v));
}

// The number rules. decimals selects "%.*f" with that precision when 0..23 and "%.16g" otherwise.
// std::to_chars gives the text printf gives in the "C" locale, whatever the process locale is.
size_t dbl_text(char *out, size_t room, double v, int decimals) {
    // Infinities and NaN are written as 0.
    if (!std::isfinite(v)) {
        out[0] = '0';
        return 1;
    }
    // Integral values inside the int64_t range are written as integers whatever decimals asks, so
    // jstr_dbl_rnd(2.0, 2) writes 2, not 2.00. The bounds keep the cast defined.
    if (v >= -0x1p63 && v < 0x1p63 && v == std::trunc(v)) {
        return i64_text(out, static_cast<int64_t>(v));
    }
    std::to_chars_result r;
    // Example: 3.14159 gives 3.14 with decimals 2, and 3.14159 in the 16-digit general form, which
    // drops trailing zeros.
    if (decimals >= 0 && decimals <= JSTR_FIXED_DECIMALS_MAX) {
        r = std::to_chars(out, out + room, v, std::chars_format::fixed, decimals);
    } else {
        r = std::to_chars(out, out + room, v, std::chars_format::general, kGeneralDigits);
    }
    // The rooms handed in are sized for the longest text of each form.
    assert(r.ec == std::errc());
    return static_cast<size_t>(r.ptr - out);
}

void write_dbl(jstr *w, double v, int decimals) {
    char tmp[JSTR_NUM_SIZE];
    size_t n = dbl_text(tmp, sizeof tmp - 1, v, decimals);
    // At least 32 bytes are reserved; n + 1 also covers the comma.
    reserve(w, std::max<size_t>(32, n + 1));
    comma(w);
    put(w, tmp, n);
    terminate(w);
}

size_t base64_len(size_t n) {
    // Each started group of three bytes gives four characters: 4 bytes give 8.
    return (n + 2) / 3 * 4;
}

void put_base64(jstr *w, const void *data, size_t n) {
    const auto *in = static_cast<const unsigned char *>(data);
    char *out = w->buf + w->len;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *out++ = base64_encode_table[v >> 18];
        *out++ = base64_encode_table[(v >> 12) & 63];
        *out++ = base64_encode_table[(v >> 6) & 63];
        *out++ = base64_encode_table[v & 63];
    }
    // A tail of one byte yields two characters and "==", a tail of two yields three characters and
    // "=".
    if (i < n) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (i + 1 < n) v |= uint32_t{in[i + 1]} << 8;
        *out++ = base64_encode_table[v >> 18];
        *out++ = base64_encode_table[(v >> 12) & 63];
        *out++ = i + 1 < n ? base64_encode_table[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    // The cursor wrote past len directly, so len is set from it.
    w->len = static_cast<uint64_t>(out - w->buf);
}

}  // namespace

void jstr_init(jstr *w, uint64_t size) {
    // One byte beyond size for the NUL, so size bytes of text fit before any growth.
    w->cap = size + 1;
    w->len = 0;
    w->buf = static_cast<char *>(malloc(w->cap));
    if (!w->buf) out_of_memory();
    w->buf[0] = 0;
}

void jstr_reset(jstr *w) {
    // A freed writer has no block; reserve gives it one so the NUL can be written.
    if (!w->buf) reserve(w, 0);
    w->len = 0;
    w->buf[0] = 0;
}

int jstr_free(jstr *w) {
    free(w->buf);
    // With the fields zeroed, a later append makes reserve allocate a new block.
    w->buf = nullptr;
    w->len = 0;
    w->cap = 0;
    return 0;
}

void jstr_cat(jstr *w, const char *text, int64_t len) {
    // A null text appends nothing. Like jstr_cat_int and jstr_cat_base64, this adds no comma and
    // no quotes.
    if (!text) return;
    size_t n = text_len(text, len);
    reserve(w, n);
    put(w, text, n);
    terminate(w);
}

void jstr_cat_int(jstr *w, int64_t value) {
    reserve(w, 32);
    w->len += i64_text(w->buf + w->len, value);
    terminate(w);
}

void jstr_cat_base64(jstr *w, const void *data, int64_t len) {
    if (!data) return;
    size_t n = text_len(static_cast<const char *>(data), len);
    reserve(w, std::max(4 * n / 3 + 4, base64_len(n)));
    put_base64(w, data, n);
    terminate(w);
}

void jstr_ustr(jstr *w, const char *text, int64_t len) {
    // A null text writes the JSON null, with a comma when needed.
    if (!text) return write_null(w);
    size_t n = text_len(text, len);
    // Covers the comma and the opening quote; put_escaped reserves for its own bytes, and the
    // closing quote is reserved after it.
    reserve(w, n + 3);
    comma(w);
    put_char(w, '"');
    put_escaped(w, text, n);
    reserve(w, 1);
    put_char(w, '"');
    terminate(w);
}

void jstr_astr(jstr *w, const char *text, int64_t len) {
    if (!text) return write_null(w);
    size_t n = text_len(text, len);
    reserve(w, n + 3);
    comma(w);
    put_char(w, '"');
    // The bytes are copied without going through escape_table.
    put(w, text, n);
    put_char(w, '"');
    terminate(w);
}

void jstr_raw(jstr *w, const char *text, int64_t len) {
    if (!text) return write_null(w);
    size_t n = text_len(text, len);
    reserve(w, n + 1);
    comma(w);
    // The text goes in verbatim as a ready JSON value.
    put(w, text, n);
    terminate(w);
}

void jstr_int(jstr *w, int64_t value) {
    reserve(w, 32);
    comma(w);
    w->len += i64_text(w->buf + w->len, value);
    terminate(w);
}

void jstr_uint(jstr *w, uint64_t value) {
    reserve(w, 32);
    comma(w);
    w->len += u64_text(w->buf + w->len, value);
    terminate(w);
}

void jstr_dbl(jstr *w, double value) {
    // Uses the 16-digit general form: 0.1 is written as 0.1, and 1e300 as 1e+300.
    write_dbl(w, value, kGeneralDecimals);
}

// Decimals above JSTR_FIXED_DECIMALS_MAX reach the 16-digit form in dbl_text.
void jstr_dbl_rnd(jstr *w, double value, int decimals) {
    // printf reads a negative precision as none given: six decimals.
    write_dbl(w, value, decimals < 0 ? 6 : decimals);
}

void jstr_base64(jstr *w, const void *data, int64_t len) {
    jstr_base64_ex(w, nullptr, 0, data, len);
}

void jstr_base64_ex(jstr *w, const char *prefix, int32_t prefix_len, const void *data,
                    int64_t len) {
    if (!data) return write_null(w);
    size_t n = text_len(static_cast<const char *>(data), len);
    size_t pn = prefix ? text_len(prefix, prefix_len) : 0;
    // base64_len(n) + 3 covers the comma and both quotes; pn adds the prefix, which is copied
    // unescaped inside the quotes.
    reserve(w, std::max(4 * n / 3 + 7, base64_len(n) + 3) + pn);
    comma(w);
    put_char(w, '"');
    if (pn) put(w, prefix, pn);
    put_base64(w, data, n);
    put_char(w, '"');
    terminate(w);
}

void jstr_opn_obj(jstr *w) {
    // Two bytes: a possible comma and the bracket.
    reserve(w, 2);
    comma(w);
    put_char(w, '{');
    terminate(w);
}

void jstr_opn_arr(jstr *w) {
    reserve(w, 2);
    comma(w);
    put_char(w, '[');
    terminate(w);
}

void jstr_cls_obj(jstr *w) {
    // Closers never call comma; since an opener suppresses the comma, an empty container comes out
    // as {}.
    reserve(w, 1);
    put_char(w, '}');
    terminate(w);
}

void jstr_cls_arr(jstr *w) {
    reserve(w, 1);
    put_char(w, ']');
    terminate(w);
}

void jstr_akey(jstr *w, const char *key, int64_t key_len) {
    // The key bytes are written without escaping; a null key is caught only by assert.
    assert(key);
    size_t n = text_len(key, key_len);
    reserve(w, n + 4);
    comma(w);
    put_char(w, '"');
    put(w, key, n);
    put(w, "\":", 2);
    terminate(w);
}

void jstr_ukey(jstr *w, const char *key, int64_t key_len) {
    assert(key);
    // The key is escaped like a string value, and the colon gets its own reserve after
    // put_escaped.
    size_t n = text_len(key, key_len);
    reserve(w, n + 4);
    comma(w);
    put_char(w, '"');
    put_escaped(w, key, n);
    reserve(w, 2);
    put(w, "\":", 2);
    terminate(w);
}

void jstr_akey_ustr(jstr *w, const char *key, int64_t key_len, const char *text, int64_t len) {
    jstr_akey(w, key, key_len);
    jstr_ustr(w, text, len);
}

void jstr_ukey_ustr(jstr *w, const char *key, int64_t key_len, const char *text, int64_t len) {
    jstr_ukey(w, key, key_len);
    jstr_ustr(w, text, len);
}

void jstr_akey_astr(jstr *w, const char *key, int64_t key_len, const char *text, int64_t len) {
    jstr_akey(w, key, key_len);
    jstr_astr(w, text, len);
}

void jstr_ukey_astr(jstr *w, const char *key, int64_t key_len, const char *text, int64_t len) {
    // The value is written escaped, as by jstr_ukey_ustr.
    jstr_ukey_ustr(w, key, key_len, text, len);
}

void jstr_akey_raw(jstr *w, const char *key, int64_t key_len, const char *text, int64_t len) {
    // A non-null empty text writes nothing, not even the key; a null text still writes the key
    // followed by null.
    if (text && text_len(text, len) == 0) return;
    jstr_akey(w, key, key_len);
    jstr_raw(w, text, len);
}

void jstr_ukey_raw(jstr *w, const char *key, int64_t key_len, const char *text, int64_t len) {
    jstr_ukey(w, key, key_len);
    jstr_raw(w, text, len);
}

void jstr_akey_base64(jstr *w, const char *key, int64_t key_len, const void *data, int64_t len) {
    jstr_akey(w, key, key_len);
    jstr_base64(w, data, len);
}

void jstr_ukey_base64(jstr *w, const char *key, int64_t key_len, const void *data, int64_t len) {
    jstr_ukey(w, key, key_len);
    jstr_base64(w, data, len);
}

void jstr_akey_int(jstr *w, const char *key, int64_t key_len, int64_t value) {
    jstr_akey(w, key, key_len);
    jstr_int(w, value);
}

void jstr_ukey_int(jstr *w, const char *key, int64_t key_len, int64_t value) {
    jstr_ukey(w, key, key_len);
    jstr_int(w, value);
}

void jstr_akey_uint(jstr *w, const char *key, int64_t key_len, uint64_t value) {
    jstr_akey(w, key, key_len);
    jstr_uint(w, value);
}

void jstr_ukey_uint(jstr *w, const char *key, int64_t key_len, uint64_t value) {
    jstr_ukey(w, key, key_len);
    jstr_uint(w, value);
}

void jstr_akey_dbl(jstr *w, const char *key, int64_t key_len, double value) {
    jstr_akey(w, key, key_len);
    jstr_dbl(w, value);
}

void jstr_ukey_dbl(jstr *w, const char *key, int64_t key_len, double value) {
    jstr_ukey(w, key, key_len);
    jstr_dbl(w, value);
}

void jstr_akey_bool(jstr *w, const char *key, int64_t key_len, uint8_t value) {
    jstr_akey(w, key, key_len);
    // Length 0 makes jstr_raw take strlen of the literal.
    jstr_raw(w, value ? "true" : "false", 0);
}

const char *jstr_itoa(int64_t value) {
    // jstr_itoa, jstr_dtoa and jstr_dtoa_rnd all return temp_buf, which the next call of any of
    // them overwrites.
    jstr_itoa_buf(temp_buf, value);
    return temp_buf;
}

const char *jstr_dtoa(double value) {
    jstr_dtoa_buf(temp_buf, value);
    return temp_buf;
}

const char *jstr_dtoa_rnd(double value, int decimals) {
    jstr_dtoa_rnd_buf(temp_buf, value, decimals);
    return temp_buf;
}

int jstr_itoa_buf(char *buf, int64_t value) {
    // buf must hold up to 20 digits, a sign and the NUL.
    size_t n = i64_text(buf, value);
    buf[n] = 0;
    return static_cast<int>(n);
}

int jstr_dtoa_buf(char *buf, double value) {
    // Here buf needs JSTR_NUM_SHORT_SIZE bytes, and for jstr_dtoa_rnd_buf JSTR_NUM_SIZE bytes.
    size_t n = dbl_text(buf, JSTR_NUM_SHORT_SIZE - 1, value, kGeneralDecimals);
    buf[n] = 0;
    return static_cast<int>(n);
}

int jstr_dtoa_rnd_buf(char *buf, double value, int decimals) {
    // A negative decimals selects the 16-digit form here, while jstr_dbl_rnd turns it into six
    // decimals.
    size_t n = dbl_text(buf, JSTR_NUM_SIZE - 1, value, decimals < 0 ? kGeneralDecimals : decimals);
    buf[n] = 0;
    return static_cast<int>(n);
}
