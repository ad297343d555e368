/*
 * Tests a vector of void pointers whose count, capacity and items are read directly. vector_add
 * and vector_insert double a full buffer, and vector_append grows it by one. vector_delete shifts
 * items down and can halve the buffer. Range-checked get, set, insert and resize leave the vector
 * unchanged on bad input. vector_enum and vector_sort are checked through callbacks, and filled
 * builds each fixture by adding tag(1) to tag(count) into a chosen capacity.
 */
#include "vector.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Distinct, recognisable pointers for slots; never dereferenced.
void *tag(intptr_t n) {
    return reinterpret_cast<void *>(n * 16);
}

std::vector<void *> items_of(const vector *v) {
    return std::vector<void *>(v->items, v->items + v->count);
}

vector *filled(int32_t capacity, int32_t count) {
    vector *v = vector_init(capacity);
    for (int32_t i = 0; i < count; i++) vector_add(v, tag(i + 1));
    return v;
}

TEST(Vector, GrowthSequences) {
    struct Case {
        const char *name;
        int (*add)(vector *, void *);
        std::vector<int32_t> capacities;
    };
    // Add and insert double the capacity starting from 1, while append grows it by exactly one per
    // call.
    const Case cases[] = {
        {"add", vector_add, {1, 2, 4, 4, 8, 8, 8, 8, 16}},
        {"append", vector_append, {1, 2, 3, 4, 5, 6}},
        {"insert at 0", [](vector *v, void *p) { return vector_insert(v, 0, p); }, {1, 2, 4, 4, 8}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vector *v = vector_init(0);
        ASSERT_NE(nullptr, v);
        EXPECT_EQ(nullptr, v->items);
        std::vector<int32_t> seen;
        for (size_t i = 0; i < c.capacities.size(); i++) {
            ASSERT_EQ(0, c.add(v, tag(1)));
            seen.push_back(v->capacity);
        }
        EXPECT_EQ(c.capacities, seen);
        EXPECT_EQ(static_cast<int32_t>(c.capacities.size()), v->count);
        vector_free(v);
    }
}

TEST(Vector, DeleteHalvesWhenAQuarterFull) {
    struct Case {
        int32_t capacity, count, index;
        int32_t want_capacity;
    };
    // A delete halves the capacity when the count left equals capacity / 4 in integer division.
    // For example, 8 with 2 left becomes 4, 7 with 1 left becomes 3, and 8 with 3 left stays 8.
    const Case cases[] = {
        {8, 3, 0, 4},     // 2 left = 8 / 4
        {8, 4, 3, 8},     // 3 left
        {16, 5, 2, 8},    //
        {7, 2, 1, 3},     // 7 / 4 = 1, 7 / 2 = 3
        {4, 2, 0, 2},     //
        {2, 1, 0, 2},     // deleting the only item never shrinks
        {1, 1, 0, 1},     //
        {16, 16, 7, 16},  //
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.count << " del " << c.index);
        vector *v = filled(c.capacity, c.count);
        ASSERT_EQ(c.capacity, v->capacity);
        std::vector<void *> want = items_of(v);
        want.erase(want.begin() + c.index);
        vector_delete(v, c.index);
        EXPECT_EQ(want, items_of(v));
        EXPECT_EQ(c.want_capacity, v->capacity);
        // The slot just past the last item must be cleared to null after the shift.
        EXPECT_EQ(nullptr, v->items[v->count]) << "freed top slot";
        vector_free(v);
    }
}

TEST(Vector, InsertShiftsUpAndGrowsWhenFull) {
    vector *v = filled(4, 4);
    // Inserting into a full capacity-4 vector doubles it to 8, then shifts tag(2) to tag(4) up by
    // one.
    ASSERT_EQ(0, vector_insert(v, 1, tag(9)));
    EXPECT_EQ(8, v->capacity);
    EXPECT_EQ((std::vector<void *>{tag(1), tag(9), tag(2), tag(3), tag(4)}), items_of(v));
    ASSERT_EQ(0, vector_insert(v, v->count, tag(7)));
    ASSERT_EQ(0, vector_insert(v, 0, tag(8)));
    EXPECT_EQ((std::vector<void *>{tag(8), tag(1), tag(9), tag(2), tag(3), tag(4), tag(7)}),
              items_of(v));
    EXPECT_EQ(8, v->capacity);
    vector_free(v);
}

