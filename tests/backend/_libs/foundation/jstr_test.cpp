/*
 * Tests a JSON text writer by driving a jstr record through sequences of calls and comparing the
 * bytes it holds with exact expected text. The Writer helper owns each record: it frees it at
 * scope end, and on every read it checks that the text is NUL-terminated and that len stays below
 * cap. Number tests take their reference text from printf in the "C" locale and from the str
 * module's double writer. Lifetime tests pin the capacity rules: a zeroed record is an empty
 * writer, it grows by doubling or to the exact need, reset keeps the block, and free returns the
 * record to zero.
 */
#include "jstr.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "str.h"
#include "testutil.h"
#include "tmpdir.h"

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

// A writer released at the end of the test, whose text is checked against the writer's own
// promises (terminated, length below capacity) whenever it is read.
struct Writer {
    // Zero-initialised on purpose: the lifetime test shows an all-zero record is a valid empty
    // writer that allocates on its first write.
    jstr w{};
    // Runs even after a test's own jstr_free, which leaves buf null and len and cap zero.
    ~Writer() { jstr_free(&w); }
    // A null buffer means nothing was ever written, so it reads as empty; otherwise len below cap
    // guarantees room for the terminating NUL checked next.
    std::string text() const {
        if (!w.buf) return "";
        EXPECT_LT(w.len, w.cap);
        EXPECT_EQ(0, w.buf[w.len]);
        return std::string(w.buf, w.len);
    }
};

// printf in the "C" locale, the reference of the number rules.
std::string printf_text(const char *format, int precision, double v) {
    // 512 bytes exceeds the longest fixed text, which is a sign, 309 digits, a point and 23
    // decimals (334 characters), so snprintf never truncates here.
    char buf[512];
    // The precision is passed as the * argument, so ("%.*f", 2, 3.14159) writes "3.14".
    snprintf(buf, sizeof buf, format, precision, v);
    return buf;
}

// One case holds a named list of writer calls and the exact bytes they must leave behind.
struct OpsCase {
    const char *name;
    std::function<void(jstr *)> ops;
    std::string_view want;
};

