/*
 * Checks the UTF-8, UTF-16 and UTF-32 helpers: conversion in every direction, lengths, stepping,
 * validation, comparison, case mapping, white space and case-blind search. UTF-16 texts are held
 * one element per uint32_t, and only the low 16 bits decide where such a text ends. Inputs are
 * copied by exact() into heap blocks with no spare room, and the take helpers adopt each result
 * block, copy it out up to its terminator and free it. Most tests walk a table of cases under
 * SCOPED_TRACE, so a failing row names itself.
 */
#include "utf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using U32 = std::vector<uint32_t>;

// The library's result blocks are released with free, so the unique_ptr must call free rather than
// delete.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// Copies into a heap block of exactly the text plus its terminator, so that ASan reports any
// read past the terminator.
std::unique_ptr<char[]> exact(std::string_view bytes) {
    // make_unique<char[]> value-initialises the block, so the extra last byte is the terminator
    // that a string_view does not carry.
    auto p = std::make_unique<char[]>(bytes.size() + 1);
    memcpy(p.get(), bytes.data(), bytes.size());
    return p;
}
// Same layout for wide units: the element after the copied units stays 0 and ends the text.
std::unique_ptr<uint32_t[]> exact(const U32 &units) {
    auto p = std::make_unique<uint32_t[]>(units.size() + 1);
    std::copy(units.begin(), units.end(), p.get());
    return p;
}

// The units of a terminated UTF-16 or UTF-32 text, without the terminator.
U32 units(const uint32_t *s, bool utf16 = false) {
    U32 out;
    while (utf16 ? (*s & 0xFFFF) != 0 : *s != 0) out.push_back(*s++);
    return out;
}
U32 take32(uint32_t *s) {
    // The Owned temporary lives until the end of the full expression, so the block is freed only
    // after units() has copied it.
    return units(Owned<uint32_t>(s).get());
}
U32 take16(uint32_t *s) {
    return units(Owned<uint32_t>(s).get(), true);
}
std::string take8(char *s) {
    // The std::string is built from the pointer before the temporary frees the block, so the
    // returned copy outlives it.
    return Owned<char>(s).get();
}

// Appends the terminator that the take helpers strip, so a decoded result can be compared with a
// terminated input vector.
U32 z(U32 v) {
    v.push_back(0);
    return v;
}

// UTF-8, UTF-16 and UTF-32 forms of the same texts, as Python's str.encode gives them.
struct Forms {
    const char *name;
    std::string_view utf8;
    U32 utf16;
    U32 utf32;
};
// Each row holds one text in all three forms; the UTF-16 vectors hold one 16-bit element per
// entry, so the emoji row has four elements for two code points. The boundaries row lists the code
// points on each side of an encoding-length edge: 0x7F/0x80, 0x7FF/0x800, 0xD7FF/0xE000,
// 0xFFFF/0x10000, and the last one, 0x10FFFF.
const Forms kForms[] = {
    {"empty", "", {}, {}},
    {"ascii",
     "Hello, World!",
     {0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x2C, 0x20, 0x57, 0x6F, 0x72, 0x6C, 0x64, 0x21},
     {0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x2C, 0x20, 0x57, 0x6F, 0x72, 0x6C, 0x64, 0x21}},
    {"latin",
     "\x6E\x61\xC3\xAF\x76\x65\x20\x63\x61\x66\xC3\xA9",
     {0x006E, 0x0061, 0x00EF, 0x0076, 0x0065, 0x0020, 0x0063, 0x0061, 0x0066, 0x00E9},
     {0x006E, 0x0061, 0x00EF, 0x0076, 0x0065, 0x0020, 0x0063, 0x0061, 0x0066, 0x00E9}},
    {"cyrillic",
     "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
     {0x041F, 0x0440, 0x0438, 0x0432, 0x0435, 0x0442},
     {0x041F, 0x0440, 0x0438, 0x0432, 0x0435, 0x0442}},
    {"cjk",
     "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
     {0x65E5, 0x672C, 0x8A9E},
     {0x65E5, 0x672C, 0x8A9E}},
    {"emoji",
     "\xF0\x9F\x98\x80\xF0\x9F\x91\x8D",
     {0xD83D, 0xDE00, 0xD83D, 0xDC4D},
     {0x1F600, 0x1F44D}},
    {"mixed",
     "\x61\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     {0x0061, 0x00E9, 0x20AC, 0xD83D, 0xDE00},
     {0x0061, 0x00E9, 0x20AC, 0x1F600}},
    {"boundaries",
     "\x01\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
     "\xF4\x8F\xBF\xBF",
     {0x0001, 0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF, 0xE000, 0xFFFF, 0xD800, 0xDC00, 0xDBFF,
      0xDFFF},
     {0x0001, 0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF}},
};

