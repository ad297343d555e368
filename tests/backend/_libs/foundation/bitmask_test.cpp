/*
 * Checks the bitmask helpers: ceili, an integer division that rounds up, and a bit set stored in
 * bytes whose size changes through bitmask_resize. Each test follows one set through init, resize,
 * set, get, sum, bool, reset and free. The tests check that bits past the size neither show nor
 * count, that bytes given back by a shrink come back zeroed, and that indexes outside the set
 * change nothing.
 */
#include "bitmask.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Bitmask, CeiliRoundsUp) {
    struct Case {
        int32_t a, b, want;
    };
    // Each row holds a, b and the expected ceiling of a/b. For example, 9/8 = 1.125 gives 2, and
    // negatives round up toward zero, so -9/8 = -1.125 gives -1 and -1/8 gives 0. The last row
    // checks that INT32_MAX does not overflow: 2147483647/8 = 268435455.875 rounds up to
    // 268435456.
    const Case cases[] = {{0, 8, 0},
                          {1, 8, 1},
                          {7, 8, 1},
                          {8, 8, 1},
                          {9, 8, 2},
                          {16, 8, 2},
                          {-1, 8, 0},
                          {-9, 8, -1},
                          {10, 3, 4},
                          {9, 3, 3},
                          {INT32_MAX, 8, 268435456}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << "/" << c.b);
        EXPECT_EQ(c.want, ceili(c.a, c.b));
    }
}

TEST(Bitmask, ResizeKeepsBitsAndZeroesAddedBytes) {
    bitmask m;
    bitmask_init(&m);
    ASSERT_EQ(0, bitmask_resize(&m, 10));
    ASSERT_NE(nullptr, m.bits);
    // Ten bits need two bytes, and a fresh resize must leave both zero.
    EXPECT_EQ(0, m.bits[0]);
    EXPECT_EQ(0, m.bits[1]);
    EXPECT_EQ(0, bitmask_get(&m, 10));
    bitmask_set(&m, 3, 1);
    EXPECT_EQ(1, bitmask_sum(&m));
    EXPECT_EQ(1, bitmask_bool(&m));
    // Bit 3 is in byte 0, counted from the lowest bit, so the byte reads 0x08; bit 9 is bit 1 of
    // byte 1, which gives the 0x02 below.
    EXPECT_EQ(0x08, m.bits[0]);

    bitmask_set(&m, 9, 1);
    EXPECT_EQ(0x02, m.bits[1]);
    // Shrinking to 9 bits keeps both bytes but puts bit 9 outside the set, so get reports 0 and
    // sum still counts only bit 3.
    ASSERT_EQ(0, bitmask_resize(&m, 9));
    EXPECT_EQ(0, bitmask_get(&m, 9));
    EXPECT_EQ(1, bitmask_sum(&m));
    EXPECT_EQ(1, bitmask_bool(&m));
    // Growing back within the same last byte does not clear what shrinking left there.
    ASSERT_EQ(0, bitmask_resize(&m, 10));
    EXPECT_EQ(1, bitmask_get(&m, 9));

    // Bytes that shrinking gave back come back zeroed.
    ASSERT_EQ(0, bitmask_resize(&m, 40));
    bitmask_set(&m, 35, 1);
    ASSERT_EQ(0, bitmask_resize(&m, 16));
    ASSERT_EQ(0, bitmask_resize(&m, 40));
    // Bit 35 is in byte 4, which the shrink to 16 bits (two bytes) gave up, so the grow back to 40
    // bits finds it cleared, while bits 3 and 9 in the kept bytes remain.
    EXPECT_EQ(0, bitmask_get(&m, 35));
    EXPECT_EQ(1, bitmask_get(&m, 3));
    EXPECT_EQ(1, bitmask_get(&m, 9));
    EXPECT_EQ(2, bitmask_sum(&m));
    bitmask_free(&m);
}

TEST(Bitmask, EmptiedSetDropsItsArrayAndOldBits) {
    // Zero and each negative size tried empty the set: nbits becomes 0, the array pointer becomes
    // null, and every query answers 0. The later resize back to 12 bits must not bring back bits 0
    // and 11.
    for (int32_t empty : {0, -1, -9, INT32_MIN}) {
        SCOPED_TRACE(empty);
        bitmask m;
        bitmask_init(&m);
        ASSERT_EQ(0, bitmask_resize(&m, 12));
        bitmask_set(&m, 0, 1);
        bitmask_set(&m, 11, 1);
        ASSERT_EQ(0, bitmask_resize(&m, empty));
        EXPECT_EQ(0, m.nbits);
        EXPECT_EQ(nullptr, m.bits);
        EXPECT_EQ(0, bitmask_sum(&m));
        EXPECT_EQ(0, bitmask_bool(&m));
        EXPECT_EQ(0, bitmask_get(&m, 0));
        ASSERT_EQ(0, bitmask_resize(&m, 12));
        EXPECT_EQ(0, bitmask_sum(&m));
        bitmask_free(&m);
    }
}

// Sizes around byte and 64-bit group boundaries; stale bits just past the size must not count.
TEST(Bitmask, SumAndBoolSeeOnlyBitsInsideTheSet) {
    for (int32_t n : {1, 7, 8, 9, 15, 63, 64, 65, 71, 72, 73, 127, 129}) {
        SCOPED_TRACE(n);
        bitmask m;
        bitmask_init(&m);
        ASSERT_EQ(0, bitmask_resize(&m, 136));
        // Every bit from n up to 135 is set before the shrink, so the bytes past the new size hold
        // ones that sum and bool must mask out.
        for (int32_t i = n; i < 136; i++) bitmask_set(&m, i, 1);
        ASSERT_EQ(0, bitmask_resize(&m, n));
        EXPECT_EQ(0, bitmask_sum(&m));
        EXPECT_EQ(0, bitmask_bool(&m));

        for (int32_t i = 0; i < n; i++) {
            bitmask_set(&m, i, 1);
            ASSERT_EQ(1, bitmask_bool(&m)) << "only bit " << i;
            ASSERT_EQ(1, bitmask_sum(&m)) << "only bit " << i;
            bitmask_set(&m, i, 0);
        }
        for (int32_t i = 0; i < n; i += 2) bitmask_set(&m, i, 1);
        // Every even index below n is set; for n = 7 those are 0, 2, 4 and 6, and (7 + 1) / 2 = 4.
        EXPECT_EQ((n + 1) / 2, bitmask_sum(&m));
        // Reset clears the bits but keeps the size, as the next check on nbits shows.
        bitmask_reset(&m);
        EXPECT_EQ(n, m.nbits);
        EXPECT_EQ(0, bitmask_bool(&m));
        bitmask_free(&m);
    }
}

TEST(Bitmask, IndexesOutsideTheSetAreIgnored) {
    bitmask m;
    bitmask_init(&m);
    ASSERT_EQ(0, bitmask_resize(&m, 12));
    // Negative indexes, the first index past the size and both int32_t extremes must neither write
    // a byte nor read as set.
    for (int32_t i : {-1, 12, 15, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(i);
        bitmask_set(&m, i, 1);
        EXPECT_EQ(0, bitmask_get(&m, i));
    }
    EXPECT_EQ(0, m.bits[0]);
    EXPECT_EQ(0, m.bits[1]);
    bitmask_free(&m);
}

}  // namespace