TEST(JstrWriter, WritesCommasKeysAndValuesByteExact) {
    // Each case gets a fresh zeroed Writer, so comma state never carries over from one case to the
    // next.
    const OpsCase cases[] = {
        {"values in a row get commas",
         [](jstr *w) {
             jstr_int(w, 5);
             jstr_int(w, 6);
         },
         "5,6"},
        {"object with keys",
         [](jstr *w) {
             jstr_opn_obj(w);
             jstr_akey_int(w, "a", 0, 1);
             jstr_akey_ustr(w, "b", 0, "x", 0);
             jstr_cls_obj(w);
         },
         R"({"a":1,"b":"x"})"},
        {"null text in an array",
         [](jstr *w) {
             jstr_opn_arr(w);
             jstr_ustr(w, "a", 0);
             jstr_ustr(w, nullptr, 0);
             jstr_cls_arr(w);
         },
         R"(["a",null])"},
        {"empty and nested containers",
         [](jstr *w) {
             jstr_opn_arr(w);
             jstr_opn_arr(w);
             jstr_cls_arr(w);
             jstr_opn_obj(w);
             jstr_akey(w, "k", 0);
             jstr_opn_arr(w);
             jstr_cls_arr(w);
             jstr_cls_obj(w);
             jstr_cls_arr(w);
         },
         R"([[],{"k":[]}])"},
        {"raw appends take no comma",
         [](jstr *w) {
             jstr_int(w, 1);
             jstr_cat(w, "x", 0);
             jstr_cat_int(w, -2);
             // A null text appends nothing; the expected "1x-2YQ==" shows no gap between -2 and
             // the base64 text.
             jstr_cat(w, nullptr, 0);
             jstr_cat_base64(w, "a", 0);
             jstr_cat_base64(w, nullptr, 0);
         },
         "1x-2YQ=="},
        {"no comma after a NUL byte",
         [](jstr *w) {
             // Length 2 copies the NUL byte itself, and the following value sees that NUL last and
             // adds no comma.
             jstr_cat(w, "a\0", 2);
             jstr_int(w, 1);
         },
         "a\0"
         "1"sv},
        {"explicit lengths cut texts",
         [](jstr *w) {
             jstr_opn_obj(w);
             // Nonzero lengths cut the text: 3 keeps "key" of "keyX" and 5 keeps "value" of
             // "valueX". A zero length takes the whole NUL-terminated text.
             jstr_akey_astr(w, "keyX", 3, "valueX", 5);
             jstr_ukey_raw(w, "rawX", 3, "[1]X", 3);
             jstr_cls_obj(w);
         },
         R"({"key":"value","raw":[1]})"},
        {"akey_raw: empty text writes nothing, null writes null",
         [](jstr *w) {
             jstr_opn_obj(w);
             // akey_raw drops the whole member when the raw text is empty, while ukey_raw in the
             // next case still writes the key with nothing after it.
             jstr_akey_raw(w, "e", 0, "", 0);
             jstr_akey_raw(w, "n", 0, nullptr, 0);
             jstr_akey_raw(w, "v", 0, "[]", 0);
             jstr_cls_obj(w);
         },
         R"({"n":null,"v":[]})"},
        {"ukey_raw always writes the key",
         [](jstr *w) {
             jstr_opn_obj(w);
             jstr_ukey_raw(w, "e", 0, "", 0);
             jstr_cls_obj(w);
         },
         R"({"e":})"},
        {"akey copies the key and astr the value; ukey and ukey_astr escape both",
         [](jstr *w) {
             jstr_opn_obj(w);
             // The "a" forms copy bytes as given, so the quote stays bare and the output is not
             // valid JSON. The "u" forms escape it as \".
             jstr_akey_astr(w, "a\"", 0, "b\"", 0);
             jstr_ukey_astr(w, "a\"", 0, "b\"", 0);
             jstr_ukey_ustr(w, "t\t", 0, nullptr, 0);
             jstr_cls_obj(w);
         },
         R"({"a"":"b"","a\"":"b\"","t\t":null})"},
        {"every typed member",
         [](jstr *w) {
             jstr_opn_obj(w);
             jstr_ukey_int(w, "i", 0, -3);
             jstr_akey_uint(w, "u", 0, 7);
             jstr_ukey_uint(w, "U", 0, 8);
             jstr_akey_dbl(w, "d", 0, 0.5);
             // NaN is written as 0.
             jstr_ukey_dbl(w, "D", 0, NAN);
             jstr_akey_bool(w, "t", 0, 1);
             jstr_akey_bool(w, "f", 0, 0);
             jstr_akey_base64(w, "b", 0, "ab", 0);
             jstr_ukey_base64(w, "B", 0, nullptr, 0);
             jstr_cls_obj(w);
         },
         R"({"i":-3,"u":7,"U":8,"d":0.5,"D":0,"t":true,"f":false,"b":"YWI=","B":null})"},
        {"raw, astr and base64 values",
         [](jstr *w) {
             jstr_opn_arr(w);
             jstr_raw(w, R"({"x":1})", 0);
             jstr_raw(w, nullptr, 0);
             jstr_astr(w, "a\tb", 0);
             jstr_astr(w, nullptr, 0);
             // The prefix goes inside the quotes before the encoded bytes. A length of 3 cuts
             // "pre-cut" to "pre", a null prefix writes only the encoding, and null data writes
             // null whatever the prefix.
             jstr_base64_ex(w, "data:;base64,", 0, "abc", 0);
             jstr_base64_ex(w, "pre-cut", 3, "a", 0);
             jstr_base64_ex(w, nullptr, 0, "ab", 0);
             jstr_base64_ex(w, "p", 0, nullptr, 0);
             // This matches printf's %.1f, which turns the exactly representable 1.25 into 1.2.
             jstr_dbl_rnd(w, 1.25, 1);
             jstr_uint(w, 0);
             jstr_cls_arr(w);
         },
         "[{\"x\":1},null,\"a\tb\",null,\"data:;base64,YWJj\",\"preYQ==\",\"YWI=\",null,1.2,0]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        c.ops(&w.w);
        EXPECT_EQ(c.want, w.text());
    }
}

