/*
 * Checks strlcpy and strlcat against tables of cases, each run on a fresh 8-byte buffer of '#'.
 * Both the returned length and the whole buffer afterwards are compared, so a missing terminator
 * or a byte written past size fails the test.
 */
#include "strl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Destination buffers are 8 bytes of "#" so that a write past size shows.
constexpr size_t kBuf = 8;

TEST(Strlcpy, CopiesWhatFitsAndReportsSourceLength) {
    struct Case {
        const char *src;
        size_t size;
        std::string want;  // the whole buffer afterwards
    };
    // With "abc" in size 3, two bytes and a terminator fit, yet 3 is still returned. Size 0 leaves
    // the buffer untouched.
    const Case cases[] = {
        {"abc", 8, std::string("abc\0####", kBuf)}, {"abc", 4, std::string("abc\0####", kBuf)},
        {"abc", 3, std::string("ab\0#####", kBuf)}, {"abc", 1, std::string("\0#######", kBuf)},
        {"abc", 0, std::string("########", kBuf)},  {"", 8, std::string("\0#######", kBuf)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << " in " << c.size);
        std::string buf(kBuf, '#');
        EXPECT_EQ(strlen(c.src), strlcpy(buf.data(), c.src, c.size));
        EXPECT_EQ(c.want, buf);
    }
}

TEST(Strlcat, AppendsWhatFitsAndReportsLengthTried) {
    struct Case {
        std::string dst;  // initial buffer, kBuf bytes
        const char *src;
        size_t size, result;
        std::string want;
    };
    // The result is the destination length found within size plus the source length: "ab" plus
    // "cdefgh" in 8 gives 2 + 6 = 8 and keeps "abcdefg".
    const Case cases[] = {
        {std::string("ab\0#####", kBuf), "cd", 8, 4, std::string("abcd\0###", kBuf)},
        {std::string("ab\0#####", kBuf), "cdefgh", 8, 8, std::string("abcdefg\0", kBuf)},
        {std::string("ab\0#####", kBuf), "cd", 3, 4, std::string("ab\0#####", kBuf)},
        {std::string("ab\0#####", kBuf), "cd", 4, 4, std::string("abc\0####", kBuf)},
        // No terminator within size: size counts as the destination's length, nothing written.
        {std::string("ab\0#####", kBuf), "cd", 2, 4, std::string("ab\0#####", kBuf)},
        {std::string("########", kBuf), "cd", 8, 10, std::string("########", kBuf)},
        {std::string("ab\0#####", kBuf), "cd", 0, 2, std::string("ab\0#####", kBuf)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << " in " << c.size);
        // Copied so that each case starts from its own initial buffer.
        std::string buf = c.dst;
        EXPECT_EQ(c.result, strlcat(buf.data(), c.src, c.size));
        EXPECT_EQ(c.want, buf);
    }
}

}  // namespace
