/*
 * Tests the growable text builder and the number, JSON, formatting and copying helpers of str.h
 * against references: printf through cf for number text, a strict decoder for JSON string
 * literals, and fixed texts elsewhere. The tests read a builder's buf, len and size fields
 * directly to check growth and content, and text_of reads len bytes so that embedded NULs count.
 * Death tests cover the fatal parameter checks, and a fixture loads a locale with a decimal comma
 * to show that number text keeps the point.
 */
#include "str.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"
#include "tmpdir.h"

namespace {

using test::take;

// The copy takes len bytes rather than stopping at the first NUL, so embedded NUL bytes are
// compared too.
std::string text_of(const str_builder *b) {
    return std::string(b->buf, b->len);
}

// The printf reference, in the C locale the test program runs in.
std::string cf(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string cf(const char *format, ...) {
    // Output beyond 1023 bytes is cut by vsnprintf; the format attribute lets the compiler check
    // each call's arguments.
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// Decodes one JSON string literal by the rules of RFC 8259 (raw bytes below 0x20 are refused,
// only the standard escapes are accepted); bytes from 0x80 up are taken as they are. Returns
// false for anything that is not exactly one literal.
bool json_string_decode(const std::string &lit, std::string *out) {
    out->clear();
    // A literal needs at least its two quotes, so "\"\"" decodes to the empty text and anything
    // shorter is refused.
    if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return false;
    for (size_t i = 1; i + 1 < lit.size(); i++) {
        unsigned char c = static_cast<unsigned char>(lit[i]);
        // A raw quote inside means the literal ended early, and bytes below 0x20 must have been
        // escaped.
        if (c < 0x20 || c == '"') return false;
        if (c != '\\') {
            out->push_back(static_cast<char>(c));
            continue;
        }
        // After the backslash there must still be a byte before the closing quote: for the three
        // bytes quote, backslash, quote, i becomes 2 and 2 + 1 is not below 3, so it fails.
        if (++i + 1 >= lit.size()) return false;
        switch (lit[i]) {
            case '"':
                out->push_back('"');
                break;
            case '\\':
                out->push_back('\\');
                break;
            case '/':
                out->push_back('/');
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'u': {
                // Four hex digits must fit before the closing quote, so i + 5 must still be below
                // the size.
                if (i + 5 >= lit.size()) return false;
                unsigned v = 0;
                for (int k = 1; k <= 4; k++) {
                    char h = lit[i + k];
                    if (!isxdigit(static_cast<unsigned char>(h))) return false;
                    // h | 0x20 lowers an ASCII letter, so 'F' and 'f' both give 15 and "001F"
                    // gives 31.
                    v = v * 16 +
                        (isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                if (v > 0x7F) return false;  // only code points that stand for one byte here
                out->push_back(static_cast<char>(v));
                // Skips the four digits; the loop's own i++ then steps past the last one.
                i += 4;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

// ---- builder ----

TEST(StrBuilder, GrowsByDoublingOrToExactFit) {
    struct Step {
        const char *add;
        int32_t len, size;
    };
    struct Case {
        int32_t capacity;
        std::vector<Step> steps;
    };
    // Trace for capacity 0: "abcde" needs len 5 below size, and doubling 0 gives 0, so the size
    // becomes exactly 6; "f" makes len 6, not below 6, so it doubles to 12; ten more bytes make
    // len 16, not below 12, so it doubles to 24.
    const Case cases[] = {
        // Capacity 0: the first append fits exactly, later ones double.
        {0, {{"abcde", 5, 6}, {"f", 6, 12}, {"0123456789", 16, 24}}},
        // The new length must stay below size, so filling to size already grows.
        {4, {{"abc", 3, 4}, {"d", 4, 8}, {"efgh", 8, 16}}},
        // Doubling is not enough: the size becomes the new length + 1.
        {2, {{"0123456789", 10, 11}, {"", 10, 11}}},
        // A negative capacity counts as 0.
        {-5, {{"ab", 2, 3}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.capacity);
        str_builder *b = str_init(c.capacity);
        std::string want;
        for (const auto &s : c.steps) {
            SCOPED_TRACE(s.add);
            want += s.add;
            EXPECT_EQ(s.len, str_append(b, s.add));
            EXPECT_EQ(s.len, b->len);
            EXPECT_EQ(s.size, b->size);
            // buf is compared as a C string, so the builder must keep a terminator after each
            // append.
            EXPECT_EQ(want, b->buf);
        }
        str_free(b);
    }
}

TEST(StrBuilder, AppendExLengths) {
    str_builder *b = str_init(0);
    // n = 0 must not read the text: an unreadable address would crash.
    EXPECT_EQ(0, str_append_ex(b, reinterpret_cast<const char *>(uintptr_t{8}), 0));
    // A NULL text appends nothing and leaves the length at 0.
    EXPECT_EQ(0, str_append(b, nullptr));
    // A length of -1 copies up to the first NUL, so "ab\0c" adds only "ab".
    EXPECT_EQ(2, str_append_ex(b, "ab\0c", -1));
    EXPECT_EQ(6, str_append_ex(b, "x\0yzw", 4));  // explicit length copies the NUL too
    EXPECT_EQ(std::string("abx\0yz", 6), text_of(b));
    // A terminator is still written after len, even when the appended bytes contain NULs.
    EXPECT_EQ(0, b->buf[6]);
    str_free(b);
}

// The separator goes in only when the builder already holds text and the item is not NULL. Trace:
// NULL adds nothing, "a" on the empty builder adds no separator, NULL again adds nothing, and "b"
// gives "a, b", length 4.
TEST(StrBuilder, AppendListSeparatesOnlyAfterText) {
    str_builder *b = str_init(8);
    str_append_list(b, ", ", nullptr);
    str_append_list(b, ", ", "a");
    str_append_list(b, ", ", nullptr);
    EXPECT_EQ(4, str_append_list(b, ", ", "b"));
    EXPECT_STREQ("a, b", b->buf);
    str_free(b);
}

TEST(StrBuilder, AdoptResetAndDetach) {
    // Built on the 5-byte copy, the builder starts with len 5 and size 6, one byte for the
    // terminator.
    str_builder *b = str_init_by_text(str_dup("hello"));
    EXPECT_EQ(5, b->len);
    EXPECT_EQ(6, b->size);
    str_append(b, "!");  // 6 is not below 6: grows to 12
    EXPECT_EQ(12, b->size);
    // Reset empties the text but keeps the grown size of 12.
    str_reset(b);
    EXPECT_EQ(0, b->len);
    EXPECT_STREQ("", b->buf);
    EXPECT_EQ(12, b->size);
    str_append(b, "x");
    EXPECT_EQ("x", take(str_to_text(b)));

    // NULL must be accepted by free and reset, and str_to_text gives NULL for it.
    str_free(nullptr);
    str_reset(nullptr);
    EXPECT_EQ(nullptr, str_to_text(nullptr));
}

// ---- number text ----

TEST(StrNumbers, IntegersMatchPrintf) {
    // The fixed values sit at each change of digit count and at both ends of int64_t; INT64_MIN
    // has a magnitude that int64_t cannot hold.
    std::vector<int64_t> values = {0,
                                   1,
                                   -1,
                                   9,
                                   10,
                                   99,
                                   100,
                                   12345678,
                                   99999999,
                                   100000000,
                                   -100000000,
                                   9999999999999999,
                                   10000000000000000,
                                   INT64_MAX,
                                   INT64_MIN,
                                   INT64_MIN + 1};
    std::mt19937_64 rng(42);
    // Shifting by a random 0 to 63 bits spreads values over all bit lengths, and the cast turns
    // high-bit values negative, so short and long numbers of both signs are drawn.
    for (int i = 0; i < 2000; i++) values.push_back(static_cast<int64_t>(rng() >> (rng() % 64)));
    for (int64_t v : values) {
        SCOPED_TRACE(v);
        char buf[32];
        std::string want = cf("%jd", static_cast<intmax_t>(v));
        // The _ex form writes into the caller's buffer and returns the text's length.
        EXPECT_EQ(static_cast<int32_t>(want.size()), str_of_int_ex(buf, v));
        EXPECT_EQ(want, buf);
        EXPECT_EQ(want, take(str_of_int(v)));
        // The same bits are also checked as unsigned, so negative values appear as their large
        // unsigned forms.
        auto u = static_cast<uint64_t>(v);
        EXPECT_EQ(cf("%ju", static_cast<uintmax_t>(u)), take(str_of_uint(u)));
    }
    EXPECT_EQ("18446744073709551615", take(str_of_uint(UINT64_MAX)));
}

TEST(StrNumbers, IntegersAppendAndConcatenate) {
    str_builder *b = str_init(0);
    str_append_int(b, INT64_MIN);
    str_append(b, " ");
    str_append_int(b, 0);
    EXPECT_STREQ("-9223372036854775808 0", b->buf);
    str_free(b);

    // str_cat_int and str_cat grow a heap text through its address, starting from NULL.
    char *t = nullptr;
    str_cat_int(&t, INT64_MIN);
    str_cat(&t, "/");
    str_cat_int(&t, 42);
    EXPECT_EQ("-9223372036854775808/42", take(t));
}

// Doubles from every range, including subnormals, ties and non-finite values, plus random bit
// patterns.
std::vector<double> sample_doubles() {
    // 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so it is stored as 2^53; ±0x1p63
    // lie just outside the int64_t range.
    std::vector<double> v = {0.0,
                             -0.0,
                             0.1,
                             1.0 / 3,
                             2.5,
                             -2.5,
                             0.125,
                             1e15 + 0.5,
                             1e20,
                             123456789012345678.0,
                             DBL_MAX,
                             -DBL_MAX,
                             DBL_MIN,
                             DBL_TRUE_MIN,
                             1e-300,
                             0x1p63,
                             -0x1p63,
                             1e16,
                             9007199254740993.0,
                             1234.5678,
                             NAN,
                             -NAN,
                             INFINITY,
                             -INFINITY};
    std::mt19937_64 rng(7);
    for (int i = 0; i < 3000; i++) {
        // The random bits are copied into a double, so NaNs, infinities and subnormals are drawn
        // along with ordinary values.
        uint64_t bits = rng();
        double d;
        memcpy(&d, &bits, sizeof d);
        v.push_back(d);
    }
    return v;
}

TEST(StrNumbers, DoublesMatchPrintfInCLocale) {
    for (double v : sample_doubles()) {
        SCOPED_TRACE(cf("%a", v));
        char buf[32];
        std::string want = test::dbl_text(v);
        EXPECT_EQ(static_cast<int32_t>(want.size()), str_of_dbl_ex(buf, v));
        EXPECT_EQ(want, buf);
        auto f = static_cast<float>(v);
        // The float is compared with printf's "%.8g" of the same float widened back to double.
        EXPECT_EQ(cf("%.8g", static_cast<double>(f)), take(str_of_flt(f)));
    }
}

// For every sample double and a set of precisions, including a random one up to
// STR_ROUND_MAX_DECIMALS, str_round with positive precision must write what printf "%.*f" writes.
TEST(StrNumbers, RoundPositivePrecisionMatchesPrintf) {
    std::mt19937 rng(3);
    char buf[STR_ROUND_SIZE];
    for (double v : sample_doubles()) {
        SCOPED_TRACE(cf("%a", v));
        for (int p : {0, 1, 2, 6, 17, static_cast<int>(rng() % (STR_ROUND_MAX_DECIMALS + 1)),
                      STR_ROUND_MAX_DECIMALS}) {
            SCOPED_TRACE(p);
            str_round(buf, v, p);
            EXPECT_EQ(cf("%.*f", p, v), buf);
        }
    }
}

// Every writer of doubles in this module, on the only values whose 16-digit text can leave the
// double range: what stays inside keeps those bytes, the rest reads back as the value itself.
TEST(StrNumbers, LargestDoublesNeverReadBackAsInfinity) {
    EXPECT_EQ("1.7976931348623157e+308", take(str_of_dbl(DBL_MAX)));
    // The negated second-largest double needs 17 digits, ending in "155e+308".
    EXPECT_EQ("-1.7976931348623155e+308", take(str_of_dbl(-std::nextafter(DBL_MAX, 0.0))));
    for (double v : test::top_doubles(6)) {
        const std::string want = test::dbl_text(v);
        SCOPED_TRACE(want);
        char buf[32];
        str_of_dbl_ex(buf, v);
        str_builder *b = str_init(0);
        str_append_dbl(b, v);
        str_builder *j = str_json_object();
        str_json_add_dbl(j, "k", v);
        // The typed object builder gets a "d_" key and a closing nullptr and must write the same
        // object as the JSON adder.
        char *fjo = str_fjo("d_k", v, nullptr);
        EXPECT_EQ("{\"k\":" + want + "}", j->buf);
        EXPECT_EQ(std::string(j->buf), fjo);
        for (const std::string &t : {std::string(buf), *take(str_of_dbl(v)), std::string(b->buf)}) {
            EXPECT_EQ(want, t);
            const double back = strtod(t.c_str(), nullptr);
            EXPECT_TRUE(std::isfinite(back));
            // Where the expected text differs from the plain 16-digit form, it must read back as
            // exactly v; otherwise it only has to stay finite.
            if (want != cf("%.16g", v)) {
                EXPECT_EQ(v, back);
            }
        }
        str_free(b);
        str_free(j);
        free(fjo);
    }
}

// The rule changes nothing but the values next to the top: the bytes of every other double
// stay those of printf "%.16g". One million random bit patterns, fixed seed.
TEST(StrNumbers, MillionRandomDoublesKeepTheirPrintfText) {
    std::mt19937_64 rng(12);
    str_builder *b = str_init(0);
    int checked = 0;
    for (int i = 0; i < 1000000; i++) {
        const uint64_t bits = rng();
        double v;
        memcpy(&v, &bits, sizeof v);
        // Non-finite patterns are skipped, and so are those whose 16-digit text would overflow;
        // those are the top values checked in the test above.
        if (!std::isfinite(v)) continue;
        char want[32], got[32];
        snprintf(want, sizeof want, "%.16g", v);
        if (std::isinf(strtod(want, nullptr))) continue;
        str_of_dbl_ex(got, v);
        // The builder writes whole numbers of the 64-bit range in integer form instead.
        str_reset(b);
        str_append_dbl(b, v);
        // A whole value below 2^63 in magnitude is written in integer form by the builder, so only
        // str_of_dbl_ex is compared with printf for it.
        const bool integer_form = std::fabs(v) < 0x1p63 && v == std::trunc(v);
        if (strcmp(want, got) != 0 || (!integer_form && strcmp(want, b->buf) != 0)) {
            ADD_FAILURE() << cf("%a", v) << ": printf " << want << ", str_of_dbl_ex " << got
                          << ", str_append_dbl " << b->buf;
            // Only the first mismatch is reported.
            break;
        }
        // About 1000000 / 2048, some 488 patterns, are expected to be skipped, which leaves the
        // bound of 999000 some room.
        checked++;
    }
    str_free(b);
    // About one pattern in 2048 is an infinity or a NaN.
    EXPECT_GT(checked, 999000);
}

// A negative precision rounds to steps of 10^-precision and halves go away from zero: 1234.5678 at
// -2 gives 1200, 150 gives 200, and 250 gives 300. The rounded value is written with "%g", six
// significant digits, so 1234567 at -1 gives 1234570, written "1.23457e+06". A step beyond the
// double range gives a zero that keeps its sign.
TEST(StrNumbers, RoundCases) {
    struct Case {
        double v;
        int32_t precision;
        const char *want;
    };
    const Case cases[] = {
        {1234.5678, 2, "1234.57"},
        {1234.5678, -2, "1200"},
        {150, -2, "200"},  // halves go away from zero
        {250, -2, "300"},
        {-150, -2, "-200"},
        {1234567, -1, "1.23457e+06"},  // "%g": six significant digits
        {5, -400, "0"},                // a step beyond the double range
        {-5, -400, "-0"},
        {0.1, 100, nullptr},  // decimals beyond the maximum are cut to it
    };
    char buf[STR_ROUND_SIZE];
    for (const auto &c : cases) {
        SCOPED_TRACE(cf("%g %d", c.v, c.precision));
        str_round(buf, c.v, c.precision);
        EXPECT_EQ(c.want ? c.want : cf("%.*f", STR_ROUND_MAX_DECIMALS, c.v), buf);
    }
}

// Non-finite values are written as "0", and so is -0.0. Whole values inside the int64_t range are
// written as integers, from -2^63 up to 2^63 - 1024, while 2^63 itself uses the 16-digit form.
// 9007199254740993.0 prints as ...992 because the stored value is 2^53.
TEST(StrNumbers, AppendDoubleForms) {
    struct Case {
        double v;
        const char *want;
    };
    const Case cases[] = {
        {NAN, "0"},
        {INFINITY, "0"},
        {-INFINITY, "0"},
        {3.0, "3"},
        {2.0, "2"},
        {-0.0, "0"},
        {1e15, "1000000000000000"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1.0 / 3, "0.3333333333333333"},
        {-2.5e-7, "-2.5e-07"},
        {1e20, "1e+20"},
        {-0x1p63, "-9223372036854775808"},         // lowest value inside the int64_t range
        {0x1p63 - 1024, "9223372036854774784"},    // highest value inside it
        {0x1p63, "9.223372036854776e+18"},         // just past it
        {123456789012345.6, "123456789012345.6"},  // 16 digits, no exponent
        {9007199254740993.0, "9007199254740992"},
        // The largest doubles: where 16 digits would read back as an infinity, 17.
        {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
        {std::nextafter(std::numeric_limits<double>::max(), 0.0), "1.7976931348623155e+308"},
        {std::nextafter(std::nextafter(std::numeric_limits<double>::max(), 0.0), 0.0),
         "1.797693134862315e+308"},
        {std::numeric_limits<double>::denorm_min(), "4.940656458412465e-324"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        str_builder *b = str_init(0);
        str_append_dbl(b, c.v);
        EXPECT_STREQ(c.want, b->buf);
        str_free(b);
    }
}

// Conversions skip leading white space and stop at the first byte they cannot use, so "  -12abc"
// gives -12. "9223372036854775808" saturates to INT64_MAX as a signed value, the unsigned form of
// "-12" wraps to 2^64 - 12, and "0x10" is 0 as an integer but 16 as a double. str_to_bool is 1 for
// the texts here that start with a nonzero number or are "t" or "true".
TEST(StrNumbers, TextToNumber) {
    struct Case {
        const char *text;
        int64_t i;
        uint64_t u;
        double d;
        int boolean;
    };
    const Case cases[] = {
        {nullptr, 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {"  -12abc", -12, static_cast<uint64_t>(-12), -12, 1},
        {"+7", 7, 7, 7, 1},
        {"1.5e3", 1, 1, 1500, 1},
        {"0x10", 0, 0, 16, 0},
        {"9223372036854775808", INT64_MAX, 9223372036854775808u, 9223372036854775808.0, 1},
        {"-9223372036854775808", INT64_MIN, 9223372036854775808u, -9223372036854775808.0, 1},
        {"yes", 0, 0, 0, 0},
        {"2", 2, 2, 2, 1},
        {"t", 0, 0, 0, 1},
        {"true", 0, 0, 0, 1},
        {"f", 0, 0, 0, 0},
        {"fish 1", 0, 0, 0, 0},
        {"0", 0, 0, 0, 0},
        {"inf", 0, 0, INFINITY, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "<NULL>");
        EXPECT_EQ(c.i, str_to_int(c.text));
        EXPECT_EQ(c.u, str_to_uint(c.text));
        EXPECT_EQ(c.d, str_to_dbl(c.text));
        // The expected float is the table's double narrowed to float.
        EXPECT_EQ(static_cast<float>(c.d), str_to_flt(c.text));
        EXPECT_EQ(c.boolean, str_to_bool(c.text));
    }
    EXPECT_TRUE(std::isnan(str_to_dbl("nan")));
    EXPECT_EQ(0.1f, str_to_flt("0.1"));  // read in single precision, not rounded from double
}

// Per the table: str_is_int accepts digits only, no sign; str_is_float allows leading but not
// trailing space, a sign and one point, and also accepts "1e5"; str_is_num accepts a lone "-" but
// not ".5" or "+1"; str_is_hex_uc accepts digits and uppercase letters; str_is_mac needs exactly
// twelve uppercase hex digits, so 11 or 13 fail.
TEST(StrNumbers, TextPredicates) {
    struct Case {
        const char *text;
        int is_int, is_float, is_num, is_hex, is_hex_uc, is_mac;
    };
    const Case cases[] = {
        {nullptr, 0, 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0, 0},
        {"0123", 1, 1, 1, 1, 1, 0},
        {"-12", 0, 1, 1, 0, 0, 0},
        {"-", 0, 0, 1, 0, 0, 0},
        {"5.", 0, 1, 1, 0, 0, 0},
        {".5", 0, 1, 0, 0, 0, 0},
        {"-.5", 0, 1, 0, 0, 0, 0},
        {"1.2.3", 0, 0, 0, 0, 0, 0},
        {"+1", 0, 1, 0, 0, 0, 0},
        {" 1.5", 0, 1, 0, 0, 0, 0},
        {"1.5 ", 0, 0, 0, 0, 0, 0},
        {"1e5", 0, 1, 0, 1, 0, 0},
        {"abcDEF", 0, 0, 0, 1, 0, 0},
        {"ABCDEF", 0, 0, 0, 1, 1, 0},
        {"00AABBCCDDEE", 0, 0, 0, 1, 1, 1},
        {"00aabbccddee", 0, 0, 0, 1, 0, 0},
        {"00AABBCCDDE", 0, 0, 0, 1, 1, 0},
        {"00AABBCCDDEEF", 0, 0, 0, 1, 1, 0},
        {"0G", 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "<NULL>");
        EXPECT_EQ(c.is_int, str_is_int(c.text));
        EXPECT_EQ(c.is_float, str_is_float(c.text));
        EXPECT_EQ(c.is_num, str_is_num(c.text));
        EXPECT_EQ(c.is_hex, str_is_hex(c.text));
        EXPECT_EQ(c.is_hex_uc, str_is_hex_uc(c.text));
        EXPECT_EQ(c.is_mac, str_is_mac(c.text));
    }
}

// The number is the byte count divided by the largest power of 1024 not above it, truncated: 1536
// << 30 is 1.5 TB and gives 1, and UINT64_MAX is just under 16 × 2^60, so it gives 15 EB.
TEST(StrNumbers, ByteUnits) {
    struct Case {
        uint64_t bytes;
        uint16_t num;
        const char *unit;
    };
    const Case cases[] = {
        {0, 0, "B"},
        {1023, 1023, "B"},
        {1024, 1, "KB"},
        {(1u << 20) - 1, 1023, "KB"},
        {1u << 20, 1, "MB"},
        {1536ull << 30, 1, "TB"},  // truncated, not rounded
        {(1ull << 60) - 1, 1023, "PB"},
        {1ull << 60, 1, "EB"},
        {UINT64_MAX, 15, "EB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(c.num, str_to_bytes_num(c.bytes));
        EXPECT_STREQ(c.unit, str_to_bytes_unit(c.bytes));
    }
}

TEST(StrNumbers, FixedWords) {
    char buf[8];
    // Each _ex form writes its word into the caller's buffer and returns the word's length.
    EXPECT_EQ(4, str_of_null_ex(buf));
    EXPECT_STREQ("null", buf);
    EXPECT_EQ(5, str_of_false_ex(buf));
    EXPECT_STREQ("false", buf);
    EXPECT_EQ(4, str_of_true_ex(buf));
    EXPECT_STREQ("true", buf);
    EXPECT_EQ("true", take(str_of_true()));
    EXPECT_EQ("null", take(str_of_null()));
    EXPECT_EQ("false", take(str_of_false()));
}

// ---- JSON ----

TEST(StrJson, MembersOfObjectAndArray) {
    // Adders put each member in before the closing bracket and separate members with commas; in an
    // array builder the name is dropped.
    str_builder *o = str_json_object();
    str_builder *a = str_json_array();
    for (str_builder *b : {o, a}) {
        str_json_add_int(b, "a", 1);
        str_json_add_int(b, "b", 2);
    }
    EXPECT_STREQ("{\"a\":1,\"b\":2}", o->buf);
    EXPECT_STREQ("[1,2]", a->buf);
    // Reset writes the bracket pair its own name gives, whichever kind the builder held, so the
    // array becomes "{}" and the object "[]".
    str_json_reset_object(a);
    str_json_reset_array(o);
    EXPECT_STREQ("{}", a->buf);
    EXPECT_STREQ("[]", o->buf);
    str_json_reset_array(nullptr);
    str_free(o);
    str_free(a);
}

TEST(StrJson, EachAdderWritesItsValue) {
    struct Case {
        const char *want;
        // A std::function lets each case hold its own call to the adder under test.
        std::function<void(str_builder *)> add;
    };
    const char *q = "k\"";  // a name that needs escaping
    // Names are escaped by every adder except the plain str_json_add. Any nonzero flag writes
    // true, non-finite numbers write 0, and a NULL string or object writes null. str_json_add_obj
    // inserts its text as raw JSON, and the plain adder with a NULL value and the quote flag
    // writes nothing after the colon.
    const Case cases[] = {
        {"{\"k\\\"\":null}", [&](str_builder *b) { str_json_add_null(b, q); }},
        {"{\"k\\\"\":true}", [&](str_builder *b) { str_json_add_true(b, q); }},
        {"{\"k\\\"\":false}", [&](str_builder *b) { str_json_add_false(b, q); }},
        {"{\"k\":true}", [](str_builder *b) { str_json_add_bool(b, "k", 5); }},
        {"{\"k\":false}", [](str_builder *b) { str_json_add_bool(b, "k", 0); }},
        {"{\"k\":-9223372036854775808}",
         [](str_builder *b) { str_json_add_int(b, "k", INT64_MIN); }},
        {"{\"k\":18446744073709551615}",
         [](str_builder *b) { str_json_add_uint(b, "k", UINT64_MAX); }},
        {"{\"k\":0.1}", [](str_builder *b) { str_json_add_flt(b, "k", 0.1f); }},
        {"{\"k\":1e+10}", [](str_builder *b) { str_json_add_flt(b, "k", 1e10f); }},
        {"{\"k\":0}", [](str_builder *b) { str_json_add_flt(b, "k", NAN); }},
        {"{\"k\":0}", [](str_builder *b) { str_json_add_flt(b, "k", -INFINITY); }},
        {"{\"k\":0.1}", [](str_builder *b) { str_json_add_dbl(b, "k", 0.1); }},
        {"{\"k\":1e+17}", [](str_builder *b) { str_json_add_dbl(b, "k", 1e17); }},
        {"{\"k\":-1.7976931348623157e+308}",
         [](str_builder *b) { str_json_add_dbl(b, "k", -DBL_MAX); }},
        {"{\"k\":0}", [](str_builder *b) { str_json_add_dbl(b, "k", NAN); }},
        {"{\"k\":0}", [](str_builder *b) { str_json_add_dbl(b, "k", INFINITY); }},
        {"{\"k\":1234.57}", [](str_builder *b) { str_json_add_dbl_round(b, "k", 1234.5678, 2); }},
        {"{\"k\":1200}", [](str_builder *b) { str_json_add_dbl_round(b, "k", 1234.5678, -2); }},
        {"{\"k\":0}", [](str_builder *b) { str_json_add_dbl_round(b, "k", NAN, 2); }},
        // Rounding to a step of 10^6 overflows here; JSON has no word for the result.
        {"{\"k\":0}", [](str_builder *b) { str_json_add_dbl_round(b, "k", DBL_MAX, -6); }},
        {"{\"k\":0}", [](str_builder *b) { str_json_add_dbl_round(b, "k", -DBL_MAX, -6); }},
        {"{\"k\\\"\":\"a\\\"b\"}", [&](str_builder *b) { str_json_add_str(b, q, "a\"b"); }},
        {"{\"k\":null}", [](str_builder *b) { str_json_add_str(b, "k", nullptr); }},
        {"{\"k\\\"\":[1,{}]}", [&](str_builder *b) { str_json_add_obj(b, q, "[1,{}]"); }},
        {"{\"k\":null}", [](str_builder *b) { str_json_add_obj(b, "k", nullptr); }},
        // The plain adder writes name and value without escaping.
        {"{\"k\"\":x\"}", [&](str_builder *b) { str_json_add(b, q, "x\"", 0); }},
        {"{\"k\":\"x\"}", [](str_builder *b) { str_json_add(b, "k", "x", 1); }},
        {"{\"k\":}", [](str_builder *b) { str_json_add(b, "k", nullptr, 1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        str_builder *b = str_json_object();
        c.add(b);
        EXPECT_STREQ(c.want, b->buf);
        str_free(b);
    }
}

TEST(StrJson, RoundedDoubleOfHugeValueIsWhole) {
    str_builder *b = str_json_array();
    // At the maximum decimals -DBL_MAX is written like printf "%.*f", a whole number with every
    // decimal, not as 0.
    str_json_add_dbl_round(b, "", -DBL_MAX, STR_ROUND_MAX_DECIMALS);
    EXPECT_EQ("[" + cf("%.*f", STR_ROUND_MAX_DECIMALS, -DBL_MAX) + "]", b->buf);
    str_free(b);
}

TEST(StrJson, Base64Values) {
    // RFC 4648 test vectors, and the two characters beyond the letters and digits.
    struct Case {
        const char *bytes;
        int32_t n;
        const char *want;
    };
    // A count of -1 reads up to the first NUL, while the explicit 3 in "\xfb\xff\0" takes the NUL
    // too, which brings out '+' and '/'; NULL bytes write null.
    const Case cases[] = {
        {"", 0, "\"\""},
        {"f", 1, "\"Zg==\""},
        {"fo", 2, "\"Zm8=\""},
        {"foo", 3, "\"Zm9v\""},
        {"foob", 4, "\"Zm9vYg==\""},
        {"fooba", 5, "\"Zm9vYmE=\""},
        {"foobar", -1, "\"Zm9vYmFy\""},
        {"\xfb\xff\0", 3, "\"+/8A\""},
        {nullptr, 3, "null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        // Into a builder holding no bracket, only the encoded value goes, without name or comma.
        str_builder *b = str_init(0);  // an empty builder gets the bare value
        str_json_add_base64(b, "ignored", c.bytes, c.n);
        EXPECT_STREQ(c.want, b->buf);
        str_free(b);
    }

    str_builder *o = str_json_object();
    str_json_add_int(o, "n", 1);
    // In an object the name is escaped, so "b\n" is written with a backslash and 'n'.
    str_json_add_base64(o, "b\n", "Ma", 2);
    EXPECT_STREQ("{\"n\":1,\"b\\n\":\"TWE=\"}", o->buf);
    str_free(o);

    str_builder *a = str_json_array();
    str_json_add_base64(a, "ignored", "Man", 3);
    EXPECT_STREQ("[\"TWFu\"]", a->buf);
    str_free(a);
}

// Every byte value is escaped once alone between "a" and "z", and once all together; the literal
// must decode back to the exact bytes. The explicit length carries the NUL byte.
TEST(StrJson, EscapingOfEveryByteRoundTrips) {
    std::string all;
    for (int c = 0; c < 256; c++) all.push_back(static_cast<char>(c));
    std::vector<std::string> texts = {all};
    for (int c = 0; c < 256; c++) texts.push_back(std::string("a") + static_cast<char>(c) + "z");
    for (const auto &t : texts) {
        SCOPED_TRACE(t.size() == 3 ? cf("byte %d", static_cast<unsigned char>(t[1])) : "all bytes");
        std::string lit =
            take(str_of_str_ex(t.data(), static_cast<int32_t>(t.size()))).value_or("<NULL>");
        std::string back;
        ASSERT_TRUE(json_string_decode(lit, &back)) << lit;
        EXPECT_EQ(t, back);
    }
}

TEST(StrJson, EscapeForms) {
    struct Case {
        std::string text;
        const char *want;
    };
    const Case cases[] = {
        {"\t\n\x01", "\"\\t\\n\\u0001\""},
        {"\"\\/", "\"\\\"\\\\/\""},
        {"\b\f\r\x1f\x7f", "\"\\b\\f\\r\\u001F\x7f\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"\xc3\xa9 ok", "\"\xc3\xa9 ok\""},
        {"", "\"\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        str_builder *b = str_init(0);
        str_append(b, "x");
        int32_t len = str_json_append_ex(b, c.text.data(), static_cast<int32_t>(c.text.size()));
        EXPECT_EQ(std::string("x") + c.want, text_of(b));
        // str_json_append_ex returns the builder's total length, the leading "x" included.
        EXPECT_EQ(b->len, len);
        str_free(b);
    }
    str_builder *b = str_init(0);
    // A NULL text is written as the bare word null, without quotes.
    str_json_append(b, nullptr);
    str_json_append(b, "q\"");
    EXPECT_STREQ("null\"q\\\"\"", b->buf);
    str_free(b);
    EXPECT_EQ("null", take(str_of_str(nullptr)));
    EXPECT_EQ("\"\\\\\"", take(str_of_str("\\")));
}

TEST(StrJson, TypedObject) {
    // A NULL value for an "s_" or "o_" key leaves the member out, so this object stays "{}".
    EXPECT_EQ("{}", take(str_fjo("s_none", static_cast<char *>(nullptr), nullptr)));
    // The prefix of each key picks how its value is written and is dropped from the name; the list
    // ends at nullptr. A NaN given as "d_" is written as 0, and the NULL "s_none" and "o_none"
    // members are left out.
    EXPECT_EQ(
        "{\"on\":true,\"off\":false,\"neg\":-5,\"big\":4000000000,\"min\":-9223372036854775808,"
        "\"x\":0.5,\"n\":0,\"t\":\"q\\\"\",\"arr\":[1]}",
        take(str_fjo("b_on", 7, "b_off", 0, "i_neg", -5, "u_big", 4000000000u, "j_min", INT64_MIN,
                     "d_x", 0.5, "d_n", NAN, "s_t", "q\"", "s_none", static_cast<char *>(nullptr),
                     "o_arr", "[1]", "o_none", static_cast<char *>(nullptr), nullptr)));
}

TEST(StrJsonDeathTest, TypedObjectWithBadKeyEndsProcess) {
    // An unknown prefix, a key without prefix and a key too short to hold one must each end the
    // process with code 1 and name the key.
    for (const char *key : {"x_bad", "bad", "s"}) {
        SCOPED_TRACE(key);
        EXPECT_EXIT(
            {
                dup2(2, 1);  // the message goes to standard output; the matcher reads stderr
                str_fjo("i_ok", 1, key, 1, nullptr);
            },
            testing::ExitedWithCode(1),
            std::string("str_fjo wrong param ") + key +
                "\n params must start with prefix b_, i_, u_, j_, d_, s_, o_");
    }
}

TEST(StrJsonDeathTest, Base64OfCountPastTheTextLimitIsRefusedBeforeReading) {
    // The encoded size of this count passes 2^31; only three bytes exist behind the pointer.
    const char bytes[] = "abc";
    // 1700000000 bytes encode to 4 × 566666667 = 2266666668 characters, past 2^31, so the call
    // must die with "text too long" before reading beyond the three real bytes.
    EXPECT_DEATH(
        {
            str_builder *b = str_json_array();
            str_json_add_base64(b, "k", bytes, 1700000000);
        },
        "text too long");
}

// ---- formatted texts ----

TEST(StrFormatted, PrintfIntoNewAndStaticMemory) {
    // str_f returns newly allocated text of any length; the 1500-byte case passes the 1024-byte
    // buffers elsewhere.
    EXPECT_EQ("7-ab-0.50", take(str_f("%d-%s-%.2f", 7, "ab", 0.5)));
    std::string longer(1500, 'x');
    EXPECT_EQ(longer + "!", take(str_f("%s!", longer.c_str())));
    const char *none = nullptr;
    EXPECT_EQ(nullptr, str_f(none));  // NOLINT: the NULL format is part of the contract
    EXPECT_EQ(nullptr, str(none));

    // str writes into one static buffer of 1024 bytes: the second call returns the same pointer,
    // overwrites the first text and cuts at 1023 bytes.
    char *first = str("%d", 12);
    EXPECT_STREQ("12", first);
    char *second = str("%s", longer.c_str());
    EXPECT_EQ(first, second);  // one static buffer
    EXPECT_EQ(longer.substr(0, 1023), second);
}

// Formats of plain text and "%s" are copied without printf, to the same bytes and count as
// vsnprintf at every buffer size, the cut falling inside a text or between two; any other
// format, or a NULL text, is left to vsnprintf.
TEST(StrFormatted, PlainFormatsCopyAsVsnprintfWrites) {
    struct Case {
        const char *format, *a, *b;
        bool plain;
    };
    const Case cases[] = {
        {"", "x", "y", true},
        {"text only", "x", "y", true},
        {"%s", "abcdefghij", "y", true},
        {"%s %s", " API", "[000000042] RQST | -> USER_GET:10, login: bench", true},
        {"a%sb%sc", "", "", true},
        {"%s%s", "0123456789", "abcdefghijklmnopqrstuvwxyz", true},
        {"caf\xc3\xa9 %s\t%s", "\x1b[2K", "\r\n", true},
        {"%d", "x", "y", false},
        {"%%s", "x", "y", false},
        {"%5s", "x", "y", false},
        {"%.3s", "abcdef", "y", false},
        {"tail %", "x", "y", false},
        // A NULL text is left to vsnprintf unless the cut comes before it.
        {"%s", nullptr, "y", false},
        {"%s %s", "x", nullptr, false},
    };
    for (const auto &c : cases)
        for (const size_t size : {size_t(1), size_t(2), size_t(4), size_t(7), size_t(12),
                                  size_t(40), size_t(255), size_t(256)}) {
            SCOPED_TRACE(testing::Message() << c.format << " size " << size);
            char got[300], want[300];
            // Both buffers are filled with '#', and the memcmp over all 300 bytes shows that no
            // byte past the written ones differs.
            memset(got, '#', sizeof got);
            memset(want, '#', sizeof want);
            // str_format_plain returns -1 for a format it leaves to vsnprintf; otherwise it
            // returns the bytes written, at most size - 1. Trace "%s" with "abcdefghij" at size 4:
            // vsnprintf counts 10, so 3 is expected, "abc" plus the terminator.
            const int32_t n = str_format_plain(got, size, c.format, c.a, c.b);
            const bool null_text = c.a == nullptr || c.b == nullptr;
            // A format with a NULL text may still be copied when the cut falls before that text,
            // and is then compared like a plain one.
            if (!c.plain && (!null_text || n == -1)) {
                EXPECT_EQ(-1, n);
                continue;
            }
            const int total = snprintf(want, size, c.format, c.a, c.b);
            ASSERT_GE(total, 0);
            EXPECT_EQ(std::min<int32_t>(total, int32_t(size) - 1), n);
            EXPECT_EQ(0, memcmp(want, got, sizeof got));
        }
}

TEST(StrFormatted, TemplateSubstitution) {
    struct Case {
        const char *text;
        std::vector<const char *> keys, values;
        const char *want;
    };
    // Keys apply in order over the whole current text, so a later key sees earlier values:
    // "{a}-{b}" becomes "{b}-{b}" and then "B-B". Text put in by a key is not scanned again for
    // that key, so "{x}" becomes "{x}{x}" only once per place, and a NULL value deletes the key.
    const Case cases[] = {
        {"a{x}b{x}", {"{x}"}, {"{x}{x}"}, "a{x}{x}b{x}{x}"},
        {"{a}-{b}", {"{a}", "{b}"}, {"{b}", "B"}, "B-B"},    // later keys see earlier values
        {"{b}-{a}", {"{b}", "{a}"}, {"B", "{b}"}, "B-{b}"},  // earlier keys do not
        {"x{del}y{del}", {"{del}"}, {nullptr}, "xy"},
        {"aaaa", {"aa"}, {"b"}, "bb"},
        {"abc", {"", nullptr, "b"}, {"E", "N", "B"}, "aBc"},  // empty and NULL keys are skipped
        {"abc", {"z"}, {"Z"}, "abc"},
        {"", {"a"}, {"b"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int n = static_cast<int>(c.keys.size());
        EXPECT_EQ(c.want, take(str_format(c.text, c.keys.data(), c.values.data(), n)));

        str_builder *b = str_init(64);
        str_append(b, c.text);
        str_format_str(b, c.keys.data(), c.values.data(), n);
        EXPECT_STREQ(c.want, b->buf);
        EXPECT_EQ(str_len(c.want), b->len);
        // The builder form leaves size exactly len + 1 afterwards, even though it started with a
        // capacity of 64.
        EXPECT_EQ(b->len + 1, b->size);
        str_free(b);
    }
    const char *k = "a";
    EXPECT_EQ(nullptr, str_format(nullptr, &k, &k, 1));
}

// ---- copies ----

TEST(StrCopies, DupLenValCat) {
    EXPECT_EQ(nullptr, str_dup(nullptr));
    EXPECT_EQ("abc", take(str_dup("abc")));

    // str_ndup copies n bytes, embedded NUL included, and adds its own terminator, so "a\0bc" with
    // 3 gives 'a', NUL, 'b', NUL.
    char *n = str_ndup("a\0bc", 3);
    EXPECT_EQ(0, memcmp(n, "a\0b", 4));
    free(n);
    // A NULL text or n of 0 gives "", and a negative n copies the whole text.
    EXPECT_EQ("", take(str_ndup(nullptr, 5)));
    EXPECT_EQ("", take(str_ndup("abc", 0)));
    EXPECT_EQ("abc", take(str_ndup("abc", -1)));

    EXPECT_EQ(0, str_len(nullptr));
    EXPECT_EQ(3, str_len("abc"));
    const char *t = "abc";
    EXPECT_EQ(t, str_val(t));
    EXPECT_STREQ("", str_val(nullptr));
    // NULL maps to the same empty text on each call, so the two pointers are equal.
    EXPECT_EQ(str_val(nullptr), str_val(nullptr));

    char *s = nullptr;
    // str_cat on a NULL pointer starts a new text.
    str_cat(&s, "");
    str_cat(&s, "ab");
    str_cat(&s, "cd");
    EXPECT_EQ("abcd", take(s));
}

// ---- locale ----

// A process that sets a locale with a decimal comma must still read and write "." in number
// texts. The locale is LC_NUMERIC alone, compiled by localedef from:
//   LC_NUMERIC / decimal_point "," / thousands_sep "." / grouping 3;3 / END LC_NUMERIC
// and loaded from a temporary LOCPATH so that the test needs no installed locales.
class StrCommaLocale : public testing::Test {
   protected:
    void SetUp() override {
        static const unsigned char kLcNumeric[] = {
            0x14, 0x11, 0x03, 0x20, 0x06, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x22, 0x00,
            0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00,
            0x30, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x2e, 0x00, 0x03, 0x03, 0x00, 0x00, 0x2c, 0x00,
            0x00, 0x00, 0x2e, 0x00, 0x00, 0x00, 0x55, 0x54, 0x46, 0x2d, 0x38, 0x00};
        ASSERT_EQ(0, mkdir(dir_.file("comma").c_str(), 0700));
        dir_.write_file("comma/LC_NUMERIC",
                        std::string(reinterpret_cast<const char *>(kLcNumeric), sizeof kLcNumeric));
        // The last argument 1 replaces any LOCPATH already set.
        setenv("LOCPATH", dir_.path().c_str(), 1);
        // The test is skipped, not failed, when the locale cannot be loaded.
        if (!setlocale(LC_NUMERIC, "comma")) GTEST_SKIP() << "this C library cannot load it";
        ASSERT_EQ("1,5", cf("%.1f", 1.5));  // the locale is in force
    }
    void TearDown() override {
        // Putting back the C locale and clearing LOCPATH keeps the comma from reaching later
        // tests.
        setlocale(LC_NUMERIC, "C");
        unsetenv("LOCPATH");
    }

    test::TempDir dir_;
};

TEST_F(StrCommaLocale, NumberTextKeepsThePoint) {
    EXPECT_EQ("1.5", take(str_of_dbl(1.5)));
    EXPECT_EQ("0.25", take(str_of_flt(0.25f)));
    EXPECT_EQ("1.5|2.25", take(str_f("%.1f|%g", 1.5, 2.25)));
    EXPECT_STREQ("1.5", str("%.1f", 1.5));
    char buf[STR_ROUND_SIZE];
    // With a positive precision str_round follows printf, so the exact tie 1.25 at one decimal
    // gives "1.2"; with the comma locale it must still use a point.
    str_round(buf, 1.25, 1);
    EXPECT_STREQ("1.2", buf);
    str_round(buf, 123456789, -1);
    EXPECT_STREQ("1.23457e+08", buf);
    EXPECT_EQ(1.5, str_to_dbl("1.5"));
    EXPECT_EQ(1.5f, str_to_flt("1.5"));
    EXPECT_EQ(1, str_is_float("1.5"));
    // "1,5" is refused even though the process's locale uses a comma.
    EXPECT_EQ(0, str_is_float("1,5"));

    str_builder *b = str_json_array();
    str_json_add_dbl(b, "", 0.5);
    str_json_add_flt(b, "", 0.5f);
    str_json_add_dbl_round(b, "", 0.5, 1);
    str_append_dbl(b, 0.5);
    EXPECT_STREQ("[0.5,0.5,0.5]0.5", b->buf);
    str_free(b);
}

}  // namespace