TEST(JstrWriter, EscapesStringsAndKeys) {
    struct Case {
        std::string in;
        std::string want;  // between the quotes
    };
    const std::string long_run(1000, 'x');
    const Case cases[] = {
        {"\t\x01", R"(\t\u0001)"},
        {"a\0b"s, R"(a\u0000b)"},
        {"\"\\\b\f\n\r\t", R"(\"\\\b\f\n\r\t)"},
        {"\x1f\x7f/", "\\u001F\x7f/"},
        {"caf\xc3\xa9 \xff\xfe", "caf\xc3\xa9 \xff\xfe"},  // UTF-8 and bad bytes pass unchecked
        {"\n\n\n\n\n\n\n\n", R"(\n\n\n\n\n\n\n\n)"},       // grows past the first reservation
        {long_run + "\x02", long_run + R"(\u0002)"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        // Explicit lengths so that NUL bytes count; an empty text is passed by its NUL.
        const int64_t len = static_cast<int64_t>(c.in.size());
        Writer value, key;
        jstr_ustr(&value.w, c.in.data(), len);
        EXPECT_EQ("\"" + std::string(c.want) + "\"", value.text());
        // The key form escapes the same way as the value form and appends the colon.
        jstr_ukey(&key.w, c.in.data(), len);
        EXPECT_EQ("\"" + std::string(c.want) + "\":", key.text());
    }
}

TEST(JstrNumbers, IntegersMatchTheirDecimalText) {
    std::vector<int64_t> values = {0, -1, std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::max()};
    // Around every power of ten, where the digit pairs and the 10^8 split change.
    for (int64_t p = 1;; p *= 10) {
        for (int64_t v : {p - 1, p, p + 1}) {
            values.push_back(v);
            values.push_back(-v);
        }
        if (p == 1000000000000000000) break;
    }
    // The short buffer must hold "-9223372036854775808" plus its NUL, which is 21 bytes.
    char buf[JSTR_NUM_SHORT_SIZE];
    for (int64_t v : values) {
        SCOPED_TRACE(v);
        const std::string want = std::to_string(v);
        EXPECT_EQ(want, jstr_itoa(v));
        EXPECT_EQ(static_cast<int>(want.size()), jstr_itoa_buf(buf, v));
        EXPECT_EQ(want, buf);
        Writer w;
        jstr_int(&w.w, v);
        // cat_int is a raw append, so the two texts join with no comma between them.
        jstr_cat_int(&w.w, v);
        EXPECT_EQ(want + want, w.text());
        // Only nonnegative values pass through the unsigned writer; the unsigned maximum is
        // checked on its own after the loop.
        if (v >= 0) {
            Writer u;
            jstr_uint(&u.w, static_cast<uint64_t>(v));
            EXPECT_EQ(want, u.text());
        }
    }
    Writer u;
    jstr_uint(&u.w, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ("18446744073709551615", u.text());
}

// The number text itself (integers, sixteen digits, seventeen where sixteen would overflow) is
// the string module's and tested there, value by value; the three forms here must write exactly
// that text, and the short buffer must hold the longest of them.
TEST(JstrNumbers, DoublesWriteTheStringModulesNumberText) {
    const double values[] = {
        NAN,
        INFINITY,
        -INFINITY,
        -0.0,
        2.0,
        1e15,
        0.1,
        1.0 / 3,
        -2.5e-7,
        1e20,
        0x1p63,
        -0x1p63,
        0x1p63 - 1024,
        123456789012345.6,
        -std::numeric_limits<double>::max(),
        std::nextafter(std::numeric_limits<double>::max(), 0.0),
        std::nextafter(std::nextafter(std::numeric_limits<double>::max(), 0.0), 0.0),
        std::numeric_limits<double>::denorm_min(),
    };
    char buf[JSTR_NUM_SHORT_SIZE];
    for (const double v : values) {
        // The reference text is whatever str_append_dbl writes for the same value.
        str_builder *b = str_init(0);
        str_append_dbl(b, v);
        const std::string want = b->buf;
        str_free(b);
        SCOPED_TRACE(want);
        // The comparison is strict so that the terminating NUL also fits in the short buffer.
        EXPECT_LT(want.size(), sizeof buf);
        EXPECT_EQ(want, jstr_dtoa(v));
        EXPECT_EQ(static_cast<int>(want.size()), jstr_dtoa_buf(buf, v));
        EXPECT_EQ(want, buf);
        Writer w;
        jstr_dbl(&w.w, v);
        EXPECT_EQ(want, w.text());
    }
}

TEST(JstrNumbers, RoundedDoublesUseFixedDecimalsBelowTwentyFour) {
    struct Case {
        double v;
        int decimals;
        const char *want_dbl_rnd;   // jstr_dbl_rnd
        const char *want_dtoa_rnd;  // jstr_dtoa_rnd and jstr_dtoa_rnd_buf
    };
    // Integral values such as 3.0 drop their decimals, 24 decimals switches to the 16-digit form,
    // and NaN and -0.0 both give "0".
    const Case cases[] = {
        {3.14159, 2, "3.14", "3.14"},
        {3.0, 2, "3", "3"},
        {3.14159, 24, "3.14159", "3.14159"},
        {3.14159, 0, "3", "3"},
        {2.5, 0, "2", "2"},
        {0.1, 23, "0.10000000000000000555112", "0.10000000000000000555112"},
        {3.14159, -1, "3.141590", "3.14159"},  // printf's default of six, or the 16-digit form
        {NAN, 2, "0", "0"},
        {-0.0, 5, "0", "0"},
        {-1.005, 2, "-1.00", "-1.00"},  // the binary value lies below -1.005
    };
    char buf[JSTR_NUM_SIZE];
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.v << " with " << c.decimals);
        Writer w;
        jstr_dbl_rnd(&w.w, c.v, c.decimals);
        EXPECT_EQ(c.want_dbl_rnd, w.text());
        EXPECT_STREQ(c.want_dtoa_rnd, jstr_dtoa_rnd(c.v, c.decimals));
        EXPECT_EQ(static_cast<int>(strlen(c.want_dtoa_rnd)),
                  jstr_dtoa_rnd_buf(buf, c.v, c.decimals));
        EXPECT_STREQ(c.want_dtoa_rnd, buf);
    }
}

