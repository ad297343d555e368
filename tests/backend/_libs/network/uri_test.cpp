// URL, path and query splitting in place.
#include "uri.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using test::text_or_null;

// One row of the parse table: the input, the expected return code, then every field expected
// afterwards, where nullptr means the field must be absent.
struct UriCase {
    const char *in;
    int rc;
    const char *scheme, *user, *password, *host;
    int port;
    const char *path, *query, *fragment;
};

TEST(Uri, ParseTable) {
    const UriCase cases[] = {
        {"/a/b?x=1#f", 0, nullptr, nullptr, nullptr, nullptr, 0, "a/b", "x=1", "f"},
        {"/", 0, nullptr, nullptr, nullptr, nullptr, 0, "", nullptr, nullptr},
        {"/p#a?b", 0, nullptr, nullptr, nullptr, nullptr, 0, "p", nullptr, "a?b"},
        {"ws://h:8080/p", 0, "ws", nullptr, nullptr, "h", 8080, "p", nullptr, nullptr},
        {"h", 0, nullptr, nullptr, nullptr, "h", 0, nullptr, nullptr, nullptr},
        {"http://u:p@h/x", 0, "http", "u", "p", "h", 0, "x", nullptr, nullptr},
        {"", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"http://", -1, "http", nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"http://u@h/", -1, "http", "u", nullptr, "h", 0, "", nullptr, nullptr},
        {"http://:80/", -1, "http", nullptr, nullptr, "", 80, "", nullptr, nullptr},
        {"http://h:/", -1, "http", nullptr, nullptr, "h", 0, "", nullptr, nullptr},
        {"://h/", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"http:/h", -1, nullptr, nullptr, nullptr, "http", 0, "h", nullptr, nullptr},
        {"http://@h/", -1, "http", nullptr, nullptr, "@h", 0, "", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // The text is copied into a writable buffer because uri_parse splits it in place.
        std::string text = c.in;
        uri_parts p;
        EXPECT_EQ(c.rc, uri_parse(&p, text.data()));
        EXPECT_EQ(text_or_null(c.scheme), text_or_null(p.scheme));
        EXPECT_EQ(text_or_null(c.user), text_or_null(p.user));
        EXPECT_EQ(text_or_null(c.password), text_or_null(p.password));
        // The host is compared only for successful parses. Port, path, query and fragment are
        // still checked after a failure, which pins what a partial parse leaves behind.
        if (c.rc == 0) {
            EXPECT_EQ(text_or_null(c.host), text_or_null(p.host));
        }
        EXPECT_EQ(c.port, p.port);
        EXPECT_EQ(text_or_null(c.path), text_or_null(p.path));
        EXPECT_EQ(text_or_null(c.query), text_or_null(p.query));
        EXPECT_EQ(text_or_null(c.fragment), text_or_null(p.fragment));
    }
    uri_parts p;
    EXPECT_EQ(-1, uri_parse(&p, nullptr));
    std::string text = "/x";
    ASSERT_EQ(0, uri_parse(&p, text.data()));
    uri_parts *copy = uri_copy(&p);
    // EXPECT_EQ on char pointers compares addresses, so the copy's path must point at the same
    // bytes as the original's.
    EXPECT_EQ(p.path, copy->path);
    free(copy);
}

TEST(Uri, SplitPathSkipsEmptySegmentsAndStopsAtMax) {
    std::string a = "//a//b/";
    char *seg[4];
    // "//a//b/" yields only "a" and "b", because empty segments between slashes are skipped.
    ASSERT_EQ(2, uri_split_path(a.data(), seg, 4));
    EXPECT_STREQ("a", seg[0]);
    EXPECT_STREQ("b", seg[1]);
    // A fresh string is needed because the first split wrote into a.
    std::string b = "//a//b/";
    // With max 1, only the first segment is stored and 1 is returned.
    ASSERT_EQ(1, uri_split_path(b.data(), seg, 1));
    EXPECT_STREQ("a", seg[0]);
    std::string e;
    // An empty string and a null pointer both return -1.
    EXPECT_EQ(-1, uri_split_path(e.data(), seg, 4));
    EXPECT_EQ(-1, uri_split_path(nullptr, seg, 4));
}

TEST(Uri, ParseQueryKeepsTheRestInTheLastItem) {
    struct Case {
        int max;
        int want;
        std::vector<std::pair<std::string, std::string>> items;
    };
    // The last allowed item takes the rest of the text. With max 2, "a=1" is split first, then
    // "b&c=3" splits at its '=' into the name "b&c" and the value "3". "b" alone has no value,
    // which text_or_null shows as "<null>".
    const Case cases[] = {
        {8, 3, {{"a", "1"}, {"b", "<null>"}, {"c", "3"}}},
        {2, 2, {{"a", "1"}, {"b&c", "3"}}},
        {1, 1, {{"a", "1&b&c=3"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max);
        // The text is rebuilt in each row because parsing overwrites its separators.
        std::string text = "a=1&b&c=3";
        uri_query_item items[8];
        ASSERT_EQ(c.want, uri_parse_query(text.data(), '&', items, c.max));
        for (int i = 0; i < c.want; i++) {
            EXPECT_EQ(c.items[size_t(i)].first, items[i].name);
            EXPECT_EQ(c.items[size_t(i)].second, text_or_null(items[i].value));
        }
    }
    std::string e;
    uri_query_item items[2];
    // An empty query returns -1 rather than zero items.
    EXPECT_EQ(-1, uri_parse_query(e.data(), '&', items, 2));
}

}  // namespace
