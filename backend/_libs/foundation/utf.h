// utf_: Unicode texts in three forms: UTF-8 (bytes), UTF-16 and UTF-32 (both held in 32-bit
// elements, ending with a 0 element). Lengths, copies, conversions, comparisons, search and
// simple one-to-one case mapping by fixed tables (Unicode 13.0.0 with a few deviations of our
// own). UTF-32 is the working form: every case-insensitive operation passes through it.
// Owns nothing: every new text is the caller's to free() and the tables are constant, so every
// function may run on any thread.
//
// Decoding is lenient and never reports an error:
// - UTF-8 is stepped by lead byte (below 0x80: 1 byte, 110xxxxx: 2, 1110xxxx: 3, any other: 4),
//   but a byte that is no continuation byte (10xxxxxx) is never taken into a sequence: it ends
//   the sequence before it, which then decodes to nothing, and begins the next character. A
//   sequence whose value is overlong, above U+10FFFF, led by F5 to FF or led by a continuation
//   byte decodes to nothing; surrogate values decode as they are.
//   A sequence cut short by the NUL ends the text: it is neither counted nor decoded, and no
//   function reads past the NUL.
// - UTF-16 ends at the first element whose low 16 bits are 0. A high surrogate followed by a
//   low one is one character; a surrogate outside such a pair is one character of its own
//   value.
// Texts passed to functions that do not say they accept NULL must not be NULL.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Lengths and stepping ----

// Bytes before the NUL.
size_t utf8_strlen(const char *s);
// Elements before the terminator.
size_t utf16_strlen(const uint32_t *s);
// Code points before the terminator.
size_t utf32_strlen(const uint32_t *s);

// Characters by lead byte, counting also the sequences that decoding drops.
size_t utf8_charlen(const char *s);
// Characters; a surrogate pair counts once.
size_t utf16_charlen(const uint32_t *s);

// The first byte of character n (counted from 0, as utf8_charlen counts), or the NUL when the
// text has no more than n characters.
const char *utf8_forwardchars(const char *s, size_t n);
// The same in elements.
const uint32_t *utf16_forwardchars(const uint32_t *s, size_t n);

// Bytes the UTF-8 form of a UTF-32 text needs: 1 below 0x80, 2 below 0x800, 3 below 0x10000,
// 4 for every greater value (also those above U+10FFFF, which encoding drops).
size_t utf8_strlen_utf32_as_utf8(const uint32_t *s);
// Elements the UTF-16 form needs: 2 for 0x10000 to 0x10FFFF, 1 for every other value.
size_t utf16_strlen_utf32_as_utf16(const uint32_t *s);

// ---- Validation: strict where decoding is lenient ----

// The well-formed UTF-8 character that the n bytes at s begin with, as RFC 3629 defines it
// (shortest forms only, no surrogates, nothing above U+10FFFF): its length, 1 to 4. 0 when they
// begin with none (also for n 0); -1 when the n bytes are all the start of one, cut short. A NUL
// byte is the character U+0000 like any other.
int utf8_valid_char(const char *s, size_t n);
// Whether the first n bytes are whole well-formed characters (utf8_valid_char). s may be NULL
// when n is 0.
bool utf8_valid(const char *s, size_t n);

// ---- Copies: the destination must have room; nothing is checked ----

// Copy the source with its terminator; return the destination.
uint32_t *utf32_strcpy(uint32_t *dst, const uint32_t *src);
uint32_t *utf16_strcpy(uint32_t *dst, const uint32_t *src);
// Copy the source with its terminator over the destination's terminator; return the destination's
// old end (the start of the appended part), not its start.
uint32_t *utf32_strcat(uint32_t *dst, const uint32_t *src);
uint32_t *utf16_strcat(uint32_t *dst, const uint32_t *src);

// ---- Conversions: each returns a new zero-filled text the caller frees, or NULL when the
// allocation fails. An empty text converts to an empty text. ----

uint32_t *utf8_to_utf32(const char *s);
// Values from 0x110000 on are dropped; surrogate values are encoded as they are.
char *utf8_from_utf32(const uint32_t *s);
uint32_t *utf16_to_utf32(const uint32_t *s);
// Values from 0x110000 on are dropped; surrogate values are copied as they are.
uint32_t *utf16_from_utf32(const uint32_t *s);
// Through a UTF-32 copy that is freed before returning.
uint32_t *utf8_to_utf16(const char *s);
char *utf16_to_utf8(const uint32_t *s);

// ---- Case mapping: one code point for one, so a text keeps its number of code points ----

// Map every code point in place through the lower-case (upper-case) table and return s.
// Accepts NULL; NULL and the empty text are returned untouched. Allocates nothing.
uint32_t *utf32_strtolwr(uint32_t *s);
uint32_t *utf32_strtoupr(uint32_t *s);
// A new mapped copy in the same form, which the caller frees. NULL when the text decodes to no
// character at all (the empty text among them) or an allocation fails.
char *utf8_to_lower(const char *s);
char *utf8_to_upper(const char *s);
uint32_t *utf16_to_lower(const uint32_t *s);
uint32_t *utf16_to_upper(const uint32_t *s);

// ---- Comparisons ----
// Result rule: -1 when either text is NULL or empty (also when both are empty). Otherwise the
// units are compared from position 0 until position n (a negative n sets no limit): the first
// differing pair gives the first text's unit minus the second's (UTF-8 bytes as 0 to 255, the
// 32-bit units in signed 32-bit arithmetic); both texts ending together, or reaching n, gives 0.
// A text that ends first thus gives 0 minus the other's unit, or that unit minus 0.

// n counts bytes, elements, code points respectively. Accept NULL.
int utf8_strncmp(const char *a, const char *b, int n);
int utf16_strncmp(const uint32_t *a, const uint32_t *b, int n);
int utf32_strncmp(const uint32_t *a, const uint32_t *b, int n);
int utf8_strcmp(const char *a, const char *b);
int utf16_strcmp(const uint32_t *a, const uint32_t *b);
int utf32_strcmp(const uint32_t *a, const uint32_t *b);

// The same rule over the lower-cased code points; n counts characters in every form. A text
// that decodes to no character counts as empty; a failed allocation gives -1. Only the UTF-32
// forms accept NULL.
int utf32_strncicmp(const uint32_t *a, const uint32_t *b, int n);
int utf8_strncicmp(const char *a, const char *b, int n);
int utf16_strncicmp(const uint32_t *a, const uint32_t *b, int n);
int utf32_strcicmp(const uint32_t *a, const uint32_t *b);
int utf8_strcicmp(const char *a, const char *b);
int utf16_strcicmp(const uint32_t *a, const uint32_t *b);

// ---- White space ----

// Whether the code point has Unicode's White_Space property: U+0009 to U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool utf32_isspace(uint32_t c);
// The first byte after the characters at the start of the text that are white space
// (utf32_isspace) or byte order marks (U+FEFF): the text itself when it begins with neither. A
// sequence that decodes to nothing ends the run.
const char *utf8_skip_space(const char *s);

// ---- Search ----

// The first place in the haystack where the needle occurs without regard to case, as a pointer
// into the haystack that was passed. NULL when it does not occur, when either text is empty (or
// decodes to no character) or an allocation fails; utf32_strcistr also accepts NULL and never
// fails. Time grows with the haystack plus the needle, never with their product.
const uint32_t *utf32_strcistr(const uint32_t *haystack, const uint32_t *needle);
const char *utf8_strcistr(const char *haystack, const char *needle);
const uint32_t *utf16_strcistr(const uint32_t *haystack, const uint32_t *needle);