TEST(JstrNumbers, RoundedTextEqualsPrintfForEveryDecimalCount) {
    const double values[] = {1e300,     -1e300, 0.1,  -123.456, 1e-300, 5e-324,  0x1p63 + 4096,
                             1e15 + .5, 1e16,   1e22, 1e23,     2.675,  1.0 / 3, -0.000123};
    for (double v : values) {
        for (int d = 0; d <= 30; d++) {
            SCOPED_TRACE(testing::Message() << v << " with " << d);
            // Integral values below 2^63 in magnitude use %.0f, and the rest use %.*f below 24
            // decimals or %.16g from 24 up. For example, 2.675 with d=2 gives "2.67" because its
            // binary value lies just below 2.675, and 1e300 with d=30 gives "1e+300".
            std::string want = v == std::trunc(v) && std::fabs(v) < 0x1p63
                                   ? printf_text("%.*f", 0, v)
                               : d < 24 ? printf_text("%.*f", d, v)
                                        : printf_text("%.*g", 16, v);
            EXPECT_EQ(want, jstr_dtoa_rnd(v, d));
            Writer w;
            jstr_dbl_rnd(&w.w, v, d);
            EXPECT_EQ(want, w.text());
        }
    }
}

// Every writer of doubles in this module on the only values whose 16-digit text can leave the
// double range, the keyed ones and the 16-digit side of the rounded rule included.
TEST(JstrNumbers, LargestDoublesNeverReadBackAsInfinity) {
    // Expected text comes from test::dbl_text, checked against every writer form in this module.
    for (double v : test::top_doubles(6)) {
        const std::string want = test::dbl_text(v);
        SCOPED_TRACE(want);
        char short_buf[JSTR_NUM_SHORT_SIZE], buf[JSTR_NUM_SIZE];
        jstr_dtoa_buf(short_buf, v);
        jstr_dtoa_rnd_buf(buf, v, -1);
        Writer w;
        jstr_opn_obj(&w.w);
        jstr_akey_dbl(&w.w, "a", 1, v);
        jstr_ukey_dbl(&w.w, "u", 1, v);
        jstr_cls_obj(&w.w);
        EXPECT_EQ("{\"a\":" + want + ",\"u\":" + want + "}", w.text());
        Writer r;
        jstr_dbl(&r.w, v);
        // JSTR_FIXED_DECIMALS_MAX + 1 is the first count that takes the 16-digit side of the
        // rounded rule.
        jstr_dbl_rnd(&r.w, v, JSTR_FIXED_DECIMALS_MAX + 1);
        EXPECT_EQ(want + "," + want, r.text());
        for (const std::string &t : {std::string(jstr_dtoa(v)), std::string(jstr_dtoa_rnd(v, 30)),
                                     std::string(short_buf), std::string(buf)}) {
            EXPECT_EQ(want, t);
            // Reading each text back with strtod must give a finite value.
            EXPECT_TRUE(std::isfinite(strtod(t.c_str(), nullptr)));
        }
    }
}

