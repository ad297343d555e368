/*
 * Tests the str codecs: Base64, URL percent-encoding, hexadecimal, UTF-8 checking and UTF-16
 * conversion, backslash-u decoding, and the random text generators. Results the library allocates
 * are held in Owned so that free releases them, while the buffer forms write into arrays sized by
 * the test. Most tests run a table of input, length and expected output, where -1 as a length
 * means the input runs to its NUL. Several tests round-trip every byte or code point, with
 * expectations built by the local helpers pattern and utf8 rather than by the code under test.
 */
#include "str.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Releases the library's allocated results with free, matching the C-style allocation of the codec
// functions.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// Views n decoded bytes as a std::string, so embedded NULs and high bytes compare exactly. n must
// not be negative.
std::string as_string(const uint8_t *p, int32_t n) {
    return std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
}

// Bytes that cover every value, in an order that differs with the length.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    // 37 is odd, so over any 256 consecutive i the low byte takes every value once. Adding n
    // shifts the start for each length: n = 3 gives 3, 40, 77, and so on.
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 37 + n);
    return s;
}

// Reference UTF-8 encoder for any code point, written independently of the code under test.
std::string utf8(uint32_t cp) {
    std::string s;
    // Below 0x80 takes one byte, below 0x800 two, below 0x10000 three, and anything else four.
    // There is no range check, so surrogates and values past U+10FFFF encode too, which lets the
    // check test feed them in.
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // For U+00E9: 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
        s += static_cast<char>(0xC0 | cp >> 6);
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | cp >> 18);
        s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// ---- Base64 ----

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char *plain, *coded;
    };
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plain);
        char buf[32];
        // A length of -1 runs to the NUL. The returned count equals the coded text's strlen, so
        // the terminator is not counted.
        EXPECT_EQ(static_cast<int32_t>(strlen(c.coded)), str_base64_encode_buf(buf, c.plain, -1));
        EXPECT_STREQ(c.coded, buf);
        Owned<char> enc(str_base64_encode(c.plain, static_cast<int32_t>(strlen(c.plain))));
        EXPECT_STREQ(c.coded, enc.get());

        // len starts at -7 so the test can see whether a failed decode touched it.
        int32_t len = -7;
        Owned<uint8_t> dec(str_base64_decode(c.coded, -1, &len));
        if (*c.plain == '\0') {
            // Nothing decodes from an empty text: that is a failure, and the count stays as it was.
            EXPECT_EQ(nullptr, dec);
            EXPECT_EQ(-7, len);
        } else {
            ASSERT_NE(nullptr, dec);
            EXPECT_EQ(c.plain, as_string(dec.get(), len));
        }
    }
    // Null input gives null from both the encoder and the decoder, even with a nonzero count or a
    // null length pointer.
    EXPECT_EQ(nullptr, str_base64_encode(nullptr, 3));
    EXPECT_EQ(nullptr, str_base64_decode(nullptr, -1, nullptr));
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    for (size_t n = 1; n <= 200; n++) {
        SCOPED_TRACE(n);
        const std::string in = pattern(n);
        const auto n32 = static_cast<int32_t>(n);
        Owned<char> enc(str_base64_encode(in.data(), n32));
        const size_t enc_len = strlen(enc.get());
        // Each started group of 3 bytes becomes 4 characters, padded: n = 4 gives (6 / 3) * 4 = 8.
        EXPECT_EQ((n + 2) / 3 * 4, enc_len);
        // encode_size must be strictly larger than the coded length, leaving room at least for the
        // NUL.
        EXPECT_LT(static_cast<int32_t>(enc_len), str_base64_encode_size(n32));
        int32_t len = 0;
        Owned<uint8_t> dec(str_base64_decode(enc.get(), -1, &len));
        ASSERT_NE(nullptr, dec);
        EXPECT_EQ(in, as_string(dec.get(), len));
    }
}

TEST(Base64, EncodeSizeHoldsUpToTheLargestLengthWithoutOverflow) {
    // The expectation is worked out in int64_t. 1610612732 times 4 is more than 32 bits can hold,
    // so the library must reach the same value without wrapping: n = 3 gives 9 and n = 100 gives
    // 138.
    for (int64_t n : {0LL, 1LL, 2LL, 3LL, 100LL, 536870912LL, 1000000001LL, 1610612732LL}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(4 * n / 3 + 5, str_base64_encode_size(static_cast<int32_t>(n)));
    }
}