// Converts each row in all six directions and checks the counts: strlen counts units (bytes or
// elements), charlen counts code points, and the *_as_* functions predict the size of the output
// from UTF-32 input.
TEST(Conversion, MatchesReferenceEncodings) {
    for (const auto &f : kForms) {
        SCOPED_TRACE(f.name);
        auto u8 = exact(f.utf8);
        auto u16 = exact(f.utf16);
        auto u32 = exact(f.utf32);

        EXPECT_EQ(f.utf32, take32(utf8_to_utf32(u8.get())));
        EXPECT_EQ(f.utf8, take8(utf8_from_utf32(u32.get())));
        EXPECT_EQ(f.utf32, take32(utf16_to_utf32(u16.get())));
        EXPECT_EQ(f.utf16, take16(utf16_from_utf32(u32.get())));
        EXPECT_EQ(f.utf16, take16(utf8_to_utf16(u8.get())));
        EXPECT_EQ(f.utf8, take8(utf16_to_utf8(u16.get())));

        // For "mixed" these give 10 bytes, 5 UTF-16 elements and 4 code points, which are the
        // sizes of that row's three forms.
        EXPECT_EQ(f.utf8.size(), utf8_strlen(u8.get()));
        EXPECT_EQ(f.utf16.size(), utf16_strlen(u16.get()));
        EXPECT_EQ(f.utf32.size(), utf32_strlen(u32.get()));
        EXPECT_EQ(f.utf32.size(), utf8_charlen(u8.get()));
        EXPECT_EQ(f.utf32.size(), utf16_charlen(u16.get()));
        EXPECT_EQ(f.utf8.size(), utf8_strlen_utf32_as_utf8(u32.get()));
        EXPECT_EQ(f.utf16.size(), utf16_strlen_utf32_as_utf16(u32.get()));
    }
}

TEST(Conversion, EveryCodePointRoundTrips) {
    U32 all;
    // Starts at 1, since a 0 would end the text; this is 1114111 code points plus the terminator.
    for (uint32_t c = 1; c <= 0x10FFFF; c++) all.push_back(c);
    all.push_back(0);

    // Surrogate values travel through UTF-8 as they are.
    Owned<char> u8(utf8_from_utf32(all.data()));
    ASSERT_TRUE(u8);
    // The predicted UTF-8 length must equal the length actually written.
    EXPECT_EQ(utf8_strlen_utf32_as_utf8(all.data()), strlen(u8.get()));
    EXPECT_EQ(all.size() - 1, utf8_charlen(u8.get()));
    // z() puts back the terminator that take32 drops, so the whole vector, terminator included, is
    // compared.
    EXPECT_EQ(all, z(take32(utf8_to_utf32(u8.get()))));

    // In UTF-16 adjacent surrogate values would pair up, so they are left out.
    U32 scalars;
    for (uint32_t c : all) {
        // Drops 0xD800 to 0xDFFF; the terminator 0 passes the filter, which is why the counts
        // below subtract one.
        if (c < 0xD800 || c > 0xDFFF) scalars.push_back(c);
    }
    Owned<uint32_t> u16(utf16_from_utf32(scalars.data()));
    ASSERT_TRUE(u16);
    EXPECT_EQ(scalars.size() - 1, utf16_charlen(u16.get()));
    EXPECT_EQ(scalars, z(take32(utf16_to_utf32(u16.get()))));
}

TEST(Conversion, ValuesAboveUnicodeAreDropped) {
    // 0x110000 and 0xFFFFFFFF have no encoding, so both encoders skip them and keep the neighbours
    // on either side.
    const U32 in = {0x41, 0x110000, 0xFFFFFFFF, 0x42, 0};
    EXPECT_EQ("AB", take8(utf8_from_utf32(in.data())));
    EXPECT_EQ((U32{0x41, 0x42}), take16(utf16_from_utf32(in.data())));
}

// Malformed UTF-8 is stepped by lead byte, but a byte that is no continuation byte is never taken
// into a sequence; nothing may be read past the NUL.
struct Lenient {
    const char *name;
    std::string_view in;
    U32 want;
    size_t chars;  // utf8_charlen
};
// The chars column counts the steps that utf8_charlen takes, including steps that decode to
// nothing; for "\xC0\x80\x41" one step covers the dropped two-byte form and one covers 0x41,
// giving 2.
const Lenient kLenient[] = {
    {"overlong two-byte form dropped", "\xC0\x80\x41", {0x41}, 2},
    {"overlong three-byte form dropped", "\xE0\x80\x80\x41", {0x41}, 2},
    {"overlong four-byte form dropped", "\xF0\x80\x80\x80", {}, 1},
    {"surrogate value kept", "\xED\xA0\x80", {0xD800}, 1},
    {"above U+10FFFF dropped", "\xF4\x90\x80\x80", {}, 1},
    {"a byte that is no continuation byte is not taken", "\xC3\x41", {0x41}, 2},
    {"nor in a three-byte sequence", "\xE2\x80\x40\xE2\x41", {0x40, 0x41}, 4},
    {"nor in a four-byte sequence", "\xF0\x9F\x98\x7F", {0x7F}, 2},
    {"lone continuation byte leads four bytes, decoding to nothing", "\x80\x90\x80\x80", {}, 1},
    {"lead bytes F5 to FF dropped", "\xF5\x80\x80\x80\xFF\x80\x80\x80\x41", {0x41}, 3},
    {"two-byte tail cut by the NUL", "\x41\xC3", {0x41}, 1},
    {"three-byte tail cut by the NUL", "\x41\xE2\x82", {0x41}, 1},
    {"four-byte tail cut by the NUL", "\xF0\x9F\x98", {}, 0},
    {"lone lead byte F8", "\xF8", {}, 0},
};