TEST(JstrNumbers, LongestFixedTextFitsEveryBuffer) {
    // The longest text there is: sign, 309 digits, point, 23 decimals.
    const double v = -std::numeric_limits<double>::max();
    const std::string want = printf_text("%.*f", JSTR_FIXED_DECIMALS_MAX, v);
    // JSTR_NUM_SIZE is this longest text plus one byte for its NUL.
    ASSERT_EQ(JSTR_NUM_SIZE - 1, want.size());

    EXPECT_EQ(want, jstr_dtoa_rnd(v, JSTR_FIXED_DECIMALS_MAX));
    // Exactly sized, so the sanitizer sees any byte written past it.
    auto *buf = static_cast<char *>(malloc(JSTR_NUM_SIZE));
    EXPECT_EQ(static_cast<int>(want.size()), jstr_dtoa_rnd_buf(buf, v, JSTR_FIXED_DECIMALS_MAX));
    EXPECT_EQ(want, buf);
    free(buf);

    // A writer with little room must grow to the whole text, not to the usual 32 bytes.
    Writer w;
    // jstr_init(4) gives cap 5 (init n gives n+1, as the lifetime test shows), far below the
    // 334-byte number that follows.
    jstr_init(&w.w, 4);
    jstr_opn_arr(&w.w);
    jstr_dbl_rnd(&w.w, v, JSTR_FIXED_DECIMALS_MAX);
    jstr_dbl_rnd(&w.w, 1e300, 2);
    jstr_cls_arr(&w.w);
    EXPECT_EQ("[" + want + "," + printf_text("%.*f", 2, 1e300) + "]", w.text());
}

TEST(JstrNumbers, TextDoesNotFollowTheProcessLocale) {
    // A locale with a decimal comma, compiled into a private directory; skipped where the
    // machine lacks the locale sources.
    test::TempDir dir;
    const std::string cmd =
        "localedef -i de_DE -f UTF-8 '" + dir.file("de_DE.UTF-8") + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE";
    setenv("LOCPATH", dir.path().c_str(), 1);
    // selecting the locale can still fail after localedef succeeds, so the skip waits until the
    // locale and LOCPATH are restored.
    const bool switched = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    // Captured under the switched locale to prove it uses a decimal comma.
    const std::string local = printf_text("%.*f", 1, 0.5);
    std::string dtoa = jstr_dtoa(0.5), rnd = jstr_dtoa_rnd(3.14159, 2);
    Writer w;
    // A small value is written in exponent form, "1e-07", and the next value follows it after a
    // comma.
    jstr_dbl(&w.w, 1e-7);
    jstr_dbl_rnd(&w.w, 2.5, 1);
    // Restored before any assertion, so a failing ASSERT cannot leave the process in the German
    // locale.
    setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    if (!switched) GTEST_SKIP() << "de_DE cannot be selected";

    ASSERT_EQ("0,5", local);  // the locale took effect
    EXPECT_EQ("0.5", dtoa);
    EXPECT_EQ("3.14", rnd);
    EXPECT_EQ("1e-07,2.5", w.text());
}

