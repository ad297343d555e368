// str_: the text layer every module calls, in three sections: the core (a growable text with a
// JSON writer on top, formatted texts, numbers as texts), the codec (byte encodings and random
// texts) and the list section (matching, lists held in one text, edits). What it returns belongs
// to the caller, except positions inside the caller's texts and the static texts named as such.
//
// Conventions of every function below, unless the function says otherwise:
// - A text is a NUL-terminated byte string. NULL is accepted where a function says so; it then
//   equals only NULL, sorts before every text, has length 0 and converts to 0.
// - A length below 0 means "up to the NUL".
// - A new text or new bytes are heap memory that the caller frees with free().
// - When memory runs out the process ends with a message on standard error, except where a
//   section or function says it gives NULL instead: the codec, and the edits of the list section.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- Text utilities: builder, JSON container writer, escaping, formatting, numbers ----
// (section: core)
// A text that would pass 2^31 - 2 bytes ends the process as running out of memory does, rather
// than give a half-made result.

// A growable text. `buf` always holds a NUL-terminated text of `len` bytes and at least `size`
// bytes of memory; an append works in place while the new length stays below `size`, else
// `size` doubles (or becomes the new length + 1 when doubling is not enough). Holder and buffer
// are on the heap; release them with str_free, or keep the text with str_to_text.
struct str_builder {
    char *buf;
    int32_t len;
    int32_t size;
};

// New builder holding "" with room for `capacity` characters (capacity + 1 bytes); a negative
// capacity counts as 0.
str_builder *str_init(int32_t capacity);
// New builder that adopts `text` (heap memory, not NULL) without copying; the builder frees it.
// `size` is the text's length + 1, so the first append reallocates.
str_builder *str_init_by_text(char *text);
// Frees the text and the holder; NULL is ignored.
void str_free(str_builder *b);
// Empties the text and keeps its memory; NULL is ignored.
void str_reset(str_builder *b);
// Frees the holder and hands its text to the caller, who frees it; NULL gives NULL.
char *str_to_text(str_builder *b);

// The appenders return the new length.
// Appends n bytes of text (n < 0: up to its NUL). With n = 0 the text is not read; otherwise it
// must not be NULL.
int32_t str_append_ex(str_builder *b, const char *text, int32_t n);
// Appends the whole text; NULL appends nothing.
int32_t str_append(str_builder *b, const char *text);
// Appends `sep` (not NULL) when the builder already holds text, then the text; a NULL text
// appends nothing, not even the separator.
int32_t str_append_list(str_builder *b, const char *sep, const char *text);
// Appends the decimal form: optional "-", digits without leading zeros.
int32_t str_append_int(str_builder *b, int64_t v);
// Appends "0" for NaN and infinities, the integer form when the value is a whole number within
// the signed 64-bit range, otherwise the "%.16g" text of str_of_dbl_ex.
int32_t str_append_dbl(str_builder *b, double v);
// Replaces the text by str_format of it; afterwards `size` is `len` + 1.
void str_format_str(str_builder *b, const char *const *keys, const char *const *values, int count);

// JSON containers: a builder whose text is always one complete array or object; its first
// character ("[" or "{") tells which. Each add writes one member: in an object under the given
// name, in an array the name is ignored. Members after the first are preceded by ",".
// These functions need a container builder (text of length 2 or more), except
// str_json_add_base64, which also writes a bare quoted value into an empty builder.