TEST(Vector, OutOfRangeIndexesChangeNothing) {
    vector *v = filled(4, 3);
    const std::vector<void *> before = items_of(v);
    // Index 3 equals the count. It is out of range for get, set and delete, but it is a valid
    // append point for insert, so insert is skipped there.
    for (int32_t index : {-1, 3, 4, INT32_MIN}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(nullptr, vector_get(v, index));
        vector_set(v, index, tag(99));
        vector_delete(v, index);
        if (index != 3) {
            EXPECT_EQ(EINVAL, vector_insert(v, index, tag(99)));
        }
        EXPECT_EQ(before, items_of(v));
        EXPECT_EQ(4, v->capacity);
    }
    vector_set(v, 2, tag(5));
    EXPECT_EQ(tag(5), vector_get(v, 2));
    EXPECT_EQ(tag(1), vector_get(v, 0));
    vector_free(v);
}

TEST(Vector, ResizeNeverDropsItems) {
    vector *v = filled(8, 3);
    // Resizing below the count of 3 is refused. Resizing to exactly 3 shrinks capacity to 3, and
    // an empty vector resized to 0 keeps capacity 1.
    EXPECT_EQ(EINVAL, vector_resize(v, 2));
    EXPECT_EQ(8, v->capacity);
    EXPECT_EQ(0, vector_resize(v, 3));
    EXPECT_EQ(3, v->capacity);
    EXPECT_EQ((std::vector<void *>{tag(1), tag(2), tag(3)}), items_of(v));
    vector_clear(v);
    EXPECT_EQ(0, v->count);
    EXPECT_EQ(0, vector_resize(v, 0));
    EXPECT_EQ(1, v->capacity);
    vector_free(v);
    vector_free(nullptr);
}

// The callbacks are captureless lambdas and plain functions, so they share state through these
// globals. g_results gives the answer for each visit, in order.
vector *g_enum_vec;
std::vector<int32_t> g_visited;
std::vector<int> g_results;

int record_and_answer(int32_t index, void *) {
    g_visited.push_back(index);
    return g_results[g_visited.size() - 1];
}

TEST(Vector, EnumStopsAtTheFirstNonzeroResult) {
    struct Case {
        int32_t count;
        std::vector<int> results;
        int want;
        size_t want_visits;
    };
    const Case cases[] = {
        {3, {0, 0, 7}, 7, 3},
        {3, {5, 0, 0}, 5, 1},
        {3, {0, 0, 0}, 0, 3},
        {0, {}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.results.size());
        vector *v = filled(4, c.count);
        g_visited.clear();
        g_results = c.results;
        EXPECT_EQ(c.want, vector_enum(v, record_and_answer));
        EXPECT_EQ(c.want_visits, g_visited.size());
        vector_free(v);
    }
}

TEST(Vector, EnumRereadsTheCountAfterEachCall) {
    g_enum_vec = filled(4, 4);
    g_visited.clear();
    EXPECT_EQ(0, vector_enum(g_enum_vec, [](int32_t index, void *) {
                  g_visited.push_back(index);
                  // Each visit deletes the last item. After index 0 the count is 3, and after
                  // index 1 it is 2, so index 2 is never reached.
                  vector_delete(g_enum_vec, g_enum_vec->count - 1);
                  return 0;
              }));
    EXPECT_EQ((std::vector<int32_t>{0, 1}), g_visited);
    vector_free(g_enum_vec);
}

TEST(Vector, SortPassesPointersToSlots) {
    char a[] = "pear", b[] = "apple", c[] = "fig";
    vector *v = vector_init(0);
    for (char *s : {a, b, c}) vector_append(v, s);
    vector_sort(v, [](const void *x, const void *y) {
        // The comparator gets pointers to the slots, so each must be dereferenced once to reach
        // the string. The result is apple, fig, pear.
        return strcmp(*static_cast<char *const *>(x), *static_cast<char *const *>(y));
    });
    EXPECT_EQ((std::vector<void *>{b, c, a}), items_of(v));
    vector_free(v);
}

}  // namespace
