// str_: the text layer every module calls. Texts are NUL-terminated byte strings; a null text is
// accepted where a function says so, and a negative length means "up to the NUL".
// Functions that make a new text return memory the caller frees with free(); those that return
// a static buffer say so.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Text utilities: builder, JSON container writer, escaping, formatting, numbers ----
// (section: core)

// ---- end of core ----

// ---- Byte encodings and random texts: base64, URL, hex, UTF-8, UTF-16BE, \u, random ----
// (section: codec)
// Lengths: a length n below 0 means "up to the NUL" unless a function says otherwise. Byte inputs
// are taken as const void * so that texts and byte buffers both pass without casts.

// Base64, standard alphabet with "=" padding. The decode table maps each alphabet character to
// its value 0-63, "=" to 0 and every other byte to 128, which decoding skips.
extern const char str_base64_encode_table[65];
extern const uint8_t str_base64_decode_table[256];

// Room for the encoded text of n bytes and its terminator: 4 * n / 3 + 5. n at most
// 1610612732, so that the size fits in 32 bits.
int32_t str_base64_encode_size(int32_t n);
// Writes the base64 text of n bytes (n < 0: bytes is a text) and a terminator into out, which
// holds str_base64_encode_size(n) bytes; returns the characters written without the terminator.
int32_t str_base64_encode_buf(char *out, const void *bytes, int32_t n);
// The same into a new text; NULL bytes give NULL.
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
// NULL. Characters above U+FFFF, stray continuation bytes and sequences cut short by the NUL
// give nothing; continuation bytes are not checked otherwise.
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

// Comparisons and searches. NULL sorts before every text and equals only NULL.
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