TEST(Base64, EncodeRefusesACountWhoseSizeWouldWrap) {
    // Refused before a byte is read, so the small buffer is never overrun.
    const char small[4] = "abc";
    // STR_BASE64_ENCODE_MAX is the largest count accepted, and anything above it must return null
    // without reading the buffer.
    EXPECT_EQ(nullptr, str_base64_encode(small, STR_BASE64_ENCODE_MAX + 1));
    EXPECT_EQ(nullptr, str_base64_encode(small, INT32_MAX));
}

TEST(Base64, DecodeTableMatchesAlphabet) {
    const std::string alphabet = str_base64_encode_table;
    ASSERT_EQ(64u, alphabet.size());
    for (int c = 0; c < 256; c++) {
        SCOPED_TRACE(c);
        const size_t at = alphabet.find(static_cast<char>(c));
        // Alphabet characters map to their index, '=' to 0, and every other byte to 128. c != 0 is
        // needed because std::string::find would otherwise be asked for a NUL.
        const int want = c == '=' ? 0 : (c != 0 && at != std::string::npos) ? int(at) : 128;
        EXPECT_EQ(want, str_base64_decode_table[c]);
    }
}

TEST(Base64, DecodeSkipsForeignBytesAndHonoursPadding) {
    struct Case {
        const char *in;
        int32_t n;
        std::optional<std::string> want;
    };
    // Unpadded or short-padded text fails. Whitespace and foreign bytes such as '!' are skipped. A
    // length of 4 decodes only the first group, and empty or whitespace-only text decodes to
    // nothing and fails.
    const Case cases[] = {
        {"TWE=", -1, "Ma"},
        {"TWE", -1, std::nullopt},
        {"Zm9v\r\nYmFy\r\n", -1, "foobar"},
        {" Zm9v\tYm Fy!", -1, "foobar"},
        {"Zm9vYmFy", 4, "foo"},
        {"Zg==Zm9v", -1, "f"},  // the padded group ends the data
        {"Zm9vYg=", -1, std::nullopt},
        {"Z===", -1, std::nullopt},
        {"====", -1, std::nullopt},
        {"", -1, std::nullopt},
        {"\r\n", -1, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        int32_t len = -1;
        Owned<uint8_t> dec(str_base64_decode(c.in, c.n, &len));
        if (!c.want) {
            EXPECT_EQ(nullptr, dec);
            continue;
        }
        ASSERT_NE(nullptr, dec);
        EXPECT_EQ(*c.want, as_string(dec.get(), len));
    }
}

TEST(Base64, DecodeBufDropsIncompleteGroupAndRefusesBadPadding) {
    uint8_t out[16];
    // The full group decodes and the two unpadded characters after it are dropped rather than
    // failing the call. Bad padding or an empty text gives 0 bytes.
    EXPECT_EQ(3, str_base64_decode_buf(out, "Zm9vYg", -1));
    EXPECT_EQ("foo", as_string(out, 3));
    EXPECT_EQ(0, str_base64_decode_buf(out, "Zm9vZ===", -1));
    EXPECT_EQ(0, str_base64_decode_buf(out, "", -1));
}

// Valid means the decoder takes every character: a text it would skip bytes of, cut short or
// refuse is not.
TEST(Base64, ValidOnlyWhenDecodedWhole) {
    struct Case {
        const char *in;
        int32_t n;
        bool want;
    };
    // A length that cuts off at a group boundary still counts as valid. Extra padding, unpadded
    // text, foreign characters and the URL-safe alphabet make the text invalid.
    const Case cases[] = {
        {"aGVsbG8=", -1, true},
        {"TWE=", -1, true},
        {"TQ==", -1, true},
        {"Zm9vYmFy", -1, true},
        {"Zm9v\r\nYm Fy\n", -1, true},
        {"Zm9vYmFy", 4, true},
        {"aGVsbG8", -1, false},  // unpadded
        {"!!!!", -1, false},
        {"QUJD!!!!", -1, false},
        {"SU1QT1JUQU5U====", -1, false},
        {"Zg==Zm9v", -1, false},  // data after the padded group
        {"Zm9vYg=", -1, false},
        {"Z===", -1, false},
        {"====", -1, false},
        {"Zm=9", -1, false},
        {"aGVs-G8_", -1, false},  // URL-safe alphabet
        {"", -1, false},
        {" \r\n", -1, false},
        {nullptr, -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in != nullptr ? c.in : "(null)");
        EXPECT_EQ(c.want, str_base64_valid(c.in, c.n));
    }
}

// ---- URL ----

TEST(Url, EncodeKeepsUnreservedAndEscapesTheRest) {
    const struct {
        const char *in, *want;
    } cases[] = {
        {"a b/\xC3\xBC", "a%20b%2f%c3%bc"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"*+=&?%", "%2a%2b%3d%26%3f%25"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // Escapes come out as lowercase hex, and space becomes %20, not '+'. Only letters, digits
        // and -._~ pass through unescaped.
        Owned<char> enc(str_urlencode_a(c.in, -1));
        EXPECT_STREQ(c.want, enc.get());
    }
    EXPECT_EQ(nullptr, str_urlencode_a(nullptr, -1));
}

TEST(Url, TablesKeepTheirCharacterSets) {
    // The tables are built by the init call, so it runs before any entry is read.
    str_url_encoder_rfc_tables_init();
    for (int c = 0; c < 256; c++) {
        SCOPED_TRACE(c);
        const bool alnum = c < 128 && isalnum(c);
        // str_rfc3986 keeps alphanumerics and -._~ as themselves and holds 0 elsewhere. str_html5
        // keeps alphanumerics and *-._, maps space to '+', and holds 0 elsewhere. The c && guard
        // is there because strchr finds the terminator when asked for 0.
        EXPECT_EQ(alnum || (c && strchr("-._~", c)) ? c : 0, str_rfc3986[c]);
        EXPECT_EQ(alnum || (c && strchr("*-._", c)) ? c : c == ' ' ? '+' : 0, str_html5[c]);
    }
}

TEST(Url, EveryByteRoundTrips) {
    std::string all;
    // Bytes 1 to 255 only: a 0 byte would end the C string, which the decoder reads with -1.
    for (int c = 1; c < 256; c++) all += static_cast<char>(c);
    // 3 bytes per input byte cover the case where every byte becomes %XX, plus 1 for the NUL.
    std::vector<char> enc(3 * all.size() + 1);
    str_urlencode(enc.data(), all.data(), static_cast<int32_t>(all.size()));
    std::vector<char> dec(enc.size());
    str_urldecode(dec.data(), enc.data(), -1);
    EXPECT_EQ(all, std::string(dec.data()));
}

TEST(Url, DecodeTurnsOnlyCompleteEscapesIntoBytes) {
    const struct {
        const char *in;
        int32_t n;
        const char *want;
    } cases[] = {
        {"a%2Fb%zz+c", -1, "a/b%zz+c"},
        {"%41%62%7e", -1, "Ab~"},
        {"100%", -1, "100%"},
        {"%4", -1, "%4"},
        {"%41", 3, "A"},
        {"%41", 2, "%4"},  // the digits must lie within the given length
        {"abc", 2, "ab"},
        {"", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char out[32];
        // Only % with two hex digits becomes a byte. "%zz", a bare or half escape, and '+' pass
        // through as they are, and a given length can cut an escape so it stays literal.
        str_urldecode(out, c.in, c.n);
        EXPECT_STREQ(c.want, out);
    }
}

TEST(Url, DecodeWorksInPlaceAndIgnoresNull) {
    char buf[] = "x%20y%2B";
    // Decoding in place works because each escape shrinks from three characters to one, so writing
    // never overtakes reading. Here %2B becomes '+'.
    str_urldecode(buf, buf, -1);
    EXPECT_STREQ("x y+", buf);
    char keep[] = "keep";
    // A null source must leave the destination as it was.
    str_urldecode(keep, nullptr, -1);
    EXPECT_STREQ("keep", keep);
}

// ---- Hexadecimal ----

TEST(Hex, EncodesEveryByteInUpperCase) {
    std::string all, want;
    for (int c = 0; c < 256; c++) {
        all += static_cast<char>(c);
        char two[3];
        snprintf(two, sizeof two, "%02X", c);
        want += two;
    }
    std::vector<char> out(2 * all.size() + 1);
    // str_hex writes two characters per byte plus a NUL, so the buffer holds 2n + 1.
    str_hex(out.data(), all.data(), static_cast<int32_t>(all.size()));
    EXPECT_EQ(want, out.data());
    Owned<char> a(str_hexa(all.data(), static_cast<int32_t>(all.size())));
    EXPECT_EQ(want, a.get());

    Owned<char> text(str_hexa("Az", -1));
    EXPECT_STREQ("417A", text.get());
    EXPECT_EQ(nullptr, str_hexa(nullptr, 1));

    char untouched[] = "xyz";
    // With -1, str_hex writes nothing, whereas str_hexa treats -1 as running to the NUL.
    str_hex(untouched, "a", -1);
    EXPECT_STREQ("xyz", untouched);
}

TEST(Hex, DecodesWithinCapacityAndLength) {
    const struct {
        const char *hex;
        int32_t cap, n;
        std::string want;
    } cases[] = {
        {"A1B2C3", 2, -1, "\xA1\xB2"},
        {"a1b2c3", 8, 0, "\xA1\xB2\xC3"},
        {"A1B2C3", 8, 4, "\xA1\xB2"},
        {"A1B", 8, -1, "\xA1"},                     // an odd last digit is left over
        {"zz1g", 8, -1, std::string("\0\x10", 2)},  // non-digits count as 0
        {"A1", 0, -1, ""},
        {"", 8, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        uint8_t out[10];
        // The 0xEE fill shows any write past the bytes the decoder reports.
        memset(out, 0xEE, sizeof out);
        // Returns the number of bytes written. cap limits the bytes and n limits the hex
        // characters read, and 0 or -1 reads to the NUL. With cap 2, "A1B2C3" stops after two
        // bytes, and n = 4 stops there too.
        const int32_t got = str_hextobin_ex(out, c.cap, c.hex, c.n);
        ASSERT_EQ(static_cast<int32_t>(c.want.size()), got);
        EXPECT_EQ(c.want, as_string(out, got));
        EXPECT_EQ(0xEE, out[got]) << "wrote past the decoded bytes";
    }
}

TEST(Hex, BinRoundTripsAndNullGivesNull) {
    const std::string in = pattern(300);
    Owned<char> hex(str_hexa(in.data(), static_cast<int32_t>(in.size())));
    int32_t len = 0;
    Owned<uint8_t> bin(str_hextobin(hex.get(), &len));
    ASSERT_NE(nullptr, bin);
    EXPECT_EQ(in, as_string(bin.get(), len));

    // An empty hex text gives a non-null allocation with len 0, which sets it apart from null
    // input.
    Owned<uint8_t> empty(str_hextobin("", &len));
    EXPECT_NE(nullptr, empty);
    EXPECT_EQ(0, len);
    EXPECT_EQ(nullptr, str_hextobin(nullptr, &len));
}

TEST(Hex, PrintsBetweenLineFeeds) {
    testing::internal::CaptureStdout();
    str_printhex("\x00\xFF\x10", 3);
    // stdout is flushed before the capture is read so the buffered output is included. The output
    // is a line feed, uppercase hex, then a line feed.
    fflush(stdout);
    EXPECT_EQ("\n00FF10\n", testing::internal::GetCapturedStdout());
}

// ---- UTF-8 ----

TEST(Utf8Check, FindsTheFirstBadSequence) {
    const struct {
        const char *in;
        int bad;  // offset of the first bad byte, -1 for valid
    } cases[] = {
        {"", -1},
        {"plain ascii", -1},
        {"\xC2\x80 \xDF\xBF", -1},
        {"\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD", -1},
        {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", -1},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", -1},
        {"\xC0\xAF", 0},          // overlong "/"
        {"\xC1\xBF", 0},          // overlong
        {"ab\xE0\x9F\xBF", 2},    // overlong three-byte
        {"\xF0\x8F\xBF\xBF", 0},  // overlong four-byte
        {"\xED\xA0\x80", 0},      // high surrogate
        {"\xED\xBF\xBF", 0},      // low surrogate
        {"\xEF\xBF\xBE", 0},      // U+FFFE
        {"\xEF\xBF\xBF", 0},      // U+FFFF
        {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\xF8\x88\x80\x80\x80", 0},
        {"\xFF", 0},
        {"a\x80", 1},  // stray continuation byte
        {"\xC3\xA9\xBF", 2},
        {"\xE2(\xA1", 0},  // bad continuation
        {"\xC3\xA9\xC3(", 2},
        {"x\xC3", 1},  // cut short by the end
        {"x\xE2\x82", 1},
        {"x\xF0\x9F\x98", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        const char *got = str_utf8_check(c.in);
        // The result is the address of the first bad byte, turned into an offset here, or null
        // when the whole text is valid.
        EXPECT_EQ(c.bad, got ? static_cast<int>(got - c.in) : -1);
    }
    EXPECT_EQ(nullptr, str_utf8_check(nullptr));
}

TEST(Utf8Check, AcceptsEveryScalarValueAndRefusesItsPrefixes) {
    // Code point 0 is skipped because it ends the C string. Surrogates, U+FFFE and U+FFFF must be
    // refused at their first byte, and every strict prefix of a multi-byte form must be refused at
    // its start.
    for (uint32_t cp = 1; cp <= 0x10FFFF; cp++) {
        const std::string s = utf8(cp);
        const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        const bool valid = !surrogate && cp != 0xFFFE && cp != 0xFFFF;
        const char *got = str_utf8_check(s.c_str());
        // FAIL() inside an if, instead of an EXPECT on each of over a million code points, ends
        // the test at the first error rather than flooding the output.
        if (valid != (got == nullptr)) FAIL() << "code point " << std::hex << cp;
        if (got && got != s.c_str()) FAIL() << "wrong position for " << std::hex << cp;
        for (size_t cut = 1; cut < s.size(); cut++) {
            const std::string prefix = s.substr(0, cut);
            if (str_utf8_check(prefix.c_str()) != prefix.c_str())
                FAIL() << "accepted a cut " << std::hex << cp;
        }
    }
}

TEST(Utf16, ConvertsToBigEndianAndDropsWhatItCannotHold) {
    const struct {
        const char *in;
        std::string want;
    } cases[] = {
        {"", ""},
        {"A", std::string("\0A", 2)},
        {"\xC3\xA9", std::string("\0\xE9", 2)},
        {"\xE2\x82\xAC", "\x20\xAC"},
        {"a\xF0\x9F\x98\x80"
         "b",
         std::string("\0a\0b", 4)},  // beyond U+FFFF
        {"\x80x", std::string("\0x", 2)},
        {"x\xC3", std::string("\0x", 2)},
        {"x\xE2\x82", std::string("\0x", 2)},
        // a byte that is no continuation byte is the next character
        {"\xC3\x41", std::string("\0A", 2)},
        {"\xE2\x80@", std::string("\0@", 2)},
        {"\xE2@\x80", std::string("\0@", 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        int32_t len = -1;
        // Output is two big-endian bytes per character. Stray, cut-short and four-byte sequences
        // are dropped rather than failing the call.
        Owned<uint8_t> out(str_utf8tou16(c.in, &len));
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(c.want, as_string(out.get(), len));
    }
    EXPECT_EQ(nullptr, str_utf8tou16(nullptr, nullptr));
}

TEST(Utf16, EveryCodeRoundTripsThroughUtf8) {
    for (uint32_t code = 1; code <= 0xFFFF; code++) {
        char buf[4] = {};
        // Returns the number of UTF-8 bytes written, at most 3 for a 16-bit code, so 4 bytes are
        // enough. Surrogate codes are included here and must round-trip too.
        const int32_t n = str_u16tou8(buf, static_cast<uint16_t>(code));
        const std::string want = utf8(code);
        if (std::string(buf, static_cast<size_t>(n)) != want) FAIL() << std::hex << code;
        int32_t len = 0;
        Owned<uint8_t> back(str_utf8tou16(buf, &len));
        // Puts the two big-endian output bytes back together into one code unit and compares it
        // with the original.
        if (len != 2 || (back.get()[0] << 8 | back.get()[1]) != static_cast<int>(code))
            FAIL() << "round trip " << std::hex << code;
    }
}

TEST(U16Decode, DecodesBackslashUEscapes) {
    const struct {
        const char *in;
        int32_t n;
        const char *want;
    } cases[] = {
        {"x\\u00e9y", -1, "x\xC3\xA9y"},
        {"\\U20AC", -1, "\xE2\x82\xAC"},
        {"\\u0041\\u007A", -1, "Az"},
        {"\\u00zz", -1, "\\u00zz"},
        {"\\u12", -1, "\\u12"},
        {"\\x41 \\", -1, "\\x41 \\"},
        {"ab\\u0041", 7, "ab\\u004"},  // the escape must lie within the length
        {"ab\\u0041", 8, "abA"},
        {"\\\\u0041", -1, "\\\\u0041"},  // an escaped backslash protects the sequence
        {"\\\\\\u0041", -1, "\\\\A"},
        {"", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char out[32];
        // Uppercase \U is taken too. Non-hex or short escapes stay literal, as does an escape cut
        // by the length. A doubled backslash protects the sequence after it, while a third
        // backslash starts an escape.
        str_u16_decode(out, c.in, c.n);
        EXPECT_STREQ(c.want, out);
        Owned<char> a(str_u16_decode_a(c.in, c.n));
        EXPECT_STREQ(c.want, a.get());
    }
    EXPECT_EQ(nullptr, str_u16_decode_a(nullptr, -1));
}

// ---- Random texts ----

struct RandomFn {
    const char *name;
    char *(*fn)(int32_t);
    std::string alphabet;
};
// Alphabet sizes are 16, 34 and 52. Each generator's output must use only its own set.
const RandomFn kRandomFns[] = {
    {"str_random", str_random, "0123456789abcdef"},
    {"str_random_ex", str_random_ex, "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ"},
    {"str_random_password", str_random_password,
     "23456789ABCDEFHKLMNPQRSTUVWXYZabcdefhikmnpqrstuvwxyz"},
};

TEST(Random, LengthsAndAlphabets) {
    for (const auto &f : kRandomFns) {
        SCOPED_TRACE(f.name);
        // The lengths fall on both sides of 8 and 32, plus one long run.
        for (int32_t n : {1, 2, 7, 8, 9, 31, 32, 33, 1000}) {
            SCOPED_TRACE(n);
            Owned<char> s(f.fn(n));
            ASSERT_NE(nullptr, s);
            ASSERT_EQ(static_cast<size_t>(n), strlen(s.get()));
            EXPECT_EQ(std::string::npos, std::string(s.get()).find_first_not_of(f.alphabet));
        }
        // A length of 0 or less gives null, not an empty string.
        EXPECT_EQ(nullptr, f.fn(0));
        EXPECT_EQ(nullptr, f.fn(-1));
        Owned<char> a(f.fn(32)), b(f.fn(32));
        EXPECT_STRNE(a.get(), b.get());
    }
}

// Plain "byte % size" would make some characters of the 34- and 52-character alphabets 7% to
// 19% rarer than the others; with 40000 expected draws per character the standard deviation is
// 0.5%, so a 3% bound stays quiet for a fair draw and catches that bias.
TEST(Random, EveryCharacterIsEquallyLikely) {
    const int per_char = 40000;
    for (const auto &f : kRandomFns) {
        SCOPED_TRACE(f.name);
        // For str_random_ex this is 34 * 40000 = 1360000 characters. The 3% bound is then 1200
        // around each count of 40000.
        const auto n = static_cast<int32_t>(f.alphabet.size()) * per_char;
        Owned<char> s(f.fn(n));
        ASSERT_NE(nullptr, s);
        int count[256] = {};
        for (int32_t i = 0; i < n; i++) count[static_cast<uint8_t>(s.get()[i])]++;
        for (char c : f.alphabet) {
            SCOPED_TRACE(c);
            EXPECT_NEAR(per_char, count[static_cast<uint8_t>(c)], per_char * 0.03);
        }
    }
}

TEST(Random, SeedsTheLibraryGeneratorOnlyOnce) {
    // The first call seeds. srandom(42) then sets a known state, and a second call must leave that
    // state alone, so rand() repeats its earlier value.
    str_random_seed();
    srandom(42);
    const int first = rand();
    srandom(42);
    str_random_seed();  // must not reseed
    EXPECT_EQ(first, rand());
}

}  // namespace
