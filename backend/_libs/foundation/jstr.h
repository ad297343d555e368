// jstr_: streaming JSON text writer. The caller writes brackets, keys and values in document
// order; the writer puts the separating commas in, escapes strings, formats numbers and encodes
// base64. It owns only the text block of each writer; balancing brackets, and pairing keys with
// values, stay with the caller. It also turns single numbers into text for callers that need no
// writer.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>

// A writer. An all-zero record is a valid empty writer: the first write allocates the block.
struct jstr {
    // Read-only for callers; valid until the next operation on the writer or jstr_free.
    char *buf;     // the text, NUL-terminated at buf[len] whenever buf is not null
    uint64_t len;  // bytes written, without the NUL
    uint64_t cap;  // size of the block behind buf; len < cap whenever buf is not null
};

// Longest count of decimals that the rounded number rule writes in fixed form; from 24 on it
// switches to 16 significant digits.
constexpr int JSTR_FIXED_DECIMALS_MAX = 23;

// Room for any number text, NUL included: the longest is a huge negative double in fixed form
// with the most decimals (sign, 309 integer digits, point, 23 decimals).
constexpr size_t JSTR_NUM_SIZE = 1 + (DBL_MAX_10_EXP + 1) + 1 + JSTR_FIXED_DECIMALS_MAX + 1;

// Room for the texts of jstr_itoa_buf and jstr_dtoa_buf, NUL included (an integer has at most 20
// characters, a double in the 16-digit form at most 23, in the 17-digit form at most 24).
constexpr size_t JSTR_NUM_SHORT_SIZE = 32;

// Length arguments: a length above 0 is the number of bytes to use (NUL bytes included); 0 or
// less means the text runs to its NUL. Allocation failure ends the process: the writer has no
// way to report it and a half-written message must not go out.

// ---- Lifetime ----

// Makes an empty writer with room for size bytes plus the NUL. For a fresh or freed record only:
// a block the record held before is not freed.
void jstr_init(jstr *w, uint64_t size);
// Empties the text and keeps the block, so the next message reuses it. On an all-zero record it
// allocates a one-byte block first.
void jstr_reset(jstr *w);
// Frees the block and zeroes the record, which can be used again as an empty writer. Returns 0.
int jstr_free(jstr *w);

// ---- Raw appends: no comma, no quoting ----

// Appends the bytes as they are; a null text appends nothing.
void jstr_cat(jstr *w, const char *text, int64_t len);
// Appends the value in decimal.
void jstr_cat_int(jstr *w, int64_t value);
// Appends the base64 encoding of the bytes (RFC 4648, "=" padding), without quotes. Null data
// appends nothing.
void jstr_cat_base64(jstr *w, const void *data, int64_t len);

// ---- Values: each starts with "," unless the text is empty or ends in NUL, "[", "{" or ":" ----

// A JSON string with escaping: '"' and '\' get a backslash, 0x08 0x09 0x0A 0x0C 0x0D become \b \t
// \n \f \r, other bytes below 0x20 "\u00XX" (upper-case hex); every other byte, UTF-8 included,
// is copied unchanged and unchecked. A null text writes null.
void jstr_ustr(jstr *w, const char *text, int64_t len);
// A JSON string whose bytes are copied between the quotes unescaped, for texts known to need no
// escaping. A null text writes null.
void jstr_astr(jstr *w, const char *text, int64_t len);
// A ready JSON text copied unchanged. A null text writes null; an empty text writes only the
// comma, so pass a non-empty text.
void jstr_raw(jstr *w, const char *text, int64_t len);
void jstr_int(jstr *w, int64_t value);
void jstr_uint(jstr *w, uint64_t value);
// Doubles: NaN and the infinities as 0; a value without fractional part in [-2^63, 2^63) as that
// integer (-0.0 as 0); any other value as printf "%.16g" would write it in the "C" locale, except
// that a value whose 16 digits would read back as an infinity gets 17 (see str_of_dbl_ex).
void jstr_dbl(jstr *w, double value);
// As jstr_dbl, except that a value with a fractional part is written as printf "%.*f" with the
// given decimals when they are below 24 (a negative count gives printf's default of 6), and as
// jstr_dbl's 16 digits from 24 on. Number texts never depend on the process locale.
void jstr_dbl_rnd(jstr *w, double value, int decimals);
// A JSON string holding the base64 encoding of the bytes; null data writes null.
void jstr_base64(jstr *w, const void *data, int64_t len);
// A JSON string of the prefix, copied unchanged, followed by the base64 encoding of the data (for
// texts such as data URLs). A null prefix writes none; null data writes null.
void jstr_base64_ex(jstr *w, const char *prefix, int32_t prefix_len, const void *data, int64_t len);
void jstr_opn_obj(jstr *w);
void jstr_opn_arr(jstr *w);