// Both a precise count and an excess count of 100 must stop exactly on the terminator. The
// remaining decoders run only so that ASan can catch a read past the exact-size block.
TEST(Utf8Decoding, IsLenientAndStopsAtTheNul) {
    for (const auto &c : kLenient) {
        SCOPED_TRACE(c.name);
        auto s = exact(c.in);
        EXPECT_EQ(c.want, take32(utf8_to_utf32(s.get())));
        EXPECT_EQ(c.chars, utf8_charlen(s.get()));
        EXPECT_EQ(s.get() + c.in.size(), utf8_forwardchars(s.get(), c.chars));
        EXPECT_EQ(s.get() + c.in.size(), utf8_forwardchars(s.get(), 100));
        // Every function that decodes must stay inside the text too.
        Owned<char> lower(utf8_to_lower(s.get()));
        // The lower-case converter returns null exactly when nothing decodes, which is the case
        // for the rows with an empty want.
        EXPECT_EQ(c.want.empty(), lower == nullptr);
        take16(utf8_to_utf16(s.get()));
        utf8_strcicmp(s.get(), s.get());
        utf8_strcistr(s.get(), "A");
    }
}

TEST(Utf8Decoding, BytesAfterTheNulAreNotPartOfTheText) {
    // The literal has an embedded NUL, so the last byte lies past the terminator; the cut sequence
    // before the NUL must not take the NUL or what follows into it.
    const char s[] = "\x41\xE2\x82\0\xAC";
    EXPECT_EQ((U32{0x41}), take32(utf8_to_utf32(s)));
    EXPECT_EQ(1u, utf8_charlen(s));
}

// utf8_valid is given an explicit length, so an embedded NUL is an ordinary character; the sv
// literals keep that NUL in their size.
TEST(Utf8Validation, AcceptsExactlyWellFormedUtf8) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view in;
        bool want;
    };
    const Case cases[] = {
        {""sv, true},
        {"plain"sv, true},
        {"a\0b"sv, true},  // the NUL is a character here
        {"\xC3\xA9"sv, true},
        {"\xE2\x82\xAC"sv, true},
        {"\xEF\xBF\xBF"sv, true},  // U+FFFF
        {"\xF0\x9F\x98\x80"sv, true},
        {"\xF4\x8F\xBF\xBF"sv, true},  // U+10FFFF
        {"a\xFF-"sv, false},
        {"\x80"sv, false},              // a stray continuation byte
        {"\xC0\x80"sv, false},          // overlong
        {"\xC1\xBF"sv, false},          // overlong
        {"\xE0\x9F\xBF"sv, false},      // overlong
        {"\xF0\x8F\xBF\xBF"sv, false},  // overlong
        {"\xED\xA0\x80"sv, false},      // a surrogate
        {"\xED\xBF\xBF"sv, false},      // a surrogate
        {"\xF4\x90\x80\x80"sv, false},  // above U+10FFFF
        {"\xF5\x80\x80\x80"sv, false},
        {"\xC3\x28"sv, false},  // a continuation byte missing
        {"\xE2\x82\x41"sv, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        auto s = exact(c.in);
        // The exact copy means that a validator reading past the given length touches memory that
        // ASan watches.
        EXPECT_EQ(c.want, utf8_valid(s.get(), c.in.size()));
    }
    // A sequence cut short by the length is no character, whatever follows it; one character
    // tells a sequence cut short from a bad one.
    const std::string_view four = "\xF0\x9F\x98\x80";
    // Each prefix of one to three bytes of a four-byte sequence is rejected, both alone and inside
    // the full buffer whose remaining bytes lie beyond n. utf8_valid_char gives -1 for a sequence
    // cut short by the length.
    for (size_t n = 1; n < four.size(); n++) {
        auto s = exact(four.substr(0, n));
        EXPECT_FALSE(utf8_valid(s.get(), n)) << n;
        EXPECT_FALSE(utf8_valid(four.data(), n)) << n;
        EXPECT_EQ(-1, utf8_valid_char(four.data(), n)) << n;
    }
    // utf8_valid_char looks at one character only, so the extra fifth byte is not examined and the
    // result is the length 4.
    EXPECT_EQ(4, utf8_valid_char("\xF0\x9F\x98\x80\x80", 5));
    EXPECT_EQ(1, utf8_valid_char("\0", 1));
    EXPECT_EQ(0, utf8_valid_char("\xE0\x80", 2));  // bad before its end
    EXPECT_EQ(0, utf8_valid_char("\x80", 1));
    // A length of 0 yields 0, and a null text of length 0 counts as valid.
    EXPECT_EQ(0, utf8_valid_char("a", 0));
    EXPECT_TRUE(utf8_valid(nullptr, 0));
}

