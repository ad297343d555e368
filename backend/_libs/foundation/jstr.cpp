/*
 * Implements the jstr writer declared in jstr.h. Each public call reserves room first, then writes
 * unchecked through put, put_char and terminate, and ends by rewriting the NUL, so the text stays
 * terminated after every call. The comma rule works only from the last byte written: openers leave
 * '[' or '{' and keys leave ':', so the value after them gets no separator. Numbers are formatted
 * by str_of_int_ex, str_of_uint_ex and str_json_dbl. The writer-free number functions return the
 * one shared temp_buf.
 */
#include "jstr.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "mem.h"
#include "str.h"
#include "str_internal.h"

namespace {

// Shared result of jstr_itoa, jstr_dtoa and jstr_dtoa_rnd.
char temp_buf[JSTR_NUM_SIZE];

// Decimals that select the 16-digit form of the number text.
constexpr int kGeneral = -1;

// A positive len is taken as given, so it may span NUL bytes; 0 or a negative len counts up to the
// first NUL, so ("abc", 0) gives 3.
size_t text_len(const char *text, int64_t len) {
    return len > 0 ? static_cast<size_t>(len) : strlen(text);
}

// Makes room for n more bytes and the NUL: twice the capacity, or the exact need when that is
// more. A writer without a block always gets one, so every operation leaves a terminated text.
void reserve(jstr *w, uint64_t n) {
    // The strict "<" keeps one byte free for the NUL. For example, len 10, cap 16 and n 10 need
    // 20, so the block doubles to 32. With n 40 the need is 50, which is at least 32, so cap
    // becomes 51. On an all-zero record cap * 2 is 0, so the exact need plus 1 is used.
    if (w->buf && w->len + n < w->cap) return;
    uint64_t cap = w->cap * 2;
    if (w->len + n >= cap) cap = w->len + n + 1;
    w->buf = static_cast<char *>(mem_realloc("jstr", w->buf, cap));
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

// The check runs on the byte before the append, after a reserve that counted one byte for the
// comma. A value follows '"', a digit, '}' or ']' with a comma. An empty text, or one whose last
// byte is a NUL (which jstr_cat can leave with an explicit length), gets none.
void comma(jstr *w) {
    if (w->len == 0) return;
    char last = w->buf[w->len - 1];
    if (last != 0 && last != '[' && last != '{' && last != ':') put_char(w, ',');
}

void write_null(jstr *w) {
    // 5 bytes: the comma and the four letters of null.
    reserve(w, 5);
    comma(w);
    put(w, "null", 4);
    terminate(w);
}

// Appends the escaped bytes; every run that needs no escape goes in one piece.
void put_escaped(jstr *w, const char *text, size_t n) {
    // The caller's reserve covers only the unescaped length plus the quotes and comma. Escapes
    // make the text longer, so each run reserves its own room here.
    str_json_escape(text, n, [w](const char *run, size_t run_len, const char *esc, size_t esc_len) {
        // Room for the run and for the longest escape, whichever this one is.
        reserve(w, run_len + (esc_len ? 6 : 0));
        put(w, run, run_len);
        put(w, esc, esc_len);
    });
}

// The rounded rule's count of decimals: "%.*f" up to the longest fixed form, 16 digits beyond.
int fixed_or_general(int decimals) {
    // For example, 2 stays 2 and gives "%.2f", while 30 becomes kGeneral and gives the 16-digit
    // form.
    return decimals <= JSTR_FIXED_DECIMALS_MAX ? decimals : kGeneral;
}

void write_dbl(jstr *w, double v, int decimals) {
    char tmp[JSTR_NUM_SIZE];
    // The number is formatted on the stack first, so its length n is known before any room is
    // reserved. The n + 1 bytes cover the comma.
    size_t n = str_json_dbl(tmp, sizeof tmp, v, decimals);
    reserve(w, std::max<size_t>(32, n + 1));
    comma(w);
    put(w, tmp, n);
    terminate(w);
}

// The reservations of the callers, 4 * n / 3 + 4 for the bare text, cover the padded text and the
// encoder's terminator.
void put_base64(jstr *w, const void *data, size_t n) {
    w->len += str_base64_put(w->buf + w->len, data, n);
}

}  // namespace

void jstr_init(jstr *w, uint64_t size) {
    // One byte past size keeps room for the NUL that the next line writes.
    w->cap = size + 1;
    w->len = 0;
    w->buf = static_cast<char *>(mem_alloc("jstr", w->cap));
    w->buf[0] = 0;
}

void jstr_reset(jstr *w) {
    if (!w->buf) reserve(w, 0);
    w->len = 0;
    w->buf[0] = 0;
}

int jstr_free(jstr *w) {
    free(w->buf);
    w->buf = nullptr;
    w->len = 0;
    w->cap = 0;
    return 0;
}

void jstr_cat(jstr *w, const char *text, int64_t len) {
    if (!text) return;
    size_t n = text_len(text, len);
    reserve(w, n);
    put(w, text, n);
    terminate(w);
}

void jstr_cat_int(jstr *w, int64_t value) {
    // 32 bytes cover the longest 64-bit decimal (20 characters) and the NUL.
    reserve(w, 32);
    w->len += static_cast<uint64_t>(str_of_int_ex(w->buf + w->len, value));
    terminate(w);
}

void jstr_cat_base64(jstr *w, const void *data, int64_t len) {
    if (!data) return;
    size_t n = text_len(static_cast<const char *>(data), len);
    // The base64 bound: for n 5 it reserves 4 * 5 / 3 + 4 = 10, which covers the 8 padded
    // characters and the encoder's terminator.
    reserve(w, 4 * n / 3 + 4);
    put_base64(w, data, n);
    terminate(w);
}

void jstr_ustr(jstr *w, const char *text, int64_t len) {
    if (!text) return write_null(w);
    size_t n = text_len(text, len);
    // The extra 3 bytes are the comma and both quotes; the closing quote is reserved again at the
    // end because put_escaped may have used up the room.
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
    // The extra 3 bytes are the comma and two quotes, since the bytes are copied unescaped and
    // keep their length n.
    reserve(w, n + 3);
    comma(w);
    put_char(w, '"');
    put(w, text, n);
    put_char(w, '"');
    terminate(w);
}

void jstr_raw(jstr *w, const char *text, int64_t len) {
    if (!text) return write_null(w);
    size_t n = text_len(text, len);
    // The extra byte is the comma; the NUL is covered by reserve's strict bound.
    reserve(w, n + 1);
    comma(w);
    put(w, text, n);
    terminate(w);
}

void jstr_int(jstr *w, int64_t value) {
    reserve(w, 32);
    comma(w);
    w->len += static_cast<uint64_t>(str_of_int_ex(w->buf + w->len, value));
    terminate(w);
}

void jstr_uint(jstr *w, uint64_t value) {
    reserve(w, 32);
    comma(w);
    w->len += static_cast<uint64_t>(str_of_uint_ex(w->buf + w->len, value));
    terminate(w);
}

void jstr_dbl(jstr *w, double value) {
    write_dbl(w, value, kGeneral);
}

void jstr_dbl_rnd(jstr *w, double value, int decimals) {
    // printf reads a negative precision as none given: six decimals.
    write_dbl(w, value, fixed_or_general(decimals < 0 ? 6 : decimals));
}

void jstr_base64(jstr *w, const void *data, int64_t len) {
    jstr_base64_ex(w, nullptr, 0, data, len);
}

void jstr_base64_ex(jstr *w, const char *prefix, int32_t prefix_len, const void *data,
                    int64_t len) {
    if (!data) return write_null(w);
    size_t n = text_len(static_cast<const char *>(data), len);
    size_t pn = prefix ? text_len(prefix, prefix_len) : 0;
    // The base64 bound is followed by 3 more bytes: the comma and both quotes.
    reserve(w, 4 * n / 3 + 7 + pn);
    comma(w);
    put_char(w, '"');
    if (pn) put(w, prefix, pn);
    put_base64(w, data, n);
    put_char(w, '"');
    terminate(w);
}

void jstr_opn_obj(jstr *w) {
    // The comma and the bracket.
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
    // Closers never take a comma, so one byte is enough.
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
    assert(key);
    size_t n = text_len(key, key_len);
    // The extra 4 bytes are the comma, both quotes and the colon.
    reserve(w, n + 4);
    comma(w);
    put_char(w, '"');
    put(w, key, n);
    put(w, "\":", 2);
    terminate(w);
}

void jstr_ukey(jstr *w, const char *key, int64_t key_len) {
    assert(key);
    size_t n = text_len(key, key_len);
    reserve(w, n + 4);
    comma(w);
    put_char(w, '"');
    put_escaped(w, key, n);
    // Escaping may have used up the first reservation, so the closing quote and colon need fresh
    // room.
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
    // Delegates to jstr_ukey_ustr, so the value goes through put_escaped, not the unescaped copy
    // that jstr_akey_astr makes.
    jstr_ukey_ustr(w, key, key_len, text, len);
}

void jstr_akey_raw(jstr *w, const char *key, int64_t key_len, const char *text, int64_t len) {
    // The length is counted here before the key is written. A null text passes this check, so the
    // key is written followed by null.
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
    // Length 0 lets jstr_raw count the literal with strlen.
    jstr_raw(w, value ? "true" : "false", 0);
}

const char *jstr_itoa(int64_t value) {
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
    return str_of_int_ex(buf, value);
}

int jstr_dtoa_buf(char *buf, double value) {
    // The limit passed is JSTR_NUM_SHORT_SIZE, not JSTR_NUM_SIZE, so a caller buffer of the short
    // size is enough for the 16-digit form.
    return static_cast<int>(str_json_dbl(buf, JSTR_NUM_SHORT_SIZE, value, kGeneral));
}

int jstr_dtoa_rnd_buf(char *buf, double value, int decimals) {
    // A negative count goes straight to kGeneral, the same form fixed_or_general gives for 24.
    // jstr_dbl_rnd instead maps a negative count to 6 decimals.
    int d = decimals < 0 ? kGeneral : fixed_or_general(decimals);
    return static_cast<int>(str_json_dbl(buf, JSTR_NUM_SIZE, value, d));
}