TEST(JstrBase64, EncodesWithPadding) {
    struct Case {
        std::string_view in;
        const char *want;
    };
    // The last case covers the '+' and '/' characters of the alphabet, and "\0\xff\x10" shows that
    // embedded NUL and high bytes are encoded.
    const Case cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {"\0\xff\x10"sv, "AP8Q"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        const auto len = static_cast<int64_t>(c.in.size());
        Writer quoted, bare;
        jstr_base64(&quoted.w, c.in.data(), len);
        EXPECT_EQ("\"" + std::string(c.want) + "\"", quoted.text());
        jstr_cat_base64(&bare.w, c.in.data(), len);
        EXPECT_EQ(c.want, bare.text());
    }
}

TEST(JstrLifetime, GrowsByDoublingOrToTheNeedAndResetKeepsTheBlock) {
    Writer w;
    // The first write to a zeroed record allocates exactly the need: 10 bytes plus the NUL makes
    // 11.
    jstr_cat(&w.w, "0123456789", 0);  // all-zero record: exactly the need plus the NUL
    EXPECT_EQ(11u, w.w.cap);
    // The need grows to 12, which is more than 11, so cap doubles to 22.
    jstr_cat(&w.w, "x", 0);  // 11 bytes no longer leave room for the NUL: doubled
    EXPECT_EQ(22u, w.w.cap);
    // The need is 11+40+1 = 52, more than 22 doubled (44), so cap becomes exactly 52.
    jstr_cat(&w.w, std::string(40, 'y').c_str(), 0);  // doubling is not enough: the need
    EXPECT_EQ(52u, w.w.cap);
    EXPECT_EQ("0123456789x" + std::string(40, 'y'), w.text());

    // Reset sets len to 0 but keeps the block and its capacity.
    jstr_reset(&w.w);
    EXPECT_EQ("", w.text());
    EXPECT_EQ(52u, w.w.cap);
    jstr_int(&w.w, 1);  // empty again: no comma
    EXPECT_EQ("1", w.text());

    EXPECT_EQ(0, jstr_free(&w.w));
    EXPECT_EQ(nullptr, w.w.buf);
    EXPECT_EQ(0u, w.w.len);
    EXPECT_EQ(0u, w.w.cap);
    // After free the record is all zero again, so reset and read still work.
    jstr_reset(&w.w);  // a freed record is an empty writer again
    EXPECT_EQ("", w.text());

    Writer sized;
    // init 5 reserves 6 bytes; appending five characters then fits exactly with its NUL and cap
    // does not change.
    jstr_init(&sized.w, 5);
    EXPECT_EQ(6u, sized.w.cap);
    jstr_cat(&sized.w, "abcde", 0);
    EXPECT_EQ(6u, sized.w.cap);
}

TEST(JstrLifetime, LongMessageStaysWellFormed) {
    Writer w;
    std::string want = "[";
    jstr_opn_arr(&w.w);
    // 5000 objects force many growth steps while comma and escape handling must stay correct.
    for (int i = 0; i < 5000; i++) {
        jstr_opn_obj(&w.w);
        jstr_akey_int(&w.w, "i", 0, i);
        jstr_ukey_ustr(&w.w, "s", 0, "q\"", 0);
        jstr_cls_obj(&w.w);
        // Only the first element has no leading comma.
        want += (i ? "," : "") + std::string(R"({"i":)") + std::to_string(i) + R"(,"s":"q\""})";
    }
    jstr_cls_arr(&w.w);
    EXPECT_EQ(want + "]", w.text());
}

}  // namespace
