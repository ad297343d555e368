// Name/value lists: order, duplicates, ownership on replace, and the typed lookups.
#include "kv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "str.h"

namespace {

// kv_init with capacity 1 grows to hold three items. Duplicate names are kept in push order, and
// lookups return the first match, so "a" reads "1".
TEST(Kv, DuplicatesKeepOrderAndSetReplacesTheFirstFreeingItsTexts) {
    kv_list l;
    kv_init(&l, 1);
    kv_push(&l, "a", "1", 0);
    kv_push(&l, str_dup("a"), str_dup("2"), KV_OWN_NAME | KV_OWN_VALUE);
    kv_push(&l, "b", nullptr, 0);
    EXPECT_EQ(3, l.count);
    EXPECT_GE(l.capacity, 3);
    EXPECT_STREQ("1", kv_value_str(&l, "a", "x"));
    EXPECT_EQ(2, kv_index(&l, "b"));
    // The replaced first item is borrowed; the second keeps its owned texts until kv_free
    // (ASan reports a leak or a double free otherwise).
    kv_set(&l, str_dup("a"), str_dup("3"), KV_OWN_NAME | KV_OWN_VALUE);
    // This replaces the first "a" again and frees the owned texts the previous kv_set put there.
    // The second "a" keeps its owned "2" until kv_free.
    kv_set(&l, "a", "4", 0);
    EXPECT_STREQ("4", kv_value_str(&l, "a", nullptr));
    EXPECT_STREQ("2", l.items[1].value);
    // Setting an absent name appends it, here at index 3.
    kv_set(&l, "c", "5", 0);
    EXPECT_EQ(3, kv_index(&l, "c"));
    kv_free(&l);
    EXPECT_EQ(nullptr, l.items);
    kv_free(nullptr);
}

TEST(Kv, ClearedNamesNeverMatch) {
    kv_list l;
    kv_init(&l, 2);
    kv_push(&l, "Host", "old", 0);
    kv_push(&l, "host", "new", 0);
    // Every lookup skips a null name. So the exact search for "Host" finds nothing, and the
    // case-insensitive search finds index 1.
    l.items[0].name = nullptr;
    EXPECT_EQ(1, kv_index_ci(&l, "HOST"));
    EXPECT_EQ(-1, kv_index(&l, "Host"));
    EXPECT_STREQ("new", kv_value_str_ci(&l, "Host", nullptr));
    kv_free(&l);
}

TEST(Kv, TypedLookupsTellEmptyFromAbsent) {
    kv_list l;
    kv_init(&l, 4);
    kv_push(&l, "Content-Length", "42abc", 0);
    kv_push(&l, "empty", "", 0);
    kv_push(&l, "null", nullptr, 0);
    kv_push(&l, "f", "2.5", 0);
    struct Case {
        const char *name;
        int64_t want;
    };
    const Case ints[] = {{"Content-Length", 42}, {"empty", 0}, {"null", 0}, {"absent", -7}};
    for (const auto &c : ints) {
        SCOPED_TRACE(c.name);
        // Integer lookups read the leading digits, so "42abc" gives 42. They give 0 for an empty
        // or null value, and the default only for an absent name.
        EXPECT_EQ(c.want, kv_value_int(&l, c.name, -7));
    }
    EXPECT_EQ(-7, kv_value_int(&l, "content-length", -7));
    EXPECT_EQ(42, kv_value_int_ci(&l, "content-length", -7));
    EXPECT_DOUBLE_EQ(2.5, kv_value_dbl(&l, "f", 0));
    EXPECT_DOUBLE_EQ(0.0, kv_value_dbl(&l, "empty", 9));
    EXPECT_DOUBLE_EQ(9.0, kv_value_dbl_ci(&l, "G", 9));
    EXPECT_STREQ("42abc", kv_value_str_ci(&l, "CONTENT-LENGTH", nullptr));
    // A present name with a null value returns null, not the default.
    EXPECT_EQ(nullptr, kv_value_str(&l, "null", "d"));
    EXPECT_STREQ("d", kv_value_str(&l, "absent", "d"));
    EXPECT_EQ(-1, kv_index(nullptr, "a"));
    EXPECT_EQ(-1, kv_index(&l, nullptr));
    // A null name is still pushed and counted.
    kv_push(&l, nullptr, "x", 0);
    EXPECT_EQ(4, l.count);
    kv_free(&l);
}

}  // namespace
