// Internal helpers of the text layer. Who may include this header: the str_ module's own files
// (str*.cpp) and the JSON modules of this library that must write and read text exactly as str_
// does: jstr_ (jstr.cpp: escapes, base64, number text) and json_ (json_get.cpp: numbers in the
// C locale; json_write.cpp: the escape table). No module outside these includes it. The layers
// above see this folder's headers, so only this rule keeps them out: these names may change
// with the text layer at any time.
#pragma once

#include <locale.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "str.h"

// Makes room for `add` more bytes plus the terminator by the builder's growth rule and returns
// where they go; `len` is left to the caller.
char *str_reserve(str_builder *b, size_t add);
// Appends n bytes and the terminator; returns the new length.
int32_t str_put(str_builder *b, const char *p, size_t n);
// New copy of n bytes of p (which may be NULL when n is 0) and a terminator. str_copy ends the
// process when memory runs out, as the core does; str_copy_or_null gives NULL instead, for the
// functions whose contract promises that.
char *str_copy(const char *p, size_t n);
char *str_copy_or_null(const char *p, size_t n);
// str_f, except that it gives NULL when memory runs out.
char *str_f_or_null(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The C locale, for number text that must not follow the process locale. Never freed.
locale_t str_c_locale();

// Writes the base64 text of n bytes (standard alphabet, "=" padding) and a terminator into out,
// which holds (n + 2) / 3 * 4 + 1 bytes; returns the length without the terminator. The
// 64-bit length serves writers whose texts may pass the 32-bit limit of the builder.
size_t str_base64_put(char *out, const void *bytes, size_t n);

// Number text of JSON writers, with a terminator, into out (cap bytes, enough for the text):
// "0" for NaN and infinities, since JSON has no words for them; the integer form for a whole
// number in [-2^63, 2^63) (-0.0 as "0"); otherwise the "%.16g" text of str_of_dbl_ex when
// decimals < 0, else "%.*f" with that many decimals. The text never depends on the process locale.
// Returns its length.
size_t str_json_dbl(char *out, size_t cap, double v, int decimals);

// Escapes n bytes of text (NUL bytes included) as the inside of a JSON string: '"' and '\' get
// a backslash, 0x08 0x09 0x0A 0x0C 0x0D become \b \t \n \f \r, every other byte below 0x20
// becomes \u00XX with upper-case digits, all else is copied. For each byte that needs an escape
// it calls piece(run, run_len, esc, esc_len) with the plain bytes before it (run_len may be 0)
// and its escape; at the end once more with the remaining run and esc_len 0. The pointers are
// never NULL. The writers grow by different rules, so where the bytes go is left to piece.
template <typename Piece>
void str_json_escape(const char *text, size_t n, Piece &&piece) {
    // For each byte: 0 copies it, 'u' gives \u00XX, any other character c a backslash and c.
    static constexpr std::array<char, 256> kEscapes = [] {
        std::array<char, 256> t{};
        for (int c = 0; c < 0x20; c++) t[c] = 'u';
        t['\b'] = 'b';
        t['\t'] = 't';
        t['\n'] = 'n';
        t['\f'] = 'f';
        t['\r'] = 'r';
        t['"'] = '"';
        t['\\'] = '\\';
        return t;
    }();
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    char esc[6] = {'\\', 0, '0', '0', 0, 0};
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        char e = kEscapes[s[i]];
        if (!e) continue;
        esc[1] = e;
        esc[4] = kHex[s[i] >> 4];
        esc[5] = kHex[s[i] & 15];
        piece(text + run, i - run, esc, size_t{e == 'u' ? 6u : 2u});
        run = i + 1;
    }
    piece(text + run, n - run, esc, size_t{0});
}
