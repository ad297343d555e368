// Byte encodings (base64, URL, hexadecimal, UTF-8/UTF-16, \u escapes) and random texts.
#include "str.h"

#include <sys/random.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "str_internal.h"

namespace {

size_t text_len(const void *bytes, int32_t n) {
    return n < 0 ? strlen(static_cast<const char *>(bytes)) : static_cast<size_t>(n);
}

constexpr std::array<int8_t, 256> kHexValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 10; i++) t['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; i++) {
        t['a' + i] = static_cast<int8_t>(10 + i);
        t['A' + i] = static_cast<int8_t>(10 + i);
    }
    return t;
}();

// Value of a hexadecimal digit, or -1.
int hex_value(char c) {
    return kHexValue[static_cast<uint8_t>(c)];
}

// True when the k bytes at p are all hexadecimal digits; a NUL stops the scan before it can
// read past the end of a text.
bool all_hex(const char *p, int k) {
    for (int i = 0; i < k; i++)
        if (hex_value(p[i]) < 0) return false;
    return true;
}

}  // namespace

// ---- Base64 ----

const char str_base64_encode_table[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const uint8_t str_base64_decode_table[256] = {
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,  //
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,  //
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 62,  128, 128, 128, 63,   // + /
    52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  128, 128, 128, 0,   128, 128,  // 0-9 =
    128, 0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,   // A-O
    15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  128, 128, 128, 128, 128,  // P-Z
    128, 26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,   // a-o
    41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  128, 128, 128, 128, 128,  // p-z
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,  //
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,  //
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,  //
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,  //
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,  //
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,  //
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,  //
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,  //
};

// Written as 4 * (n / 3) + 4 * (n % 3) / 3, which equals 4 * n / 3 without overflowing for n
// of 512 MiB and above.
int32_t str_base64_encode_size(int32_t n) {
    return n / 3 * 4 + n % 3 * 4 / 3 + 5;
}

size_t str_base64_put(char *out, const void *bytes, size_t n) {
    const auto *in = static_cast<const uint8_t *>(bytes);
    const char *tab = str_base64_encode_table;
    char *w = out;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        *w++ = tab[v >> 18];
        *w++ = tab[v >> 12 & 63];
        *w++ = tab[v >> 6 & 63];
        *w++ = tab[v & 63];
    }
    if (i < n) {
        const uint32_t v = in[i] << 16 | (i + 1 < n ? in[i + 1] << 8 : 0);
        *w++ = tab[v >> 18];
        *w++ = tab[v >> 12 & 63];
        *w++ = i + 1 < n ? tab[v >> 6 & 63] : '=';
        *w++ = '=';
    }
    *w = '\0';
    return static_cast<size_t>(w - out);
}

int32_t str_base64_encode_buf(char *out, const void *bytes, int32_t n) {
    return static_cast<int32_t>(str_base64_put(out, bytes, text_len(bytes, n)));
}

char *str_base64_encode(const void *bytes, int32_t n) {
    if (!bytes) return nullptr;
    // Past this count the 32-bit size wraps and the allocation would be too small.
    const size_t whole = text_len(bytes, n);
    if (whole > STR_BASE64_ENCODE_MAX) return nullptr;
    const auto len = static_cast<int32_t>(whole);
    auto *out = static_cast<char *>(malloc(str_base64_encode_size(len)));
    if (!out) return nullptr;
    str_base64_encode_buf(out, bytes, len);
    return out;
}

int32_t str_base64_decode_buf(void *out, const char *text, int32_t n) {
    const size_t len = text_len(text, n);
    auto *w = static_cast<uint8_t *>(out);
    uint8_t group[4];
    int kept = 0;
    int pad = 0;
    int32_t written = 0;
    for (size_t i = 0; i < len; i++) {
        const uint8_t v = str_base64_decode_table[static_cast<uint8_t>(text[i])];
        if (v == 128) continue;
        if (text[i] == '=') pad++;
        group[kept++] = v;
        if (kept < 4) continue;
        kept = 0;
        const uint8_t b[3] = {
            static_cast<uint8_t>(group[0] << 2 | group[1] >> 4),
            static_cast<uint8_t>(group[1] << 4 | group[2] >> 2),
            static_cast<uint8_t>(group[2] << 6 | group[3]),
        };
        // The padded group is the last one: groups before it had no "=", so pad counts only
        // this group's.
        if (pad > 2) return 0;
        const int take = 3 - pad;
        memcpy(w + written, b, take);
        written += take;
        if (pad) break;
    }
    return written;
}

