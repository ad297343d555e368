#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "json_doc.h"

using namespace std::string_view_literals;

namespace {

using Doc = test::JsonDoc;

// The token written out by json_stringify, with its length checked against the text.
std::string written(const json_token *tok, const json_replacement *list = nullptr,
                    int32_t entries = 0) {
    int32_t len = -1;
    char *out = json_stringify_ex(tok, &len, list, entries);
    if (!out) return "(null)";
    std::string s(out, static_cast<size_t>(len));
    EXPECT_EQ(strlen(out), s.size());
    free(out);
    return s;
}

TEST(JsonWrite, WritesCompactTextInTokenOrder) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    const Case cases[] = {
        {R"({"a" : [ 1 , "x\ty" ], "b":null})", R"({"a":[1,"x\ty"],"b":null})"},
        {" [ ] ", "[]"},
        {"{ }", "{}"},
        {R"({"a":{},"b":[[],{}]})", R"({"a":{},"b":[[],{}]})"},
        {"42", "42"},
        {R"("x")", R"("x")"},
        {"[1.50, -0, 1e300, tru, hello]", "[1.50,-0,1e300,tru,hello]"},  // primitives as written
        {R"(["\u00e9\/\"\\", "\b\f\n\r\t\u0001\u001f\u007f"])",
         R"(["é/\"\\","\b\f\n\r\t\u0001\u001F)"
         "\x7f\"]"},
        {R"(["a\u0000b"])", R"(["a\u0000b"])"},
        {R"({"k\n":"v"})", R"({"k\n":"v"})"},  // keys are escaped too
        // Texts the tokenizer accepts beyond JSON keep the shape they have.
        {"[1,,2 3,]", "[1,2,3]"},
        {"{a:1,b2:x}", "{a:1,b2:x}"},
        {R"({"a","b":1})", R"({"a","b":1})"},
        {R"({1"q:2})", R"({1"q:2})"},
        // Tokens that hang below a value are left out.
        {"[1:2,3]", "[1,3]"},
        {R"({"a":1 2,"b":3})", R"({"a":1,"b":3})"},
        {R"({"a":"b":"c"})", R"({"a":"b"})"},
        {"[[]:1,2]", "[[]]"},
        {"[[1]:[2]]", "[[1]]"},
        // Keys given a value after their object closed.
        {"[{a}:1]", "[{a}]"},
        {R"([{"b"}:[2]])", R"([{"b"}])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        Doc d(c.in);
        ASSERT_NE(nullptr, d.root());
        const std::string out = written(d.root());
        EXPECT_EQ(c.want, out);
        // The output reads back into tokens that write the same text again.
        Doc again(out);
        ASSERT_NE(nullptr, again.root());
        EXPECT_EQ(out, written(again.root()));
    }
}

TEST(JsonWrite, WritesAnyTokenWithItsSubtree) {
    Doc d(R"({"a":{"b":[1,{"c":"d"}]},"e":"f"})");
    EXPECT_EQ(R"({"b":[1,{"c":"d"}]})", written(d["a"]));
    EXPECT_EQ(R"([1,{"c":"d"}])", written(d["a/b"]));
    EXPECT_EQ(R"({"c":"d"})", written(d["a/b/1"]));
    EXPECT_EQ(R"("f")", written(d["e"]));
    EXPECT_EQ(R"("e")", written(d["e"] - 1));  // a key alone is a string
    EXPECT_EQ("(null)", written(nullptr));
    int32_t len = 7;
    EXPECT_EQ(nullptr, json_stringify(nullptr, &len));
    EXPECT_EQ(0, len);
}