// New container builders of capacity 256 holding "{}" or "[]".
str_builder *str_json_object();
str_builder *str_json_array();
// Set the text back to "{}" or "[]"; NULL is ignored.
void str_json_reset_object(str_builder *b);
void str_json_reset_array(str_builder *b);
// Adds a member with the name between quotes, unescaped, and the value raw, or between quotes
// (unescaped) when `quote` is not 0. A NULL value writes nothing in the value's place.
void str_json_add(str_builder *b, const char *name, const char *value, int quote);
// The adders below escape the name as a JSON string.
void str_json_add_null(str_builder *b, const char *name);
void str_json_add_true(str_builder *b, const char *name);
void str_json_add_false(str_builder *b, const char *name);
// true for non-zero, false for 0.
void str_json_add_bool(str_builder *b, const char *name, int v);
void str_json_add_int(str_builder *b, const char *name, int64_t v);
void str_json_add_uint(str_builder *b, const char *name, uint64_t v);
// "%.8g"; "0" for NaN and infinities, since JSON has no words for them.
void str_json_add_flt(str_builder *b, const char *name, float v);
// The "%.16g" text of str_of_dbl_ex; "0" for NaN and infinities.
void str_json_add_dbl(str_builder *b, const char *name, double v);
// The text of str_round; "0" for NaN and infinities.
void str_json_add_dbl_round(str_builder *b, const char *name, double v, int32_t precision);
// The value as an escaped JSON string; NULL gives null.
void str_json_add_str(str_builder *b, const char *name, const char *text);
// The value as given, a finished JSON text; NULL gives null.
void str_json_add_obj(str_builder *b, const char *name, const char *json);
// The value as a quoted standard base64 text (padded with "="), encoded straight into the
// buffer; n < 0 takes `bytes` as a text up to its NUL; NULL bytes give null. On an empty builder
// only the quoted text is written.
void str_json_add_base64(str_builder *b, const char *name, const void *bytes, int32_t n);
// Appends n bytes of text (n < 0: up to its NUL) as a JSON string literal: '"' and '\' get a
// backslash; bytes 0x08, 0x09, 0x0A, 0x0C, 0x0D become \b \t \n \f \r; other bytes below 0x20
// (NUL included) become \u00XX with upper-case digits; every other byte is copied. A NULL text
// appends null without quotes. Returns the new length.
int32_t str_json_append_ex(str_builder *b, const char *text, int32_t n);
int32_t str_json_append(str_builder *b, const char *text);
// New text holding the JSON string literal of the text (as str_json_append_ex); NULL gives a
// new "null".
char *str_of_str_ex(const char *text, int32_t n);
char *str_of_str(const char *text);
// New JSON object text from pairs of a typed key and a value, ended by a NULL key. A key is a
// type letter, "_" and the member name: b_ int (true/false), i_ int32_t, u_ uint32_t,
// j_ int64_t, d_ double (as str_json_add_dbl), s_ text (escaped; NULL adds no member),
// o_ raw JSON text (NULL adds no member). Any other key is a programming error: the function
// prints which key to standard output and ends the process with status 1.
char *str_fjo(const char *key, ...) __attribute__((sentinel));