uint8_t *str_base64_decode(const char *text, int32_t n, int32_t *len) {
    if (!text) return nullptr;
    const size_t tlen = text_len(text, n);
    size_t kept = 0;
    for (size_t i = 0; i < tlen; i++)
        kept += str_base64_decode_table[static_cast<uint8_t>(text[i])] != 128;
    if (kept == 0 || kept % 4) return nullptr;
    auto *out = static_cast<uint8_t *>(malloc(kept / 4 * 3));
    if (!out) return nullptr;
    const int32_t got = str_base64_decode_buf(out, text, static_cast<int32_t>(tlen));
    if (got == 0) {
        free(out);
        return nullptr;
    }
    if (len) *len = got;
    return out;
}

bool str_base64_valid(const char *text, int32_t n) {
    if (!text) return false;
    const size_t tlen = text_len(text, n);
    size_t kept = 0;
    size_t pad = 0;
    for (size_t i = 0; i < tlen; i++) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            // Padding fills the last group from its third character on.
            if (kept % 4 < 2) return false;
            pad++;
        } else if (pad > 0 || str_base64_decode_table[static_cast<uint8_t>(c)] == 128) {
            return false;
        }
        kept++;
    }
    return kept > 0 && kept % 4 == 0 && pad <= 2;
}

// ---- URL encoding ----

uint8_t str_rfc3986[256];
uint8_t str_html5[256];

namespace {
bool url_tables_built = false;
const char kLowerHex[] = "0123456789abcdef";
const char kUpperHex[] = "0123456789ABCDEF";
}  // namespace

void str_url_encoder_rfc_tables_init() {
    for (int c = 0; c < 256; c++) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        const auto self = static_cast<uint8_t>(c);
        str_rfc3986[c] = alnum || (c && strchr("-._~", c)) ? self : 0;
        str_html5[c] = alnum || (c && strchr("*-._", c)) ? self : c == ' ' ? '+' : 0;
    }
    url_tables_built = true;
}

// Escapes are decoded only when both digits lie within the n bytes: a span cut out of a larger
// buffer must not pull in the bytes that follow it.
void str_urldecode(char *out, const char *text, int32_t n) {
    if (!text) return;
    const size_t len = text_len(text, n);
    size_t r = 0;
    char *w = out;
    while (r < len && text[r]) {
        if (text[r] == '%' && r + 3 <= len && all_hex(text + r + 1, 2)) {
            *w++ = static_cast<char>(hex_value(text[r + 1]) << 4 | hex_value(text[r + 2]));
            r += 3;
        } else {
            *w++ = text[r++];
        }
    }
    *w = '\0';
}

void str_urlencode(char *out, const void *bytes, int32_t n) {
    if (!url_tables_built) str_url_encoder_rfc_tables_init();
    const auto *in = static_cast<const uint8_t *>(bytes);
    const size_t len = in ? text_len(bytes, n) : 0;
    char *w = out;
    for (size_t i = 0; i < len; i++) {
        if (str_rfc3986[in[i]]) {
            *w++ = static_cast<char>(in[i]);
        } else {
            *w++ = '%';
            *w++ = kLowerHex[in[i] >> 4];
            *w++ = kLowerHex[in[i] & 15];
        }
    }
    *w = '\0';
}

char *str_urlencode_a(const void *bytes, int32_t n) {
    if (!bytes) return nullptr;
    const size_t len = text_len(bytes, n);
    auto *out = static_cast<char *>(malloc(3 * len + 1));
    if (!out) return nullptr;
    str_urlencode(out, bytes, static_cast<int32_t>(len));
    return out;
}

// ---- Hexadecimal ----

void str_hex(char *out, const void *bytes, int32_t n) {
    if (n < 0) return;
    const auto *in = static_cast<const uint8_t *>(bytes);
    for (int32_t i = 0; i < n; i++) {
        *out++ = kUpperHex[in[i] >> 4];
        *out++ = kUpperHex[in[i] & 15];
    }
    *out = '\0';
}

char *str_hexa(const void *bytes, int32_t n) {
    if (!bytes) return nullptr;
    const size_t len = text_len(bytes, n);
    auto *out = static_cast<char *>(malloc(2 * len + 1));
    if (!out) return nullptr;
    str_hex(out, bytes, static_cast<int32_t>(len));
    return out;
}

