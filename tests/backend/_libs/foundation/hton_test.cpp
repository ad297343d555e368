/*
 * Checks the byte-order helpers against fixed big-endian byte lists, using guard bytes and odd
 * offsets so that no helper can assume alignment or touch bytes outside its width. Writers are
 * checked first, then readers, and then the value forms against the writers they must match. Float
 * and double patterns are compared as bits, so the round trips must keep NaN payloads and signs
 * exactly.
 */
#include "hton.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes at an odd offset between guard bytes, so both alignment and width are checked.
Bytes written(const std::function<void(void *)> &write, size_t width) {
    // One guard byte before, up to eight written bytes, then one guard byte after, so the widest
    // writer (8 bytes) still has a guard behind it.
    uint8_t buf[1 + 8 + 1];
    memset(buf, 0xEE, sizeof buf);
    write(buf + 1);
    EXPECT_EQ(0xEE, buf[0]);
    // The trailing guard sits right after the expected width; for a 2-byte writer that is buf[3].
    EXPECT_EQ(0xEE, buf[1 + width]) << "wrote past " << width << " bytes";
    return Bytes(buf + 1, buf + 1 + width);
}

// Copies the host's in-memory bytes of a value, so the result of a value form such as htonll can
// be compared byte for byte with what a buffer writer stored.
template <typename T>
Bytes memory_of(T v) {
    Bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

TEST(Hton, WritersStoreMostSignificantByteFirst) {
    struct Case {
        const char *name;
        std::function<void(void *)> write;
        Bytes want;
    };
    const Case cases[] = {
        {"s 0x1234", [](void *b) { htonsb(b, 0x1234); }, {0x12, 0x34}},
        {"s 0xFFFF", [](void *b) { htonsb(b, 0xFFFF); }, {0xFF, 0xFF}},
        {"l", [](void *b) { htonlb(b, 0x01020304); }, {1, 2, 3, 4}},
        {"l high", [](void *b) { htonlb(b, 0xF0000001); }, {0xF0, 0, 0, 1}},
        {"ll", [](void *b) { htonllb(b, 0x0102030405060708); }, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"f 1.0", [](void *b) { htonfb(b, 1.0); }, {0x3F, 0x80, 0, 0}},
        {"f 0.1", [](void *b) { htonfb(b, 0.1); }, {0x3D, 0xCC, 0xCC, 0xCD}},
        {"f -2.5", [](void *b) { htonfb(b, -2.5); }, {0xC0, 0x20, 0, 0}},
        {"f 1e300", [](void *b) { htonfb(b, 1e300); }, {0x7F, 0x80, 0, 0}},
        {"d 1.0", [](void *b) { htondb(b, 1.0); }, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"d -0.0", [](void *b) { htondb(b, -0.0); }, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"d 0.1",
         [](void *b) { htondb(b, 0.1); },
         {0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The expected list's length sets the width, so the guard check falls right after the last
        // byte this writer should store.
        EXPECT_EQ(c.want, written(c.write, c.want.size()));
    }
}

TEST(Hton, ReadersTakeMostSignificantByteFirst) {
    // Read from an odd offset.
    auto at_odd = [](Bytes b) {
        // The leading filler byte makes data() + 1 one byte past the vector's start, so the
        // readers are tried away from the buffer's own start.
        b.insert(b.begin(), 0xEE);
        return b;
    };
    const Bytes ff = at_odd({0xFF, 0xFF}), min16 = at_odd({0x80, 0x00}), s = at_odd({0x12, 0x34});
    // ntohsb yields a signed result: 0xFFFF reads as -1 and 0x8000 as -32768.
    EXPECT_EQ(-1, ntohsb(ff.data() + 1));
    EXPECT_EQ(-32768, ntohsb(min16.data() + 1));
    EXPECT_EQ(0x1234, ntohsb(s.data() + 1));

    const Bytes l = at_odd({0xF1, 2, 3, 4}), ll = at_odd({0xF1, 2, 3, 4, 5, 6, 7, 8});
    // A high first byte (0xF1) checks that the top byte lands in the most significant position.
    EXPECT_EQ(0xF1020304u, ntohlb(l.data() + 1));
    EXPECT_EQ(0xF102030405060708u, ntohllb(ll.data() + 1));

    const Bytes f1 = at_odd({0x3F, 0x80, 0, 0}), f01 = at_odd({0x3D, 0xCC, 0xCC, 0xCD});
    EXPECT_EQ(1.0f, ntohfb(f1.data() + 1));
    EXPECT_EQ(0.1f, ntohfb(f01.data() + 1));
    const Bytes d1 = at_odd({0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(1.0, ntohdb(d1.data() + 1));
}

// The value forms leave in memory exactly the bytes the buffer writers store.
TEST(Hton, ValueFormsHoldNetworkOrderInMemory) {
    const uint64_t ints[] = {0, 1, 0x0102030405060708, 0xFF00000000000000, UINT64_MAX};
    for (uint64_t v : ints) {
        SCOPED_TRACE(v);
        EXPECT_EQ(written([&](void *b) { htonllb(b, v); }, 8), memory_of(htonll(v)));
        EXPECT_EQ(v, ntohll(htonll(v)));
        // Reordering bytes is its own inverse, so converting in either direction gives the same
        // value.
        EXPECT_EQ(htonll(v), ntohll(v));
    }
    const double reals[] = {1.0, -2.5, 0.1, 1e-310, INFINITY};
    for (double d : reals) {
        SCOPED_TRACE(d);
        EXPECT_EQ(written([&](void *b) { htondb(b, d); }, 8), memory_of(htond(d)));
        EXPECT_EQ(d, ntohd(htond(d)));
        const auto f = static_cast<float>(d);
        EXPECT_EQ(written([&](void *b) { htonfb(b, f); }, 4), memory_of(htonf(f)));
        // Bits are compared instead of values, because == would treat -0.0 as equal to 0.0 and
        // would fail for NaN.
        EXPECT_EQ(std::bit_cast<uint32_t>(f), std::bit_cast<uint32_t>(ntohf(htonf(f))));
    }
}

// Signalling NaNs and patterns whose reordered form is a NaN or a subnormal come back bit-exact.
TEST(Hton, FloatPatternsSurviveBitExact) {
    const uint32_t floats[] = {0x7F800001, 0xFFBFFFFF, 0x7FC00000,
                               0x0000807F, 0x3F800000, 0x01807FFF};
    for (uint32_t p : floats) {
        SCOPED_TRACE(testing::Message() << std::hex << p);
        const float f = std::bit_cast<float>(p);
        EXPECT_EQ(p, std::bit_cast<uint32_t>(ntohf(htonf(f))));
        uint8_t buf[4];
        // The integer writer stores the pattern's bytes, so the float reader is checked apart from
        // the float writer.
        htonlb(buf, p);
        EXPECT_EQ(p, std::bit_cast<uint32_t>(ntohfb(buf)));
    }
    const uint64_t doubles[] = {0x7FF0000000000001, 0xFFF7FFFFFFFFFFFF, 0x000000000000F07F,
                                0x3FF0000000000000};
    for (uint64_t p : doubles) {
        SCOPED_TRACE(testing::Message() << std::hex << p);
        const double d = std::bit_cast<double>(p);
        EXPECT_EQ(p, std::bit_cast<uint64_t>(ntohd(htond(d))));
        uint8_t buf[8];
        htondb(buf, d);
        // Reading the written bytes back as an integer shows that htondb stored exactly the
        // pattern, most significant byte first.
        EXPECT_EQ(p, ntohllb(buf));
        EXPECT_EQ(p, std::bit_cast<uint64_t>(ntohdb(buf)));
    }
}

}  // namespace