TEST(JsonWrite, ReplacesValuesInTokenOrder) {
    Doc d(R"({"list":["p1","p2","p3"],"ref":"p2","n":5,"o":{"x":[1]},"k":1})");
    json_token *list = d["list"];
    struct Case {
        const char *name;
        std::vector<json_replacement> entries;
        std::string_view want;
    };
    const Case cases[] = {
        {"drop element, null member",
         {{d["list/1"], nullptr, 0}, {d["ref"], nullptr, 0}},
         R"({"list":["p1","p3"],"ref":null,"n":5,"o":{"x":[1]},"k":1})"},
        {"drop first and last elements",
         {{d["list/0"], nullptr, 0}, {d["list/2"], nullptr, 0}},
         R"({"list":["p2"],"ref":"p2","n":5,"o":{"x":[1]},"k":1})"},
        {"texts, one cut by its length",
         {{d["list/0"], R"("q")", 0}, {d["n"], "123456", 2}},
         R"({"list":["q","p2","p3"],"ref":"p2","n":12,"o":{"x":[1]},"k":1})"},
        {"a container whole",
         {{d["o"], "[]", 0}, {d["k"], "2", 0}},
         R"({"list":["p1","p2","p3"],"ref":"p2","n":5,"o":[],"k":2})"},
        {"keys are not replaced",
         {{d["ref"] - 1, R"("zz")", 0}, {d["k"], "0", 0}},
         R"({"list":["p1","p2","p3"],"ref":"p2","n":5,"o":{"x":[1]},"k":0})"},
        {"an entry out of order is passed over",
         {{d["n"], "6", 0}, {d["list/0"], nullptr, 0}, {nullptr, "x", 0}, {d["k"], "3", 0}},
         R"({"list":["p1","p2","p3"],"ref":"p2","n":6,"o":{"x":[1]},"k":3})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = static_cast<int32_t>(c.entries.size());
        EXPECT_EQ(c.want, written(d.root(), c.entries.data(), n));
        json_buffer b{};
        int32_t len = 0;
        EXPECT_EQ(c.want, json_stringify_ex_buf(&b, d.root(), &len, c.entries.data(), n));
        EXPECT_EQ(static_cast<int32_t>(c.want.size()), len);
        json_free_buffer(&b);
    }
    // Entries outside the written subtree change nothing; the top value itself can be replaced.
    const json_replacement outside[] = {{d["ref"], "1", 0}};
    EXPECT_EQ(R"(["p1","p2","p3"])", written(list, outside, 1));
    const json_replacement top_null[] = {{list, nullptr, 0}};
    EXPECT_EQ("", written(list, top_null, 1));
    const json_replacement top_text[] = {{d["n"], "true", 0}};
    EXPECT_EQ("true", written(d["n"], top_text, 1));
}

TEST(JsonBuffer, ReusesAndGrowsByPowersOfTwo) {
    Doc d(R"({"a":"0123456789","b":[1,2,3]})");
    json_buffer b;
    // The text span is 30 bytes: the first block is the power of two above 33.
    json_init_buffer(&b, d.root());
    EXPECT_EQ(64, b.cap);
    EXPECT_EQ(0, b.len);
    json_free_buffer(&b);
    EXPECT_EQ(nullptr, b.buf);

    json_init_buffer(&b, nullptr);
    int32_t len = -1;
    char *out = json_stringify_buf(&b, d["b"], &len);
    EXPECT_STREQ("[1,2,3]", out);
    EXPECT_EQ(7, len);
    EXPECT_EQ(8, b.cap);  // from 1, doubled until above 7
    out = json_stringify_buf(&b, d.root(), &len);
    EXPECT_STREQ(R"({"a":"0123456789","b":[1,2,3]})", out);
    EXPECT_EQ(32, b.cap);
    out = json_stringify_buf(&b, d["a"], &len);  // a shorter text keeps the block
    EXPECT_STREQ(R"("0123456789")", out);
    EXPECT_EQ(32, b.cap);
    EXPECT_EQ(nullptr, json_stringify_buf(&b, nullptr, &len));
    EXPECT_EQ(0, len);
    EXPECT_STREQ("", b.buf);
    json_free_buffer(&b);
}

TEST(JsonBuffer, EscapesGrowTheTextBeyondTheFirstBlock) {
    // 4096 control bytes become six characters each.
    const std::string in = "[\"" + std::string(4096, '\x01') + "\"]";
    Doc d(in);
    std::string want = "[\"";
    for (int i = 0; i < 4096; i++) want += "\\u0001";
    want += "\"]";
    EXPECT_EQ(want, written(d.root()));
}

TEST(JsonWrite, DeepestNestingNeedsNoRecursion) {
    // The heaviest texts the tokenizer accepts, arrays and objects, written out and reused.
    std::string arrays = std::string(JSON_MAX_WEIGHT, '[') + std::string(JSON_MAX_WEIGHT, ']');
    std::string objects;
    for (int i = 0; i < JSON_MAX_WEIGHT / 2; i++) objects += R"({"a":)";
    objects += "1" + std::string(JSON_MAX_WEIGHT / 2, '}');
    for (const std::string *text : {&arrays, &objects}) {
        Doc d(*text);
        ASSERT_NE(nullptr, d.root());
        EXPECT_EQ(*text, written(d.root()));
        EXPECT_GE(d.ctx().stack_capacity, d.ctx().max_weight);
        EXPECT_EQ(*text, written(d.root()));  // the stack kept in the context serves again
    }
}

}  // namespace