TEST(Stepping, ForwardCharsPointsAtCharacterStarts) {
    // U+0061 U+00E9 U+20AC U+1F600: 1 + 2 + 3 + 4 bytes.
    const char *s = "\x61\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // Byte offsets after n characters; from n = 4 on they stay at 10, the terminator.
    const size_t want[] = {0, 1, 3, 6, 10, 10, 10, 10, 10, 10};
    for (size_t n = 0; n < std::size(want); n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(s + want[n], utf8_forwardchars(s, n));
    }
    // After two characters the pointer rests on the lead byte of the third sequence, not inside
    // the second.
    EXPECT_EQ(0xE2, static_cast<unsigned char>(*utf8_forwardchars(s, 2)));

    const U32 w = {0x61, 0xD83D, 0xDE00, 0x62, 0};
    // The surrogate pair counts as one character, so two steps cover three elements.
    const size_t want16[] = {0, 1, 3, 4, 4};
    for (size_t n = 0; n < std::size(want16); n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(w.data() + want16[n], utf16_forwardchars(w.data(), n));
    }
}

// A surrogate outside a pair is one character of its own value, and every walk ends.
struct LoneSurrogate {
    const char *name;
    U32 in;
    U32 want;
};
// In "high before a high" the first high surrogate stands alone and the second pairs with the low
// one, so 0xD800 0xDC00 become 0x10000.
const LoneSurrogate kLoneSurrogates[] = {
    {"high at the end", {0x41, 0xD800}, {0x41, 0xD800}},
    {"high before a non-surrogate", {0xD800, 0x41}, {0xD800, 0x41}},
    {"high before a high", {0xDBFF, 0xD800, 0xDC00}, {0xDBFF, 0x10000}},
    {"low alone", {0xDC00, 0x41}, {0xDC00, 0x41}},
    {"low before high", {0xDC00, 0xD800}, {0xDC00, 0xD800}},
};

// Beyond the checked results, the case-mapping and UTF-8 conversions run only to show that they
// terminate and stay inside the block.
TEST(Utf16Decoding, LoneSurrogatesStandForThemselves) {
    for (const auto &c : kLoneSurrogates) {
        SCOPED_TRACE(c.name);
        auto s = exact(c.in);
        EXPECT_EQ(c.want, take32(utf16_to_utf32(s.get())));
        EXPECT_EQ(c.want.size(), utf16_charlen(s.get()));
        EXPECT_EQ(s.get() + c.in.size(), utf16_forwardchars(s.get(), 100));
        EXPECT_EQ(0, utf16_strcicmp(s.get(), s.get()));
        take16(utf16_to_lower(s.get()));
        take8(utf16_to_utf8(s.get()));
    }
}

TEST(Utf16Decoding, EndsAtTheFirstElementWithZeroLowBits) {
    // 0x10000 has zero low bits, so the text is the single 0x41 and the 0x42 after it is never
    // seen.
    const U32 s = {0x41, 0x10000, 0x42, 0};
    EXPECT_EQ(1u, utf16_strlen(s.data()));
    EXPECT_EQ(1u, utf16_charlen(s.data()));
    EXPECT_EQ((U32{0x41}), take32(utf16_to_utf32(s.data())));
}

// strcat returns where the appended text begins, dst + 3 here, while strcpy returns its
// destination.
TEST(Copies, CatReturnsTheOldEnd) {
    uint32_t dst[8] = {0x61, 0x62, 0x63, 0};
    const U32 more = {0x1F600, 0x64, 0};
    EXPECT_EQ(dst + 3, utf32_strcat(dst, more.data()));
    EXPECT_EQ((U32{0x61, 0x62, 0x63, 0x1F600, 0x64}), units(dst));

    uint32_t copy[8];
    // Fills the buffer with 0xEEEE first, so any write past the copied terminator would show.
    std::fill(std::begin(copy), std::end(copy), 0xEEEE);
    EXPECT_EQ(copy, utf32_strcpy(copy, dst));
    EXPECT_EQ(units(dst), units(copy));
    // The copy holds five units and its terminator at index 5, so index 6 must keep the fill
    // value.
    EXPECT_EQ(0xEEEEu, copy[6]);  // nothing written past the terminator

    uint32_t d16[8] = {0x61, 0};
    const U32 pair = {0xD83D, 0xDE00, 0};
    EXPECT_EQ(d16 + 1, utf16_strcat(d16, pair.data()));
    EXPECT_EQ((U32{0x61, 0xD83D, 0xDE00}), units(d16, true));
    uint32_t c16[8];
    EXPECT_EQ(c16, utf16_strcpy(c16, d16));
    // Reads four elements directly, since units() would stop before the terminator that strcpy
    // must also copy.
    EXPECT_EQ((U32{0x61, 0xD83D, 0xDE00, 0}), U32(c16, c16 + 4));
}

// n is -1 for no limit, and want is the expected result; rows with n < 0 also drive the unlimited
// variant.
struct Cmp {
    const char *a;
    const char *b;
    int n;
    int want;
};
// Any null or empty operand gives -1, and this is checked before n, so even "" against "" with n =
// 0 is -1. Otherwise the result is the difference of the first differing unsigned bytes: "ab"
// against "abc" is 0 - 'c' = -99, 0xFF - 0x01 = 254, 0xC3 - 'e' = 94.
const Cmp kByteCompare[] = {
    {"", "", -1, -1},          {nullptr, nullptr, -1, -1}, {nullptr, "a", -1, -1},
    {"a", nullptr, -1, -1},    {"", "a", -1, -1},          {"a", "", 5, -1},
    {"", "", 0, -1},           {"abc", "abc", -1, 0},      {"abc", "abc", 100, 0},
    {"ab", "abc", -1, -99},    {"abc", "ab", -1, 99},      {"abc", "abd", 2, 0},
    {"abc", "abd", 3, -1},     {"abc", "abd", 0, 0},       {"\xFF", "\x01", -1, 254},
    {"\xC3\xA9", "e", -1, 94},
};