void str_printhex(const void *bytes, int32_t n) {
    char *hex = str_hexa(bytes, n);
    if (!hex) return;
    printf("\n%s\n", hex);
    free(hex);
}

int32_t str_hextobin_ex(void *out, int32_t cap, const char *hex, int32_t n) {
    if (!hex || cap <= 0) return 0;
    const size_t len = n <= 0 ? strlen(hex) : static_cast<size_t>(n);
    const auto count = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(cap), len / 2));
    auto *w = static_cast<uint8_t *>(out);
    memset(w, 0, count);
    // Decoding never fails: a character that is not a digit simply counts as 0.
    auto digit = [](char c) { return hex_value(c) < 0 ? 0 : hex_value(c); };
    for (int32_t i = 0; i < count; i++)
        w[i] = static_cast<uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
    return count;
}

uint8_t *str_hextobin(const char *hex, int32_t *len) {
    if (!hex) return nullptr;
    const size_t hlen = strlen(hex);
    // At least one byte, so that an empty text still gives memory and not NULL.
    auto *out = static_cast<uint8_t *>(malloc(hlen / 2 ? hlen / 2 : 1));
    if (!out) return nullptr;
    const int32_t got =
        str_hextobin_ex(out, static_cast<int32_t>(hlen / 2), hex, static_cast<int32_t>(hlen));
    if (len) *len = got;
    return out;
}

// ---- UTF-8 and UTF-16 ----

// Each test reads a continuation byte only after the previous one proved to be a continuation
// byte, so the NUL ends a cut-short sequence before anything past it is read.
const char *str_utf8_check(const char *text) {
    if (!text) return nullptr;
    const auto *s = reinterpret_cast<const uint8_t *>(text);
    auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    while (*s) {
        const uint8_t b = s[0];
        if (b < 0x80) {
            s++;
        } else if (b >= 0xC2 && b <= 0xDF) {
            if (!cont(s[1])) break;
            s += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (!cont(s[1]) || !cont(s[2])) break;
            if (b == 0xE0 && s[1] < 0xA0) break;                   // overlong
            if (b == 0xED && s[1] >= 0xA0) break;                  // surrogate
            if (b == 0xEF && s[1] == 0xBF && s[2] >= 0xBE) break;  // U+FFFE, U+FFFF
            s += 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            if (!cont(s[1]) || !cont(s[2]) || !cont(s[3])) break;
            if (b == 0xF0 && s[1] < 0x90) break;  // overlong
            if (b == 0xF4 && s[1] > 0x8F) break;  // above U+10FFFF
            s += 4;
        } else {
            break;  // stray continuation byte, C0/C1 (overlong), F5-FF
        }
    }
    return *s ? reinterpret_cast<const char *>(s) : nullptr;
}

