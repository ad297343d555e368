/*
 * Tests a growable array of fixed-size items stored as raw bytes. vec_init sets the item size and
 * starting capacity. vec_add copies an item into the next slot, or leaves the slot as it is when
 * given null, and returns that slot. vec_reset, vec_sort and vec_free work on the same struct. The
 * tests read count, capacity and data directly to see when growth moves the memory.
 */
#include "vec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The expected capacities follow from growing to twice the new count only when the count passes
// capacity. From 0, the first add makes 2, the third makes 6 and the seventh makes 14.
struct GrowthCase {
    int32_t initial;
    std::vector<int32_t> capacities;  // after each add
};

TEST(Vec, CapacityGrowsToTwiceTheNewCount) {
    const GrowthCase cases[] = {
        {0, {2, 2, 6, 6, 6, 6, 14}},
        {4, {4, 4, 4, 4, 10, 10}},
        {1, {1, 4, 4, 4, 10}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.initial);
        vec v;
        ASSERT_EQ(0, vec_init(&v, sizeof(int), c.initial));
        EXPECT_EQ(c.initial == 0, v.data == nullptr);
        std::vector<int32_t> seen;
        for (int i = 0; i < static_cast<int>(c.capacities.size()); i++) {
            uint8_t *before = v.data;
            const int32_t cap = v.capacity;
            ASSERT_NE(nullptr, vec_add(&v, &i));
            // Data may move only when an add grows the buffer, so an add that fits must keep the
            // old pointer.
            if (v.count <= cap) {
                EXPECT_EQ(before, v.data) << "moved without growing";
            }
            seen.push_back(v.capacity);
        }
        EXPECT_EQ(c.capacities, seen);
        for (int i = 0; i < v.count; i++) EXPECT_EQ(i, reinterpret_cast<int *>(v.data)[i]);
        vec_free(&v);
    }
}

TEST(Vec, AddReturnsTheLastSlotAndCopiesTheItem) {
    struct Item {
        int32_t key;
        char name[12];
    };
    vec v;
    ASSERT_EQ(0, vec_init(&v, sizeof(Item), 0));
    for (int i = 0; i < 20; i++) {
        Item it{i, {}};
        snprintf(it.name, sizeof it.name, "item-%d", i);
        auto *slot = static_cast<Item *>(vec_add(&v, &it));
        ASSERT_EQ(reinterpret_cast<Item *>(v.data) + i, slot);
    }
    ASSERT_EQ(20, v.count);
    auto *items = reinterpret_cast<Item *>(v.data);
    EXPECT_EQ(17, items[17].key);
    EXPECT_STREQ("item-17", items[17].name);
    vec_free(&v);
}

TEST(Vec, AddWithNullLeavesTheSlotAsTheMemoryHoldsIt) {
    vec v;
    ASSERT_EQ(0, vec_init(&v, sizeof(uint32_t), 4));
    const uint32_t marks[] = {0xA1A1A1A1, 0xB2B2B2B2};
    for (auto m : marks) vec_add(&v, &m);
    // Reset drops the count but keeps capacity 4 and the stored bytes, so the null add below finds
    // the first mark still in slot 0.
    vec_reset(&v);
    EXPECT_EQ(0, v.count);
    EXPECT_EQ(4, v.capacity);
    auto *slot = static_cast<uint32_t *>(vec_add(&v, nullptr));
    EXPECT_EQ(reinterpret_cast<uint32_t *>(v.data), slot);
    EXPECT_EQ(0xA1A1A1A1u, *slot);
    EXPECT_EQ(1, v.count);
    vec_free(&v);
}

// Adding a copy of an item the vec already holds must read it before the memory moves.
TEST(Vec, AddingOwnItemSurvivesGrowth) {
    vec v;
    // These are 64-byte items starting from capacity 1. The six adds take the count from 2 to 7,
    // so the buffer grows at counts 2 and 5 while the source of the copy points into it.
    ASSERT_EQ(0, vec_init(&v, 64, 1));
    uint8_t first[64];
    memset(first, 0x5C, sizeof first);
    vec_add(&v, first);
    for (int i = 0; i < 6; i++) {
        const int32_t cap = v.capacity;
        const uint8_t *own = v.data;  // item 0
        auto *slot = static_cast<uint8_t *>(vec_add(&v, own));
        ASSERT_NE(nullptr, slot);
        EXPECT_EQ(0, memcmp(first, slot, sizeof first)) << "capacity " << cap;
    }
    vec_free(&v);
}

TEST(Vec, SortOrdersItemsByTheComparator) {
    vec v;
    ASSERT_EQ(0, vec_init(&v, sizeof(int64_t), 0));
    const int64_t in[] = {5, -3, 9000000000, 0, 5, -7};
    for (auto x : in) vec_add(&v, &x);
    vec_sort(&v, [](const void *a, const void *b) {
        const auto x = *static_cast<const int64_t *>(a), y = *static_cast<const int64_t *>(b);
        // Comparing instead of subtracting keeps the sign right for values past int range, such as
        // 9000000000.
        return (x > y) - (x < y);
    });
    const auto *items = reinterpret_cast<const int64_t *>(v.data);
    EXPECT_EQ((std::vector<int64_t>{-7, -3, 0, 5, 5, 9000000000}),
              std::vector<int64_t>(items, items + v.count));
    vec_free(&v);

    vec empty;
    ASSERT_EQ(0, vec_init(&empty, 8, 0));
    vec_sort(&empty, [](const void *, const void *) { return 0; });
    EXPECT_EQ(0, empty.count);
    vec_free(&empty);
}

}  // namespace