TEST(Compare, ResultRuleForBytes) {
    for (const auto &c : kByteCompare) {
        SCOPED_TRACE(::testing::Message()
                     << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)") << " n=" << c.n);
        EXPECT_EQ(c.want, utf8_strncmp(c.a, c.b, c.n));
        if (c.n < 0) {
            EXPECT_EQ(c.want, utf8_strcmp(c.a, c.b));
        }
    }
}

// Null or empty operands give -1 here as well; otherwise the result is the difference of the first
// differing units.
TEST(Compare, ResultRuleForWideUnits) {
    const U32 empty = {0}, a = {0x61, 0}, big = {0x10FFFF, 0}, one = {1, 0};
    const U32 max = {0xFFFFFFFF, 0}, high = {0x80000001, 0};
    EXPECT_EQ(-1, utf32_strcmp(nullptr, a.data()));
    EXPECT_EQ(-1, utf32_strcmp(a.data(), nullptr));
    EXPECT_EQ(-1, utf32_strcmp(empty.data(), empty.data()));
    EXPECT_EQ(0x10FFFE, utf32_strcmp(big.data(), one.data()));
    // The difference is taken in signed 32-bit arithmetic.
    EXPECT_EQ(-2, utf32_strcmp(max.data(), one.data()));
    EXPECT_EQ(INT_MIN, utf32_strcmp(one.data(), high.data()));

    const U32 x = {0x61, 0x62, 0x63, 0}, y = {0x61, 0x62, 0};
    // The longer text wins by its extra unit minus the terminator: 0x63 - 0.
    EXPECT_EQ(0x63, utf32_strcmp(x.data(), y.data()));
    EXPECT_EQ(0, utf32_strncmp(x.data(), y.data(), 2));

    // UTF-16 compares elements, not code points: U+1F600 and U+1F44D differ in the low half.
    const U32 smile = {0xD83D, 0xDE00, 0}, thumb = {0xD83D, 0xDC4D, 0};
    // The two texts share the high surrogate 0xD83D, so the result is 0xDE00 - 0xDC4D, and a limit
    // of one element sees them as equal.
    EXPECT_EQ(0xDE00 - 0xDC4D, utf16_strcmp(smile.data(), thumb.data()));
    EXPECT_EQ(0, utf16_strncmp(smile.data(), thumb.data(), 1));
    EXPECT_EQ(-1, utf16_strcmp(nullptr, smile.data()));
}

const Cmp kCaseInsensitive[] = {
    {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE", -1, 0},  // ÀÉÎ, àéî
    {"Stra\xC3\x9F"
     "e",
     "STRASSE", -1, 0xDF - 0x73},                                     // no one-to-many mappings
    {"\xCE\xA3\xCE\x99\xCE\xA3", "\xCF\x83\xCE\xB9\xCF\x82", -1, 0},  // ΣΙΣ, σις
    {"\xC4\xB0", "i", -1, 0},                                         // dotted capital I
    {"\xC4\xB1", "I", -1, 0x131 - 0x69},                              // dotless small i
    {"\xE1\xB2\x90", "\xE2\xB4\x80", -1, 0},                          // Mtavruli, Nuskhuri
    {"abc", "ABD", -1, -1},
    {"\xC3\xA9"
     "a",
     "\xC3\x89"
     "B",
     1, 0},  // n counts characters, not bytes
    {"\xC3\xA9"
     "a",
     "\xC3\x89"
     "B",
     2, -1},
    {"", "", -1, -1},
    {"\xC0\x80", "a", -1, -1},  // decodes to no character: counts as empty
};

// The same table runs through the UTF-8, UTF-16 and UTF-32 variants, and each must return the same
// value, which holds only if all of them compare code points.
TEST(Compare, CaseInsensitive) {
    for (const auto &c : kCaseInsensitive) {
        SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b << " n=" << c.n);
        EXPECT_EQ(c.want, utf8_strncicmp(c.a, c.b, c.n));
        if (c.n < 0) {
            EXPECT_EQ(c.want, utf8_strcicmp(c.a, c.b));
        }

        Owned<uint32_t> a16(utf8_to_utf16(c.a)), b16(utf8_to_utf16(c.b));
        EXPECT_EQ(c.want, utf16_strncicmp(a16.get(), b16.get(), c.n));
        Owned<uint32_t> a32(utf8_to_utf32(c.a)), b32(utf8_to_utf32(c.b));
        EXPECT_EQ(c.want, utf32_strncicmp(a32.get(), b32.get(), c.n));
    }
    const U32 a = {0x41, 0};
    EXPECT_EQ(-1, utf32_strcicmp(nullptr, a.data()));
    EXPECT_EQ(-1, utf32_strncicmp(a.data(), nullptr, 1));
}

