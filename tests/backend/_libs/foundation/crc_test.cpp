/*
 * Checks crc32, its continuing form crc32_ex, crc32_hex and crc16 against known check values. It
 * also compares them with slow bit-at-a-time references that share no code with the module. The
 * references and pattern supply expected values for every length, offset and split, so the loops
 * reach the module's bulk and tail paths alike.
 */
#include "crc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Bit-at-a-time references: they share no table or code path with the module.
uint32_t crc32_by_bits(const uint8_t *p, size_t n) {
    // Reflected CRC-32: the register starts all ones, and each bit shifts right and folds in
    // 0xEDB88320 when the low bit was set. 0u - (c & 1) makes the mask all ones or zero, and the
    // result is inverted.
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int b = 0; b < 8; b++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

uint16_t modbus_by_bits(const uint8_t *p, size_t n) {
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int b = 0; b < 8; b++) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    }
    return c;
}

// Each byte follows from its index, so the buffer is the same every run, and since 131 is odd, the
// first 256 bytes are all distinct.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + 7);
    return v;
}

TEST(Crc32, CheckValues) {
    struct Case {
        std::string in;
        uint32_t want;
        const char *hex;
    };
    const Case cases[] = {
        {"123456789", 0xCBF43926, "CBF43926"},
        {"", 0, "00000000"},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339, "414FA339"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.want, crc32(c.in.data(), uint32_t(c.in.size())));
        EXPECT_STREQ(c.hex, crc32_hex(c.in.data(), uint32_t(c.in.size())));
    }
    // A null pointer yields 0 here even with a nonzero length.
    EXPECT_EQ(0u, crc32_ex(0xFFFFFFFF, nullptr, 100));
    EXPECT_EQ(0u, crc32(nullptr, 9));
}

// Covers the 64-byte stride, the byte tail and unaligned starts.
TEST(Crc32, MatchesBitRuleForEveryLengthAndOffset) {
    const auto buf = pattern(300);
    for (size_t off = 0; off < 4; off++) {
        for (size_t n = 0; n + off <= 260; n++) {
            SCOPED_TRACE(testing::Message() << "offset " << off << " length " << n);
            ASSERT_EQ(crc32_by_bits(buf.data() + off, n), crc32(buf.data() + off, uint32_t(n)));
        }
    }
}

TEST(Crc32, ContinuesAcrossAnySplit) {
    const auto buf = pattern(200);
    const uint32_t whole = crc32(buf.data(), uint32_t(buf.size()));
    for (size_t cut = 0; cut <= buf.size(); cut++) {
        SCOPED_TRACE(cut);
        uint32_t first = crc32(buf.data(), uint32_t(cut));
        // crc32_ex continues from the complement of an earlier crc32 result; at cut 0, first is 0,
        // so it starts from all ones and must still give the whole-buffer value.
        EXPECT_EQ(whole, crc32_ex(~first, buf.data() + cut, uint32_t(buf.size() - cut)));
    }
}

TEST(Crc16, ModbusValuesWithBytesInFrameOrder) {
    struct Case {
        std::string in;
        uint16_t want;
    };
    const Case cases[] = {
        {"123456789", 0x374B},
        {"", 0xFFFF},
        // Read holding registers 0..9 of unit 1: the frame ends C5 CD.
        {std::string("\x01\x03\x00\x00\x00\x0A", 6), 0xC5CD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(c.want, crc16(c.in.data(), uint32_t(c.in.size())));
    }
    EXPECT_EQ(0xFFFF, crc16(nullptr, 5));
}

TEST(Crc16, MatchesBitRule) {
    const auto buf = pattern(300);
    for (size_t n = 0; n <= buf.size(); n += 7) {
        SCOPED_TRACE(n);
        uint16_t ref = modbus_by_bits(buf.data(), n);
        // crc16 returns the Modbus register with its bytes swapped, so the byte sent first is the
        // high byte: for "123456789" the register 0x4B37 becomes 0x374B.
        EXPECT_EQ(uint16_t(ref << 8 | ref >> 8), crc16(buf.data(), uint32_t(n)));
    }
}

}  // namespace
