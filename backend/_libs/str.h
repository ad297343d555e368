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

// ---- end of list ----
