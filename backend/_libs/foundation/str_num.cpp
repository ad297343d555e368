// Number text both ways. Output goes through our own digit writer and std::to_chars, which
// writes exactly what printf writes in the C locale, so no process locale can turn "." into ",".

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mem.h"
#include "str.h"
#include "str_internal.h"

const char *const STR_SIZES[7] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};

locale_t str_c_locale() {
    // The C locale is built into the C library: newlocale hands back a static object.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

namespace {

constexpr std::array<char, 200> make_digit_table() {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; i++) {
        t[2 * i] = static_cast<char>('0' + i / 10);
        t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
}
constexpr std::array<char, 200> digit_table = make_digit_table();
constexpr uint32_t kE8 = 100000000;

int digit_count(uint32_t v) {
    int n = 1;
    for (uint32_t limit = 10; n < 8 && v >= limit; limit *= 10) n++;
    return n;
}

// v below 10^8, without leading zeros; returns the digits written.
int put_small(char *out, uint32_t v) {
    int n = digit_count(v);
    char *p = out + n;
    for (; v >= 100; v /= 100) {
        const char *pair = &digit_table[v % 100 * 2];
        *--p = pair[1];
        *--p = pair[0];
    }
    if (v >= 10) {
        *--p = digit_table[v * 2 + 1];
        *--p = digit_table[v * 2];
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return n;
}

// v below 10^8 as exactly eight digits.
void put_eight(char *out, uint32_t v) {
    for (int i = 6; i >= 0; i -= 2, v /= 100) {
        const char *pair = &digit_table[v % 100 * 2];
        out[i] = pair[0];
        out[i + 1] = pair[1];
    }
}

// Digits of v and a terminator; returns the digits written (at most 20).
int put_u64(char *out, uint64_t v) {
    int n;
    if (v < kE8) {
        n = put_small(out, static_cast<uint32_t>(v));
    } else {
        uint64_t high = v / kE8;
        if (high < kE8) {
            n = put_small(out, static_cast<uint32_t>(high));
        } else {
            n = put_small(out, static_cast<uint32_t>(high / kE8));
            put_eight(out + n, static_cast<uint32_t>(high % kE8));
            n += 8;
        }
        put_eight(out + n, static_cast<uint32_t>(v % kE8));
        n += 8;
    }
    out[n] = 0;
    return n;
}

// printf "%.<digits>g" or "%.<digits>f" of v into out (cap bytes with the terminator).
int put_double(char *out, size_t cap, double v, std::chars_format form, int digits) {
    auto r = std::to_chars(out, out + cap - 1, v, form, digits);
    // Every caller sizes its buffer for the longest text of its form.
    assert(r.ec == std::errc());
    *r.ptr = 0;
    return static_cast<int>(r.ptr - out);
}

// printf "%.16g" of v, except where that text would read back as an infinity: only the few
// doubles next to the top of the range round up past it, and for them "%.17g" gives the value
// itself. Sixteen digits stay the rule everywhere else, since they hide the noise of binary
// fractions (0.1 + 0.2 reads 0.3) and readers of our texts rely on that.
int put_general(char *out, size_t cap, double v) {
    int n = put_double(out, cap, v, std::chars_format::general, 16);
    // Below 1e308 no 16-digit text can leave the range, so only the top pays for the read-back.
    if (std::isfinite(v) && std::fabs(v) >= 1e308 &&
        std::isinf(strtod_l(out, nullptr, str_c_locale())))
        n = put_double(out, cap, v, std::chars_format::general, 17);
    return n;
}

int put_copy(char *out, const char *text) {
    size_t n = strlen(text);
    memcpy(out, text, n + 1);
    return static_cast<int>(n);
}

template <typename T>
char *new_number(int32_t (*put)(char *, T), T v, size_t size) {
    auto *out = static_cast<char *>(mem_alloc("str", size));
    put(out, v);
    return out;
}

unsigned bytes_unit(uint64_t &bytes) {
    unsigned unit = 0;
    for (; bytes > 1023; bytes >>= 10) unit++;
    return unit;
}

}  // namespace

// ---- numbers into texts ----

int32_t str_of_null_ex(char *out) {
    return put_copy(out, "null");
}
int32_t str_of_true_ex(char *out) {
    return put_copy(out, "true");
}
int32_t str_of_false_ex(char *out) {
    return put_copy(out, "false");
}

int32_t str_of_int_ex(char *out, int64_t v) {
    if (v >= 0) return put_u64(out, static_cast<uint64_t>(v));
    // The magnitude is taken as unsigned so that -2^63 keeps all its digits.
    *out = '-';
    return 1 + put_u64(out + 1, 0 - static_cast<uint64_t>(v));
}

int32_t str_of_uint_ex(char *out, uint64_t v) {
    return put_u64(out, v);
}

int32_t str_of_flt_ex(char *out, float v) {
    return put_double(out, 30, v, std::chars_format::general, 8);
}

int32_t str_of_dbl_ex(char *out, double v) {
    return put_general(out, 30, v);
}

char *str_of_null() {
    return str_dup("null");
}
char *str_of_true() {
    return str_dup("true");
}
char *str_of_false() {
    return str_dup("false");
}
char *str_of_int(int64_t v) {
    return new_number(str_of_int_ex, v, 30);
}
char *str_of_uint(uint64_t v) {
    return new_number(str_of_uint_ex, v, 30);
}
char *str_of_flt(float v) {
    return new_number(str_of_flt_ex, v, 20);
}
char *str_of_dbl(double v) {
    return new_number(str_of_dbl_ex, v, 30);
}

int32_t str_append_int(str_builder *b, int64_t v) {
    char tmp[32];
    return str_put(b, tmp, static_cast<size_t>(str_of_int_ex(tmp, v)));
}

int32_t str_append_dbl(str_builder *b, double v) {
    char tmp[32];
    return str_put(b, tmp, str_json_dbl(tmp, sizeof tmp, v, -1));
}

size_t str_json_dbl(char *out, size_t cap, double v, int decimals) {
    if (!std::isfinite(v)) return static_cast<size_t>(put_copy(out, "0"));
    // The range test comes first: converting a double beyond int64_t is undefined.
    if (v >= -0x1p63 && v < 0x1p63) {
        auto i = static_cast<int64_t>(v);
        if (static_cast<double>(i) == v) return static_cast<size_t>(str_of_int_ex(out, i));
    }
    int n = decimals < 0 ? put_general(out, cap, v)
                         : put_double(out, cap, v, std::chars_format::fixed, decimals);
    return static_cast<size_t>(n);
}

void str_round(char *out, double v, int32_t precision) {
    if (precision >= 0) {
        if (precision > STR_ROUND_MAX_DECIMALS) precision = STR_ROUND_MAX_DECIMALS;
        put_double(out, STR_ROUND_SIZE, v, std::chars_format::fixed, precision);
        return;
    }
    double scale = std::pow(10.0, -static_cast<double>(precision));
    double r = v;
    if (std::isfinite(v)) {
        // A step beyond the double range would give inf / inf; every finite value rounds to 0
        // there.
        r = std::isinf(scale) ? std::copysign(0.0, v) : std::round(v / scale) * scale;
    }
    put_double(out, STR_ROUND_SIZE, r, std::chars_format::general, 6);
}

// ---- texts into numbers ----

int64_t str_to_int(const char *text) {
    return text ? strtoll(text, nullptr, 10) : 0;
}

uint64_t str_to_uint(const char *text) {
    return text ? strtoull(text, nullptr, 10) : 0;
}

float str_to_flt(const char *text) {
    return text ? strtof_l(text, nullptr, str_c_locale()) : 0;
}

double str_to_dbl(const char *text) {
    return text ? strtod_l(text, nullptr, str_c_locale()) : 0;
}

int str_to_bool(const char *text) {
    if (!text || !*text || *text == 'f') return 0;
    if (*text == 't') return 1;
    return strtoll(text, nullptr, 10) != 0;
}

namespace {

bool all_of(const char *text, bool (*ok)(char)) {
    if (!text || !*text) return false;
    for (; *text; text++)
        if (!ok(*text)) return false;
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex_uc(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'F');
}
bool is_hex(char c) {
    return is_hex_uc(c) || (c >= 'a' && c <= 'f');
}

}  // namespace

int str_is_int(const char *text) {
    return all_of(text, is_digit);
}
int str_is_hex(const char *text) {
    return all_of(text, is_hex);
}
int str_is_hex_uc(const char *text) {
    return all_of(text, is_hex_uc);
}
int str_is_mac(const char *text) {
    return str_is_hex_uc(text) && strlen(text) == 12;
}

int str_is_float(const char *text) {
    if (!text || !*text) return 0;
    char *end;
    strtof_l(text, &end, str_c_locale());
    return end != text && *end == 0;
}

int str_is_num(const char *text) {
    if (!text || !*text) return 0;
    const char *p = text + (*text == '-');
    const char *first = p;
    bool point = false;
    for (; *p; p++) {
        if (is_digit(*p)) continue;
        if (*p != '.' || point || p == first) return 0;
        point = true;
    }
    return 1;
}

uint16_t str_to_bytes_num(uint64_t bytes) {
    bytes_unit(bytes);
    return static_cast<uint16_t>(bytes);
}

const char *str_to_bytes_unit(uint64_t bytes) {
    static_assert(sizeof STR_SIZES / sizeof *STR_SIZES == 7, "2^64 - 1 needs six shifts");
    return STR_SIZES[bytes_unit(bytes)];
}