// Images of single code points under both tables: the ASCII shortcut, entries of the standard,
// and every deviation from it.
struct CaseOf {
    uint32_t cp;
    uint32_t lower;
    uint32_t upper;
};
// Each row gives a code point and its single-code-point images under the lower and upper tables;
// rows that repeat the input in both columns are ones that a table must leave unchanged.
const CaseOf kCases[] = {
    {0x41, 0x61, 0x41},
    {0x5A, 0x7A, 0x5A},
    {0x61, 0x61, 0x41},
    {0x7A, 0x7A, 0x5A},
    {0x40, 0x40, 0x40},
    {0x5B, 0x5B, 0x5B},
    {0x60, 0x60, 0x60},
    {0x7B, 0x7B, 0x7B},
    {0xC0, 0xE0, 0xC0},
    {0xFF, 0xFF, 0x178},
    {0x178, 0xFF, 0x178},
    // Sharp s and dotted/dotless i.
    {0xDF, 0xDF, 0x1E9E},
    {0x1E9E, 0xDF, 0x1E9E},
    {0x130, 0x69, 0x130},
    {0x131, 0x131, 0x49},
    {0x49, 0x69, 0x49},
    // Greek sigmas and theta symbols.
    {0x3A3, 0x3C3, 0x3A3},
    {0x3C3, 0x3C3, 0x3A3},
    {0x3C2, 0x3C3, 0x3A3},
    {0x3F4, 0x3D1, 0x3F4},
    {0x3D1, 0x3D1, 0x3F4},
    {0x398, 0x3B8, 0x398},
    // Georgian: all forms lower-case to Mkhedruli and upper-case to Mtavruli.
    {0x10A0, 0x10D0, 0x1C90},
    {0x10C5, 0x10F5, 0x1CB5},
    {0x10C7, 0x10F7, 0x1CB7},
    {0x10CD, 0x10FD, 0x1CBD},
    {0x10C6, 0x10C6, 0x10C6},
    {0x2D00, 0x10D0, 0x1C90},
    {0x2D25, 0x10F5, 0x1CB5},
    {0x2D27, 0x10F7, 0x1CB7},
    {0x2D2D, 0x10FD, 0x1CBD},
    {0x10D0, 0x10D0, 0x1C90},
    {0x1C90, 0x10D0, 0x1C90},
    {0x1CBF, 0x10FF, 0x1CBF},
    // Kept as they are by the lower-case table.
    {0x1A6, 0x1A6, 0x1A6},
    {0x2126, 0x2126, 0x2126},
    {0x212A, 0x212A, 0x212A},
    {0x212B, 0x212B, 0x212B},
    {0x2132, 0x2132, 0x2132},
    {0x2160, 0x2160, 0x2160},
    {0x216F, 0x216F, 0x216F},
    {0x2183, 0x2183, 0x2183},
    {0x24B6, 0x24B6, 0x24B6},
    {0x24CF, 0x24CF, 0x24CF},
    // Kept as they are by the upper-case table.
    {0xB5, 0xB5, 0xB5},
    {0x17F, 0x17F, 0x17F},
    {0x280, 0x280, 0x280},
    {0x345, 0x345, 0x345},
    {0x3D0, 0x3D0, 0x3D0},
    {0x3D5, 0x3D5, 0x3D5},
    {0x3D6, 0x3D6, 0x3D6},
    {0x3F0, 0x3F0, 0x3F0},
    {0x3F1, 0x3F1, 0x3F1},
    {0x3F5, 0x3F5, 0x3F5},
    {0x1C80, 0x1C80, 0x1C80},
    {0x1C88, 0x1C88, 0x1C88},
    {0x1E9B, 0x1E9B, 0x1E9B},
    {0x1FBE, 0x1FBE, 0x1FBE},
    {0x214E, 0x214E, 0x214E},
    {0x2170, 0x2170, 0x2170},
    {0x217F, 0x217F, 0x217F},
    {0x2184, 0x2184, 0x2184},
    {0x24D0, 0x24D0, 0x24D0},
    {0x24E9, 0x24E9, 0x24E9},
    // Title-case digraphs.
    {0x1C5, 0x1C6, 0x1C4},
    {0x1C8, 0x1C9, 0x1C7},
    {0x1CB, 0x1CC, 0x1CA},
    {0x1F2, 0x1F3, 0x1F1},
    // The last entries, and nothing assigned after Unicode 13.0.
    {0x1E921, 0x1E943, 0x1E921},
    {0x1E943, 0x1E943, 0x1E921},
    {0x2C2F, 0x2C2F, 0x2C2F},
    {0x2C5F, 0x2C5F, 0x2C5F},
    {0xA7C0, 0xA7C0, 0xA7C0},
    {0xA7D0, 0xA7D0, 0xA7D0},
    {0x10570, 0x10570, 0x10570},
    {0x10597, 0x10597, 0x10597},
    {0xA7C7, 0xA7C8, 0xA7C7},
    // Beyond Unicode.
    {0x110000, 0x110000, 0x110000},
    {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
};

// The mapping works in place, so s[0] is reset before upper-casing; the return value is s itself.
TEST(CaseMapping, SingleCodePoints) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "U+" << c.cp);
        uint32_t s[] = {c.cp, 0};
        EXPECT_EQ(c.lower, utf32_strtolwr(s)[0]);
        s[0] = c.cp;
        EXPECT_EQ(c.upper, utf32_strtoupr(s)[0]);
    }
}