// printf into new memory of exactly the text's length + 1; a NULL format, or a conversion
// printf cannot do, gives NULL.
// Numbers are written as in the C locale, whatever the process locale is.
char *str_f(const char *format, ...) __attribute__((format(printf, 1, 2)));
// printf into one static 1024-byte buffer, cut to 1023 characters; valid until the next call.
// A NULL format gives NULL. Numbers are written as in the C locale.
char *str(const char *format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf into out (size bytes, at least 1) for a format of plain text and "%s" conversions
// only, with its result to the byte: the text cut to size - 1 characters and terminated. The
// characters written; -1 for any other format or a NULL text (ap is left untouched, out is not),
// which the caller hands to vsnprintf. For hot paths such as log lines, where printf's machinery
// costs more than the copy.
int32_t str_vformat_plain(char *out, size_t size, const char *format, va_list ap);
// str_vformat_plain with the texts as arguments.
int32_t str_format_plain(char *out, size_t size, const char *format, ...);
// New copy of the text in which, for each i in 0..count-1 in turn, every occurrence of keys[i]
// is replaced by values[i] (NULL deletes it). The search goes on after the inserted value, so
// a value holding its own key is not expanded again; later keys do see earlier values. NULL or
// empty keys are skipped. A NULL text gives NULL.
char *str_format(const char *text, const char *const *keys, const char *const *values, int count);

// The longest text of str_round (sign, 309 integer digits, point, decimals, terminator);
// decimals beyond STR_ROUND_MAX_DECIMALS are cut to it.
constexpr int32_t STR_ROUND_MAX_DECIMALS = 64;
constexpr int32_t STR_ROUND_SIZE = 1 + 309 + 1 + STR_ROUND_MAX_DECIMALS + 1;
// Writes into `out` (STR_ROUND_SIZE bytes): for precision >= 0 "%.*f" with that many decimals;
// for precision < 0 the value rounded (halves away from zero) to a multiple of 10^-precision,
// printed with "%g".
void str_round(char *out, double v, int32_t precision);

// The _ex forms write into the caller's buffer and return the text's length; 30 bytes hold any
// of their texts.
int32_t str_of_null_ex(char *out);
int32_t str_of_true_ex(char *out);
int32_t str_of_false_ex(char *out);
// "%jd" and "%ju".
int32_t str_of_int_ex(char *out, int64_t v);
int32_t str_of_uint_ex(char *out, uint64_t v);
// "%.8g" and "%.16g" ("nan" and "inf" as printf writes them). The double text is the number
// text of every writer of this library: where its 16 digits would read back as an infinity
// (DBL_MAX and the few doubles below it, and their negatives) it has 17, which read back as the
// value itself; all other values keep their "%.16g" bytes.
int32_t str_of_flt_ex(char *out, float v);
int32_t str_of_dbl_ex(char *out, double v);
// New texts: "null", "true", "false"; the numbers in the forms of the _ex functions.
char *str_of_null();
char *str_of_true();
char *str_of_false();
char *str_of_int(int64_t v);
char *str_of_uint(uint64_t v);
char *str_of_flt(float v);
char *str_of_dbl(double v);

// Text to number as strtoll / strtoull (base 10), strtof / strtod in the C locale: leading
// blanks and a sign accepted, reading stops at the first other character; NULL or "" give 0.
int64_t str_to_int(const char *text);
uint64_t str_to_uint(const char *text);
float str_to_flt(const char *text);
double str_to_dbl(const char *text);
// 0 for NULL, "" and texts beginning with "f"; 1 for texts beginning with "t"; otherwise 1 when
// the text starts with a non-zero integer.
int str_to_bool(const char *text);
// The tests below answer 0 for NULL and "".
// Decimal digits only, no sign.
int str_is_int(const char *text);
// strtof (C locale) reads the whole text.
int str_is_float(const char *text);
// Optional "-", then decimal digits with at most one "." that may not come first after the
// sign: "-" and "5." pass, ".5" and "-.5" do not.
int str_is_num(const char *text);
// Hexadecimal digits of either case; str_is_hex_uc: "0"-"9" and "A"-"F" only.
int str_is_hex(const char *text);
int str_is_hex_uc(const char *text);
// Twelve upper-case hexadecimal digits: a MAC address without separators.
int str_is_mac(const char *text);

// A byte count told in a unit: the count is shifted right by 10 bits while it exceeds 1023.
// str_to_bytes_num gives what remains (truncated), str_to_bytes_unit the unit's name from
// STR_SIZES ("B" to "EB", so every 64-bit count has one).
extern const char *const STR_SIZES[7];
uint16_t str_to_bytes_num(uint64_t bytes);
const char *str_to_bytes_unit(uint64_t bytes);

// New copy; NULL gives NULL.
char *str_dup(const char *text);
// New text of exactly n bytes (NULs inside copied too) and a terminator; n < 0 copies up to the
// NUL; a NULL text or n = 0 gives a new "".
char *str_ndup(const char *text, int32_t n);
// strlen; NULL gives 0.
int32_t str_len(const char *text);
// The text, or a shared static "" (never to be freed) for NULL.
const char *str_val(const char *text);
// Grows the heap text *dst with realloc and appends `text` (not NULL); *dst may be NULL.
void str_cat(char **dst, const char *text);
// The same with the decimal form of v.
void str_cat_int(char **dst, int64_t v);

// ---- end of core ----

// ---- Byte encodings and random texts: base64, URL, hex, UTF-8, UTF-16BE, \u, random ----
// (section: codec)
// The functions here that return new memory give NULL when memory runs out. Byte inputs are
// taken as const void * so that texts and byte buffers both pass without casts.

// Base64, standard alphabet with "=" padding. The decode table maps each alphabet character to
// its value 0-63, "=" to 0 and every other byte to 128, which decoding skips.
extern const char str_base64_encode_table[65];
extern const uint8_t str_base64_decode_table[256];

// Room for the encoded text of n bytes and its terminator: 4 * n / 3 + 5. n at most
// STR_BASE64_ENCODE_MAX, so that the size fits in 32 bits.
constexpr int32_t STR_BASE64_ENCODE_MAX = 1610612732;
int32_t str_base64_encode_size(int32_t n);
// Writes the base64 text of n bytes (n < 0: bytes is a text) and a terminator into out, which
// holds str_base64_encode_size(n) bytes; returns the characters written without the terminator.
int32_t str_base64_encode_buf(char *out, const void *bytes, int32_t n);
// The same into a new text; NULL bytes, or more than STR_BASE64_ENCODE_MAX of them, give NULL.
char *str_base64_encode(const void *bytes, int32_t n);
// Decodes the first n characters of text (n < 0: up to the NUL) into out and returns the count
// of bytes written. Bytes outside the alphabet (line breaks, blanks) are skipped; every four
// kept characters give three bytes; the first group that holds "=" ends decoding and keeps two
// bytes for one "=" and one byte for two; a trailing incomplete group is dropped. More "=" in
// that group is bad padding: the result is 0. out must hold 3 bytes per 4 kept characters.
int32_t str_base64_decode_buf(void *out, const char *text, int32_t n);
// New bytes (no terminator) decoded as above, their count in *len. NULL, with *len untouched,
// for a NULL text, for a text whose count of alphabet characters and "=" is 0 or not a multiple
// of 4, and when decoding gives 0 bytes.
uint8_t *str_base64_decode(const char *text, int32_t n, int32_t *len);
// Whether the first n characters of text (n < 0: up to the NUL) are base64 that the decoder
// takes whole: alphabet characters in groups of four, the last group alone padded with one or two
// "=", at least one group. Blanks, tabs and line breaks may stand anywhere; any other byte, a
// missing or extra "=", or data after the padded group makes it false, where the decoder would
// skip or drop it. A NULL text is false.
bool str_base64_valid(const char *text, int32_t n);

// URL percent-encoding. str_rfc3986 keeps (maps to itself) ASCII letters, digits and "-", ".",
// "_", "~"; str_html5 keeps letters, digits and "*", "-", ".", "_" and maps the space to "+".
// Every other entry is 0: encode that byte. Both are filled by str_url_encoder_rfc_tables_init.
extern uint8_t str_rfc3986[256];
extern uint8_t str_html5[256];
void str_url_encoder_rfc_tables_init();
// Copies the bytes of text that lie within its first n bytes (n < 0: up to the NUL; a NUL ends
// the text anyway) into out, turning every "%" followed by two hexadecimal digits of either case
// into that byte. A "%" without two hexadecimal digits within those n bytes is copied as it is;
// "+" is kept. out is terminated and may be text itself; a NULL text writes nothing.
void str_urldecode(char *out, const char *text, int32_t n);
// Writes each byte that str_rfc3986 keeps as it is and every other byte as "%" and two
// lower-case hexadecimal digits, then a terminator; out holds 3 * n + 1 bytes. Fills the tables
// when they are not filled yet.
void str_urlencode(char *out, const void *bytes, int32_t n);
// The same into a new text; NULL gives NULL.
char *str_urlencode_a(const void *bytes, int32_t n);

// Hexadecimal text of bytes and back.
// Two upper-case digits per byte and a terminator into out (2 * n + 1 bytes); n < 0 writes
// nothing at all.
void str_hex(char *out, const void *bytes, int32_t n);
// The same into a new text (n < 0: bytes is a text); NULL gives NULL.
char *str_hexa(const void *bytes, int32_t n);
// Prints "\n<hex>\n" to standard output (n < 0: bytes is a text); NULL prints nothing.
void str_printhex(const void *bytes, int32_t n);
// Decodes min(cap, n / 2) bytes into out, each from two characters (high half first); digits of
// either case have their value and any other character counts as 0. n <= 0: the length of hex.
// Clears the bytes it decodes, and only those, first; returns their count.
int32_t str_hextobin_ex(void *out, int32_t cap, const char *hex, int32_t n);
// New bytes decoded from the whole hexadecimal text (length / 2 bytes), their count in *len;
// NULL gives NULL with *len untouched.
uint8_t *str_hextobin(const char *hex, int32_t *len);

// UTF-8 and UTF-16.
// NULL when the whole text is valid UTF-8 (shortest forms only, no surrogates, nothing above
// U+10FFFF, and U+FFFE and U+FFFF refused), else the position of the first byte of the first bad
// sequence; a sequence cut short by the NUL is bad. A NULL text counts as valid.
const char *str_utf8_check(const char *text);
// New UTF-16 in big-endian byte order, no terminator, its size in bytes in *len; NULL gives
// NULL. Characters above U+FFFF, stray continuation bytes, sequences cut short by the NUL and
// lead bytes not followed by the continuation bytes they announce give nothing; the byte after
// such a lead byte is read as the next character.
uint8_t *str_utf8tou16(const char *text, int32_t *len);
// Writes the UTF-8 form of code (1 byte below 0x80, 2 below 0x800, otherwise 3) without a
// terminator; returns the count.
int32_t str_u16tou8(char *out, uint16_t code);
// Copies the first n bytes of text (n < 0: up to the NUL; a NUL ends it anyway) into out and
// decodes every "\u" or "\U" followed by four hexadecimal digits within those bytes into the
// UTF-8 form of that 16-bit code; everything else is copied byte for byte, and a doubled
// backslash is copied as it is and protects what follows it. out (n + 1 bytes) is terminated.
void str_u16_decode(char *out, const char *text, int32_t n);
// The same into new memory of n + 1 bytes (n < 0: up to the NUL); NULL gives NULL.
char *str_u16_decode_a(const char *text, int32_t n);

// Random texts. These serve as secrets, so their characters come from the kernel's CSPRNG
// (getrandom) by rejection sampling: every character of the alphabet is equally likely.
// Each returns a new text of n characters, or NULL for n <= 0 or when the kernel gives no
// random bytes.
// Lower-case hexadecimal digits.
char *str_random(int32_t n);
// "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ": digits and upper-case letters without I and O.
char *str_random_ex(int32_t n);
// "23456789ABCDEFHKLMNPQRSTUVWXYZabcdefhikmnpqrstuvwxyz": no 0, 1, G, I, J, O, g, j, l, o.
char *str_random_password(int32_t n);
// Seeds the C library's generator (srandom, used through rand by WebSocket keys and masks and
// other non-secret draws) once per process from getrandom; later calls do nothing. Call it at
// process start; the random-text functions above call it too on their first use.
void str_random_seed();

// ---- end of codec ----

// ---- Text matching, lists and edits: comparisons, match, scan, lists, replace, trim ----
// (section: list)

// Comparisons and searches.
int str_cmp(const char *a, const char *b);    // strcmp order; (NULL, text) -1, (text, NULL) 1
int str_diff(const char *a, const char *b);   // the same operation as str_cmp
int str_equal(const char *a, const char *b);  // 1 when both are NULL or both hold the same bytes
// The text itself when it begins with the prefix ("" always does); NULL when either is NULL.
const char *str_start(const char *text, const char *prefix);
// Where the suffix begins inside the text when the text ends with it ("" gives the terminator).
const char *str_end(const char *text, const char *suffix);
// The last occurrence of the pattern ("" gives the terminator); NULL when none or either is NULL.
const char *str_rstr(const char *text, const char *pattern);
// strstr; NULL when either is NULL.
const char *str_str(const char *text, const char *pattern);
inline char *str_start(char *text, const char *prefix) {
    return const_cast<char *>(str_start(static_cast<const char *>(text), prefix));
}
inline char *str_end(char *text, const char *suffix) {
    return const_cast<char *>(str_end(static_cast<const char *>(text), suffix));
}
inline char *str_rstr(char *text, const char *pattern) {
    return const_cast<char *>(str_rstr(static_cast<const char *>(text), pattern));
}
inline char *str_str(char *text, const char *pattern) {
    return const_cast<char *>(str_str(static_cast<const char *>(text), pattern));
}
// When the text begins with the prefix, removes it in place and returns 1; otherwise 0 (also
// for NULL).
int str_prefix(char *text, const char *prefix);
// 1 when the path begins with the parent and goes on with "/" or ends there ("/a" holds "/a/b"
// and "/a", not "/ab"); 0 for NULL.
int str_is_subpath(const char *parent, const char *path);

// Wildcard match of the whole text: "*" stands for any run of characters, the empty run
// included, "?" for exactly one character, any other character for itself. A star facing a
// literal "*" of the text takes exactly that character, and a star that is not the last pattern
// character never matches at the end of the text ("a**" does not match "a"). Runs in
// O(len(text) * len(pattern)) time and O(len(pattern)) memory. 0 for NULL.
int str_match(const char *text, const char *pattern);

// Pulls fields out of a text by a template in which '%name%' captures a field: the text
// "Content-Length: 42" with "Content-Length:%len%" gives the name "%len%", the value "42" and
// 1. "*" and "?" are wildcards of the template. Both arrays (count entries each; either may be
// NULL) are cleared first; names[k] and values[k] receive new texts for the first count fields,
// which the caller releases (str_free_arr). Returns the number of fields captured; without any,
// 0 when text and template are equal and -1 otherwise (also for a NULL text or template). It
// does not tell whether the whole template matched: a caller that needs that checks it itself.
int str_scan(const char *text, const char *tpl, char **names, char **values, int count);
// A new copy of the first field str_scan captures, or NULL when it captures none.
char *str_scan_value(const char *text, const char *tpl);
// That field read as a decimal integer (strtoll rules); 0 when there is none.
int64_t str_scan_value_int(const char *text, const char *tpl);

// Parallel arrays of keys and values: the value of the first key equal to key, or 0 when there
// is none or key is NULL.
int str_value_of_key(const char *key, const char *const *keys, const int *values, int count);
// Stores value at the first key equal to key and returns 1; 0 when there is none or key is NULL.
int str_set_value_of_key(const char *key, int value, const char *const *keys, int *values,
                         int count);
// Frees the count heap texts of the array and sets them to NULL; the array stays. Returns 0.
int str_free_arr(char **arr, int count);

// Lists: one text whose elements are separated by a separator text. Elements are cut at each
// occurrence of the separator from left to right; the empty list holds one empty element. An
// empty separator counts as a missing one.

// The texts up to the closing NULL joined with the separator (NULL joins without one); a new
// text, or NULL when first is NULL.
char *str_list(const char *sep, const char *first, ...) __attribute__((sentinel));
// Occurrences of the separator + 1; 0 for a NULL list, 1 for a NULL separator.
int str_list_count(const char *list, const char *sep);
// A new copy of element index (from 0), or NULL when there is none or list or sep is NULL.
char *str_list_item(const char *list, const char *sep, int index);
// 1 when an element equals the item exactly; 0 for any NULL argument.
int str_inlist(const char *list, const char *item, const char *sep);
// The index of the first element equal to the item; -1 when none is or an argument is NULL or
// empty. Each separator is looked for from the second character of an element on, so an empty
// element is joined to the one after it ("a,,b" holds "a" and ",b").
int str_list_index(const char *list, const char *item, const char *sep);
// The decimal number after the last separator (of the whole list without one); 0 for NULL.
int64_t str_list_last_int(const char *list, const char *sep);
// As str_list_last_int, and cuts the list in place at its last separator (a list without one
// stays as it is).
int64_t str_list_pop_last_int(char *list, const char *sep);
// The last element as a new text, cutting the list in place at its last separator; a list
// without one is returned whole and emptied. NULL for a NULL or empty list.
char *str_list_pop_last(char *list, const char *sep);
// The first element as a new text; the rest after the first separator moves to the start of the
// list. A list without separator as str_list_pop_last. NULL for a NULL or empty list.
char *str_list_pop_first(char *list, const char *sep);

// Edits. Those returning a new text give NULL for a NULL text and when memory runs out.

// Every non-overlapping occurrence of pattern, from left to right, replaced by repl (NULL
// deletes them); a NULL or empty pattern gives a plain copy.
char *str_replace(const char *text, const char *pattern, const char *repl);
// Decodes \" \\ \b \f \n \r \t; a backslash before any other character is kept.
char *str_unescape(const char *text);
// Removes leading and trailing white space (space, \t \n \v \f \r) in place; NULL is ignored.
void str_trim(char *text);
// Removes leading and trailing runs of c in place; NULL text or c = 0 is ignored.
void str_trim_ex(char *text, char c);
// A copy that fits in size bytes: whole when shorter than size, else size - 1 characters
// ending in "..." (only dots for a size below 4). NULL for a size below 1.
char *str_short(const char *text, int size);
// The text with its trailing decimal number increased by one ("file9" -> "file10",
// "file007" -> "file8", the number taken as unsigned 32-bit); "1" is appended to a text
// without trailing digits and to one of digits only ("123" -> "1231").
char *str_next(const char *text);
// ASCII letters changed in place whatever the process locale; other bytes stay. NULL is ignored.
void str_to_lower(char *text);
void str_to_upper(char *text);
// For colour 0 to 15 the text wrapped in a terminal colour sequence (8 to 15 bold); for any
// other colour a plain copy.
char *str_colorize(const char *text, int colour);

// Quick lookups in a JSON text without parsing it: the first occurrence of "\"name\"" anywhere
// in the text, key or not. Names must be 1 to 256 characters long.
// The decimal number after the name (strtoll rules); 0 when not found or empty.
int64_t str_fast_json_int(const char *json, const char *name);
// A new copy of the next string after the name, escapes kept as written; NULL when not found.
char *str_fast_json_str(const char *json, const char *name);

// ---- end of list ----
