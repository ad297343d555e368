#include "text_map.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Every entry the map hands out by iteration, as an ordered model for comparison.
std::map<std::string, void *> contents(const text_map &m) {
    std::map<std::string, void *> out;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&m, &pos)) {
        EXPECT_TRUE(out.emplace(it->key, it->value).second) << "twice: " << it->key;
    }
    return out;
}

void *tag(intptr_t n) {
    return reinterpret_cast<void *>(n * 16 + 8);
}

// A long random run of adds, replaces and removals over a small key space, so that probe runs
// wrap around the table and removals shift entries across the wrap; the map must agree with a
// model after every step, by lookup and by iteration.
TEST(TextMap, AgreesWithAModelThroughGrowthAndRemoval) {
    for (uint32_t flags : {0u, uint32_t(TEXT_MAP_OWN_KEYS)}) {
        SCOPED_TRACE(flags);
        std::vector<std::string> keys;
        for (int i = 0; i < 300; i++) keys.push_back("/projects/p" + std::to_string(i * 7919));
        keys.push_back("");
        text_map m;
        text_map_init(&m, flags);
        std::map<std::string, void *> model;
        std::mt19937 rng(42);
        for (int step = 0; step < 20000; step++) {
            const std::string &k = keys[rng() % keys.size()];
            void *v = tag(step);
            switch (rng() % 3) {
                case 0:
                    ASSERT_EQ(0, text_map_set(&m, k.c_str(), v));
                    model[k] = v;
                    break;
                case 1: {
                    void *old = nullptr;
                    const int rc = text_map_add(&m, k.c_str(), v, &old);
                    if (model.count(k)) {
                        ASSERT_EQ(EEXIST, rc);
                        ASSERT_EQ(model[k], old);
                    } else {
                        ASSERT_EQ(0, rc);
                        model[k] = v;
                    }
                    break;
                }
                default: {
                    void *out = nullptr;
                    const int rc = text_map_remove(&m, k.c_str(), &out);
                    ASSERT_EQ(model.count(k) ? 0 : ENOENT, rc) << k;
                    if (rc == 0) {
                        ASSERT_EQ(model[k], out);
                    }
                    model.erase(k);
                }
            }
            ASSERT_EQ(model.size(), m.count);
            for (const std::string &probe : {k, keys[step % keys.size()]}) {
                auto want = model.find(probe);
                ASSERT_EQ(want == model.end() ? nullptr : want->second,
                          text_map_get(&m, probe.c_str()))
                    << probe << " at step " << step;
            }
            if (step % 997 == 0) {
                ASSERT_EQ(model, contents(m));
            }
        }
        ASSERT_EQ(model, contents(m));
        text_map_free(&m);
        EXPECT_EQ(0u, m.count);
        EXPECT_EQ(nullptr, text_map_get(&m, keys[0].c_str()));
    }
}

TEST(TextMap, OwnedKeysAreCopiesAndBorrowedKeysFollowTheLastSet) {
    char key[] = "alpha";
    text_map own;
    text_map_init(&own, TEXT_MAP_OWN_KEYS);
    ASSERT_EQ(0, text_map_set(&own, key, tag(1)));
    EXPECT_NE(key, text_map_find(&own, "alpha")->key);
    key[0] = 'A';  // the caller's text changes; the map's copy does not
    EXPECT_EQ(tag(1), text_map_get(&own, "alpha"));
    EXPECT_EQ(nullptr, text_map_get(&own, "Alpha"));
    text_map_free(&own);

    // A borrowed key is replaced on set, so that the holder of the old text may free it.
    std::string first = "beta", second = "beta";
    text_map lent;
    text_map_init(&lent, 0);
    ASSERT_EQ(0, text_map_set(&lent, first.c_str(), tag(1)));
    ASSERT_EQ(0, text_map_set(&lent, second.c_str(), tag(2)));
    EXPECT_EQ(second.c_str(), text_map_find(&lent, "beta")->key);
    EXPECT_EQ(tag(2), text_map_get(&lent, "beta"));
    EXPECT_EQ(1u, lent.count);
    text_map_free(&lent);
}

TEST(TextMap, LookupByLengthAndEdgeKeys) {
    text_map m;
    text_map_init(&m, TEXT_MAP_OWN_KEYS);
    EXPECT_EQ(nullptr, text_map_find(&m, "x")) << "empty map";
    EXPECT_EQ(EINVAL, text_map_set(&m, nullptr, tag(1)));
    ASSERT_EQ(0, text_map_set(&m, "users", tag(1)));
    ASSERT_EQ(0, text_map_set(&m, "user", tag(2)));
    ASSERT_EQ(0, text_map_set(&m, "", tag(3)));
    struct Case {
        const char *key;
        int64_t len;
        void *want;
    };
    const Case cases[] = {
        {"users/x", 5, tag(1)},   // a prefix of a longer text
        {"users/x", 4, tag(2)},   //
        {"users", -1, tag(1)},    //
        {"use", -1, nullptr},     // a prefix of a key is not the key
        {"usersx", -1, nullptr},  // nor is a key with more after it
        {"", -1, tag(3)},         //
        {"abc", 0, tag(3)},       // zero length is the empty key
        {"user\0s", 6, nullptr},  // a NUL inside the key matches nothing
        {nullptr, -1, nullptr},   //
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.key ? c.key : "<null>") << "/" << c.len);
        const text_map_item *it = text_map_find_n(&m, c.key, c.len);
        EXPECT_EQ(c.want, it ? it->value : nullptr);
    }
    EXPECT_EQ(ENOENT, text_map_remove(&m, "nope", nullptr));
    text_map_free(&m);
}

}  // namespace