// Both tables: how many code points they change, and which is the last.
TEST(CaseMapping, EachTableChanges1386CodePoints) {
    U32 all;
    for (uint32_t c = 1; c <= 0x10FFFF; c++) all.push_back(c);
    all.push_back(0);
    // The function pointer is compared against utf32_strtolwr below to pick the expected last code
    // point.
    for (auto map : {utf32_strtolwr, utf32_strtoupr}) {
        U32 mapped = all;
        ASSERT_EQ(mapped.data(), map(mapped.data()));
        size_t changed = 0;
        uint32_t last = 0;
        for (size_t i = 0; i + 1 < all.size(); i++) {
            // No code point may map to 0, which would cut the text short.
            ASSERT_NE(0u, mapped[i]);
            if (mapped[i] != all[i]) {
                changed++;
                last = all[i];
            }
        }
        EXPECT_EQ(1386u, changed);
        // 1386 changed code points per table; these last values match the 0x1E921 and 0x1E943 rows
        // of kCases.
        EXPECT_EQ(map == utf32_strtolwr ? 0x1E921u : 0x1E943u, last);
    }
}

TEST(CaseMapping, InPlaceLeavesNullAndEmptyAlone) {
    EXPECT_EQ(nullptr, utf32_strtolwr(nullptr));
    EXPECT_EQ(nullptr, utf32_strtoupr(nullptr));
    // The 0x41 after the terminator must stay untouched, which shows that the in-place walk stops
    // at the terminator.
    uint32_t empty[] = {0, 0x41};
    EXPECT_EQ(empty, utf32_strtolwr(empty));
    EXPECT_EQ(0x41u, empty[1]);
}