// ---- Closers: no comma ----
void jstr_cls_obj(jstr *w);
void jstr_cls_arr(jstr *w);

// ---- Keys: the comma, the key in quotes, ":" ----

// The key copied unescaped.
void jstr_akey(jstr *w, const char *key, int64_t key_len);
// The key escaped as jstr_ustr escapes.
void jstr_ukey(jstr *w, const char *key, int64_t key_len);

// ---- Key and value: "akey" members write the key as jstr_akey, "ukey" ones as jstr_ukey ----

void jstr_akey_ustr(jstr *w, const char *key, int64_t key_len, const char *text, int64_t len);
void jstr_ukey_ustr(jstr *w, const char *key, int64_t key_len, const char *text, int64_t len);
void jstr_akey_astr(jstr *w, const char *key, int64_t key_len, const char *text, int64_t len);
// Same as jstr_ukey_ustr: the value is escaped too.
void jstr_ukey_astr(jstr *w, const char *key, int64_t key_len, const char *text, int64_t len);
// A non-null text of length 0 (given or counted) writes nothing at all, not even the key.
void jstr_akey_raw(jstr *w, const char *key, int64_t key_len, const char *text, int64_t len);
// The key is always written, so pass a non-empty or a null text.
void jstr_ukey_raw(jstr *w, const char *key, int64_t key_len, const char *text, int64_t len);
void jstr_akey_base64(jstr *w, const char *key, int64_t key_len, const void *data, int64_t len);
void jstr_ukey_base64(jstr *w, const char *key, int64_t key_len, const void *data, int64_t len);
void jstr_akey_int(jstr *w, const char *key, int64_t key_len, int64_t value);
void jstr_ukey_int(jstr *w, const char *key, int64_t key_len, int64_t value);
void jstr_akey_uint(jstr *w, const char *key, int64_t key_len, uint64_t value);
void jstr_ukey_uint(jstr *w, const char *key, int64_t key_len, uint64_t value);
void jstr_akey_dbl(jstr *w, const char *key, int64_t key_len, double value);
void jstr_ukey_dbl(jstr *w, const char *key, int64_t key_len, double value);
// true when value is not 0, else false.
void jstr_akey_bool(jstr *w, const char *key, int64_t key_len, uint8_t value);

// ---- Number texts outside a writer ----

// These three return one process-wide buffer of JSTR_NUM_SIZE bytes, shared by all three and
// valid until the next call of any of them. Not reentrant.
const char *jstr_itoa(int64_t value);
const char *jstr_dtoa(double value);  // the jstr_dbl rule
// The jstr_dbl_rnd rule, except that a negative count of decimals is taken as 24.
const char *jstr_dtoa_rnd(double value, int decimals);

// The same texts written into the caller's buffer with a NUL; each returns the number of
// characters written, without the NUL. jstr_itoa_buf and jstr_dtoa_buf need JSTR_NUM_SHORT_SIZE
// bytes, jstr_dtoa_rnd_buf needs JSTR_NUM_SIZE (a huge value in fixed form is over 300
// characters long). jstr_dtoa_rnd_buf takes a negative count of decimals as 24.
int jstr_itoa_buf(char *buf, int64_t value);
int jstr_dtoa_buf(char *buf, double value);
int jstr_dtoa_rnd_buf(char *buf, double value, int decimals);