uint8_t *str_utf8tou16(const char *text, int32_t *len) {
    if (!text) return nullptr;
    const auto *s = reinterpret_cast<const uint8_t *>(text);
    const size_t tlen = strlen(text);
    // Every unit comes from at least one byte, so two bytes per input byte always suffice.
    auto *out = static_cast<uint8_t *>(malloc(2 * tlen + 1));
    if (!out) return nullptr;
    size_t w = 0;
    // A byte that is no continuation byte is never taken into a sequence, so a broken lead byte
    // cannot swallow the ASCII character after it; the NUL is none, so nothing past it is read.
    auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    for (size_t i = 0; i < tlen;) {
        const uint8_t b = s[i];
        uint16_t unit;
        if (b < 0x80) {
            unit = b;
            i += 1;
        } else if (b >= 0xC0 && b <= 0xDF && cont(s[i + 1])) {
            unit = static_cast<uint16_t>((b & 0x1F) << 6 | (s[i + 1] & 0x3F));
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF && cont(s[i + 1]) && cont(s[i + 2])) {
            unit = static_cast<uint16_t>((b & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 |
                                         (s[i + 2] & 0x3F));
            i += 3;
        } else {
            i += 1;
            continue;
        }
        out[w++] = static_cast<uint8_t>(unit >> 8);
        out[w++] = static_cast<uint8_t>(unit);
    }
    if (len) *len = static_cast<int32_t>(w);
    return out;
}

int32_t str_u16tou8(char *out, uint16_t code) {
    auto *w = reinterpret_cast<uint8_t *>(out);
    if (code < 0x80) {
        w[0] = static_cast<uint8_t>(code);
        return 1;
    }
    if (code < 0x800) {
        w[0] = static_cast<uint8_t>(0xC0 | code >> 6);
        w[1] = static_cast<uint8_t>(0x80 | (code & 0x3F));
        return 2;
    }
    w[0] = static_cast<uint8_t>(0xE0 | code >> 12);
    w[1] = static_cast<uint8_t>(0x80 | (code >> 6 & 0x3F));
    w[2] = static_cast<uint8_t>(0x80 | (code & 0x3F));
    return 3;
}

// A doubled backslash is copied whole, so that "\\u0041" keeps its escaped backslash and the
// text after it, as any reader of backslash escapes would expect. An escape is decoded only
// when all six bytes lie within the n bytes. The output never outgrows the input: six bytes
// become at most three.
void str_u16_decode(char *out, const char *text, int32_t n) {
    const size_t len = text ? text_len(text, n) : 0;
    size_t r = 0;
    char *w = out;
    while (r < len && text[r]) {
        if (text[r] != '\\') {
            *w++ = text[r++];
        } else if (r + 1 < len && text[r + 1] == '\\') {
            *w++ = text[r++];
            *w++ = text[r++];
        } else if (r + 6 <= len && (text[r + 1] == 'u' || text[r + 1] == 'U') &&
                   all_hex(text + r + 2, 4)) {
            const auto code =
                static_cast<uint16_t>(hex_value(text[r + 2]) << 12 | hex_value(text[r + 3]) << 8 |
                                      hex_value(text[r + 4]) << 4 | hex_value(text[r + 5]));
            w += str_u16tou8(w, code);
            r += 6;
        } else {
            *w++ = text[r++];
        }
    }
    *w = '\0';
}

char *str_u16_decode_a(const char *text, int32_t n) {
    if (!text) return nullptr;
    const size_t len = text_len(text, n);
    auto *out = static_cast<char *>(malloc(len + 1));
    if (!out) return nullptr;
    str_u16_decode(out, text, static_cast<int32_t>(len));
    return out;
}

// ---- Random texts ----

namespace {

// Fills buf from the kernel's CSPRNG; false when it cannot (never on a kernel since 3.17).
bool fill_random(uint8_t *buf, size_t len) {
    while (len > 0) {
        const ssize_t got = getrandom(buf, len, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += got;
        len -= static_cast<size_t>(got);
    }
    return true;
}

// n characters drawn uniformly from the alphabet. A random byte b is used only when it is below
// the largest multiple of the alphabet size that fits in a byte; then b % size is uniform, where
// plain b % size would favour the first 256 % size characters.
char *random_text(int32_t n, const char *alphabet) {
    if (n <= 0) return nullptr;
    str_random_seed();
    const size_t size = strlen(alphabet);
    const size_t limit = 256 - 256 % size;
    auto *out = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (!out) return nullptr;
    uint8_t pool[256];
    size_t have = 0;
    size_t next = 0;
    for (int32_t i = 0; i < n;) {
        if (next == have) {
            // Ask for what the rest needs plus a margin for rejected bytes, within the pool.
            have = std::min(sizeof pool, static_cast<size_t>(n - i) * 5 / 4 + 8);
            next = 0;
            if (!fill_random(pool, have)) {
                explicit_bzero(out, static_cast<size_t>(n));
                free(out);
                return nullptr;
            }
        }
        const uint8_t b = pool[next++];
        if (b < limit) out[i++] = alphabet[b % size];
    }
    out[n] = '\0';
    explicit_bzero(pool, sizeof pool);
    return out;
}

}  // namespace

char *str_random(int32_t n) {
    return random_text(n, "0123456789abcdef");
}

char *str_random_ex(int32_t n) {
    return random_text(n, "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ");
}

char *str_random_password(int32_t n) {
    return random_text(n, "23456789ABCDEFHKLMNPQRSTUVWXYZabcdefhikmnpqrstuvwxyz");
}

void str_random_seed() {
    static bool seeded = false;
    if (seeded) return;
    seeded = true;
    unsigned seed;
    if (!fill_random(reinterpret_cast<uint8_t *>(&seed), sizeof seed)) {
        // Without the kernel's generator the clock still varies the sequence between runs.
        timeval tv;
        gettimeofday(&tv, nullptr);
        seed = static_cast<unsigned>(tv.tv_usec * 1000000 + tv.tv_sec);
    }
    srandom(seed);
}