struct Text {
    const char *in;
    const char *lower;  // nullptr: no result
    const char *upper;
};
// Both the empty text and one that decodes to nothing give a null result from every case mapper.
const Text kTexts[] = {
    {"", nullptr, nullptr},
    {"\xC0\x80", nullptr, nullptr},  // decodes to no character
    {"Hello, World 42!", "hello, world 42!", "HELLO, WORLD 42!"},
    {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE", "\xC3\x80\xC3\x89\xC3\x8E"},
    {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
     "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
     "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2"},  // Привет
    {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83", "\xCE\xA3\xCE\x91\xCE\xA3"},  // ΣΑΣ
    {"\xCF\x83\xCE\xB1\xCF\x82", "\xCF\x83\xCE\xB1\xCF\x83", "\xCE\xA3\xCE\x91\xCE\xA3"},  // σας
    {"Stra\xC3\x9F"
     "e",
     "stra\xC3\x9F"
     "e",
     "STRA\xE1\xBA\x9E"
     "E"},
    {"\xC4\xB0\xC4\xB1", "i\xC4\xB1", "\xC4\xB0I"},
    {"\xE2\x85\xAB\xE2\x92\xB6\xE2\x84\xAA", "\xE2\x85\xAB\xE2\x92\xB6\xE2\x84\xAA",
     "\xE2\x85\xAB\xE2\x92\xB6\xE2\x84\xAA"},                      // Ⅻ Ⓐ Kelvin
    {"\xC2\xB5\xC5\xBF", "\xC2\xB5\xC5\xBF", "\xC2\xB5\xC5\xBF"},  // micro sign, long s
    {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80X"},
};

TEST(CaseMapping, WholeTexts) {
    for (const auto &c : kTexts) {
        SCOPED_TRACE(c.in);
        // check() takes ownership of the result, so the block is freed even when an assertion
        // fails; ASSERT_NE only leaves the lambda.
        auto check = [](char *got, const char *want) {
            Owned<char> owned(got);
            if (!want) {
                EXPECT_EQ(nullptr, got);
            } else {
                ASSERT_NE(nullptr, got);
                EXPECT_STREQ(want, got);
            }
        };
        check(utf8_to_lower(c.in), c.lower);
        check(utf8_to_upper(c.in), c.upper);

        Owned<uint32_t> in16(utf8_to_utf16(c.in));
        // utf8_to_utf16 must return a block even where the case mappers return null, as it does
        // for the empty text.
        ASSERT_TRUE(in16);
        Owned<uint32_t> lower16(utf16_to_lower(in16.get()));
        Owned<uint32_t> upper16(utf16_to_upper(in16.get()));
        check(lower16 ? utf16_to_utf8(lower16.get()) : nullptr, c.lower);
        check(upper16 ? utf16_to_utf8(upper16.get()) : nullptr, c.upper);
    }
}

struct Find {
    const char *haystack;
    const char *needle;
    int at;  // byte offset, -1 for no match
};
// Offsets count bytes from the start of the haystack, dropped sequences included: in "\xC0\x80ab"
// the match for "B" lies at 3, past the two dropped bytes and the 'a'. An empty needle, or one
// that decodes to nothing, gives no match.
const Find kFind[] = {
    {"Hello WORLD", "world", 6},
    {"Hello WORLD", "hello", 0},
    {"Hello WORLD", "D", 10},
    {"Hello WORLD", "worlds", -1},
    {"Hello WORLD", "", -1},
    {"", "a", -1},
    {"ab", "abc", -1},
    {"aaab", "AAB", 1},
    // Partial matches that fail late must restart at the right place, in any case.
    {"aabaabaaab", "AABAAAB", 3},
    {"abABabCab", "ababc", 2},
    {"AaAaB", "aab", 2},
    {"abcabd", "abd", 3},
    // U+0410 U+0430 U+0430 U+0020 U+0411 U+0431 U+0431, needle U+0431 U+0431.
    {"\xD0\x90\xD0\xB0\xD0\xB0\x20\xD0\x91\xD0\xB1\xD0\xB1", "\xD0\xB1\xD0\xB1", 7},
    {"\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\xA3", 6},  // λόγος, ΟΣ
    {"x\xF0\x9F\x98\x80"
     "Ab",
     "aB", 5},
    // A dropped sequence before the match must not shift the answer.
    {"\xC0\x80"
     "ab",
     "B", 3},
    {"\xF5\x80\x80\x80\xC0\x80xyz", "Z", 8},
    {"ab", "\xC0\x80", -1},
};

TEST(WhiteSpace, IsUnicodesWhiteSpaceProperty) {
    // Exactly these 25 values must be white space; U+FEFF is not among them, although
    // utf8_skip_space skips it.
    const std::vector<uint32_t> want = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                        0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                        0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                        0x2029, 0x202F, 0x205F, 0x3000};
    std::vector<uint32_t> got;
    // The loop runs through 0x110000, one past the last code point, to show that a value beyond
    // Unicode is not white space.
    for (uint32_t c = 0; c <= 0x110000; c++)
        if (utf32_isspace(c)) got.push_back(c);
    EXPECT_EQ(want, got);
}

// The run ends at the first character that is neither white space nor a byte order mark, and
// at any sequence that decodes to nothing (an overlong blank, a cut one).
TEST(WhiteSpace, SkipTakesBlanksAndByteOrderMarksInFront) {
    struct Case {
        const char *text;
        size_t skipped;
    };
    // skipped counts bytes; the six ASCII blanks give 6, and U+FEFF, U+0020, U+3000 and U+2028
    // give 3 + 1 + 3 + 3 = 10.
    const Case cases[] = {
        {"", 0},
        {"@", 0},
        {" \t\r\n\v\f@ ", 6},
        {"\xC2\xA0@", 2},                                // U+00A0
        {"\xEF\xBB\xBF@", 3},                            // U+FEFF
        {"\xEF\xBB\xBF \xE3\x80\x80\xE2\x80\xA8@", 10},  // U+FEFF, U+3000, U+2028
        {"\xE2\x80\x8B@", 0},                            // U+200B is no white space
        {" \xC0\xA0@", 1},                               // an overlong blank
        {" \xC2", 1},                                    // cut short by the end
        {" \xE2\x80@", 1},      // U+2000's first two bytes: the "@" is no continuation byte
        {" \xC2\x05@", 1},      // not U+0085
        {" \xC2\xC2\x85@", 1},  // a lead byte stops the run though a blank follows it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text + c.skipped, utf8_skip_space(c.text));
    }
}

TEST(Search, FindsWithoutRegardToCase) {
    for (const auto &c : kFind) {
        SCOPED_TRACE(::testing::Message() << c.haystack << " / " << c.needle);
        // Returns a pointer into the haystack at the start of the match, or null when there is
        // none.
        const char *got = utf8_strcistr(c.haystack, c.needle);
        if (c.at < 0) {
            EXPECT_EQ(nullptr, got);
        } else {
            EXPECT_EQ(c.haystack + c.at, got);
        }
    }
}

TEST(Search, Utf16AndUtf32PointIntoTheHaystack) {
    const U32 hay16 = {0x78, 0xD83D, 0xDE00, 0x41, 0x62, 0}, needle16 = {0x61, 0x42, 0};
    // Index 3 lies after the 'x' and the two-element pair, so UTF-16 results count elements, not
    // characters.
    EXPECT_EQ(hay16.data() + 3, utf16_strcistr(hay16.data(), needle16.data()));
    const U32 pair = {0xD83D, 0xDE00, 0}, low = {0xDE00, 0};
    EXPECT_EQ(hay16.data() + 1, utf16_strcistr(hay16.data(), pair.data()));
    // The needle is only the low half of the pair in the haystack, and a needle must match whole
    // characters.
    EXPECT_EQ(nullptr, utf16_strcistr(hay16.data(), low.data()));  // half a pair is no match

    const U32 hay32 = {0x41, 0x3A3, 0x3C2, 0}, needle32 = {0x3C3, 0x3C3, 0}, empty = {0};
    // Σ and ς both lower-case to σ, so a needle of two σ matches from index 1; an empty or null
    // operand on either side gives null.
    EXPECT_EQ(hay32.data() + 1, utf32_strcistr(hay32.data(), needle32.data()));
    EXPECT_EQ(nullptr, utf32_strcistr(hay32.data(), empty.data()));
    EXPECT_EQ(nullptr, utf32_strcistr(empty.data(), needle32.data()));
    EXPECT_EQ(nullptr, utf32_strcistr(nullptr, needle32.data()));
    EXPECT_EQ(nullptr, utf32_strcistr(hay32.data(), nullptr));
}

}  // namespace
