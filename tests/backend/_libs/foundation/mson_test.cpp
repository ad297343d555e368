#include "mson.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "testutil.h"
#include "tmpdir.h"

using namespace std::string_view_literals;

namespace {

using Tree = std::unique_ptr<mson, decltype(&mson_free)>;

// unique_ptr only calls the deleter for a non-null pointer, so wrapping a failed parse or a null
// node is harmless.
Tree own(mson *node) {
    return Tree(node, &mson_free);
}

// Parses a copy of the text that lives in a block of exactly its length, so the sanitizer
// reports any byte read or written past it.
Tree parse(std::string_view in) {
    // An empty input still gets a one-byte block, so mson_parse receives a real pointer with
    // length 0 and must fail on the content rather than on a null text.
    char *buf = static_cast<char *>(malloc(in.size() ? in.size() : 1));
    memcpy(buf, in.data(), in.size());
    // The buffer has no terminating NUL, so the parser must stop at the given length; the buffer
    // is freed before the tree is used, so any text the tree kept pointing into it would show up
    // as a use after free.
    mson *tree = mson_parse(buf, static_cast<int32_t>(in.size()));
    free(buf);
    return own(tree);
}

// pretty is passed straight to mson_stringify; the writer's result is a heap string owned here and
// freed after it is copied into the std::string.
std::string text(const mson *node, uint8_t pretty = 0) {
    char *t = mson_stringify(node, pretty);
    std::string out = t ? t : "<none>";
    free(t);
    return out;
}

// Compact text of a parsed document; "<none>" when it does not parse.
std::string round_trip(std::string_view in) {
    // The temporary Tree lives until the end of the full expression, so its text is taken before
    // the tree is freed.
    return text(parse(in).get());
}

TEST(MsonText, CompactOutputIsExact) {
    struct Case {
        std::string_view in, want;
    };
    const Case cases[] = {
        // Members come out in key order, whatever order they came in.
        {R"({"b":1,"a":[true,null,"x"],"c":{}})", R"({"a":[true,null,"x"],"b":1,"c":{}})"},
        {R"( { "k" : [ 1 , {} , [] ] } )", R"({"k":[1,{},[]]})"},
        {"[]", "[]"},
        {"{}", "{}"},
        {R"("x")", R"("x")"},
        {" true ", "true"},
        {"null", "null"},
        // Escapes are decoded on reading and written again by the writer's table.
        {R"(["q\"b\\\/\b\f\n\r\t\u0001\u00e9\ud83d\ude00"])",
         "[\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\xc3\xa9\xf0\x9f\x98\x80\"]"},
        {R"({"k\"\n":"v"})", R"({"k\"\n":"v"})"},
        // A NUL inside a text ends it.
        {R"({"a\u0000b":"c\u0000d"})", R"({"a":"c"})"},
        // Numbers by "%.16g"; words that are no number give 0.
        {"[5,0.1,1.50,1e20,-0,1e15,1e16,0.3333333333333333]",
         "[5,0.1,1.5,1e+20,-0,1000000000000000,1e+16,0.3333333333333333]"},
        {"[+3,0x10,1e400,-1e400,abc,-,12abc]", "[3,16,0,0,0,0,12]"},
        {"[tru,fals,nul,nan]", "[true,false,null,null]"},
        // Lenient shapes: primitive keys, repeated keys, keys that cannot be read, stray values.
        {"{a:1,true:2}", R"({"a":1,"true":2})"},
        {R"({"a":1,"a":[2],"a":3})", R"({"a":3})"},
        {R"({"a":[1,2],"a":{"b":1}})", R"({"a":{"b":1}})"},
        {R"({null:1,"b":2})", R"({"b":2})"},
        {R"({"a","b":1})", R"({"b":1})"},
        {R"({"a"})", "{}"},
        // The tokenizer hangs a value after a second colon below the value before it, and what
        // follows below that: the tree has no place for them.
        {R"({"a":1:2,"b":2})", R"({"a":1})"},
        {R"({[1]:2,"c":3})", "{}"},
        {R"({"a":"b":"c"})", R"({"a":"b"})"},
        {"[1,,2,]", "[1,2]"},
        {"[1:2,3]", "[1,3]"},
        {"[[1]:[2],3]", "[[1]]"},
        {R"(["a":[1,[2]],4])", R"(["a",4])"},
        {"[{}:{}]", "[{}]"},
        // Failures give no tree.
        {"", "<none>"},
        {"[1", "<none>"},
        {"[1}", "<none>"},
        {R"({"a":)", "<none>"},
    };
    for (const auto &c : cases) {
        // PrintToString shows the input with escapes, so control bytes and NULs in failing cases
        // stay readable.
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(c.want, round_trip(c.in));
    }
}

// Pretty output indents two blanks per level and writes an empty line between the brackets of an
// empty container.
TEST(MsonText, PrettyOutputSortsKeysAndIndents) {
    struct Case {
        std::string_view in, want;
    };
    const Case cases[] = {
        {R"({"b":1,"a":[true,null,"x"],"c":{}})",
         "{\n"
         "  \"a\": [\n"
         "    true,\n"
         "    null,\n"
         "    \"x\"\n"
         "  ],\n"
         "  \"b\": 1,\n"
         "  \"c\": {\n"
         "\n"
         "  }\n"
         "}"},
        {"{}", "{\n\n}"},
        {"[]", "[\n\n]"},
        {"[[],{}]", "[\n  [\n\n  ],\n  {\n\n  }\n]"},
        {R"({"k\t":"a\"b"})", "{\n  \"k\\t\": \"a\\\"b\"\n}"},
        // Byte order puts upper case and digits before lower case, and bytes from 0x80 last.
        {"{\"b\":1,\"\xc3\xa9\":2,\"B\":3,\"1\":4,\"\":5}",
         "{\n  \"\": 5,\n  \"1\": 4,\n  \"B\": 3,\n  \"b\": 1,\n  \"\xc3\xa9\": 2\n}"},
        {"7", "7"},
        {R"("s")", R"("s")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(c.want, text(parse(c.in).get(), 1));
    }
}

// Freshly created nodes write their default value; a string node with no text writes null, and NaN
// or infinity write 0 in both forms.
TEST(MsonText, NewNodesAndUnwritableNumbers) {
    struct Case {
        mson *node;
        std::string_view want;
    };
    // NaN and minus infinity are set before the table, because setting a value needs a statement
    // rather than an expression.
    mson *nan = mson_create_num();
    mson_set_num(nan, std::nan(""));
    mson *inf = mson_create_num();
    mson_set_num(inf, -std::numeric_limits<double>::infinity());
    const Case cases[] = {
        {mson_create_num(), "0"},
        {mson_create_bool(), "false"},
        {mson_create_str(), "null"},
        {mson_create_null(), "null"},
        {nan, "0"},
        {inf, "0"},
    };
    // Each node is checked compact and pretty: primitives give the same text either way.
    for (const auto &c : cases) {
        Tree node = own(c.node);
        EXPECT_EQ(c.want, text(node.get()));
        EXPECT_EQ(c.want, text(node.get(), 1));
    }
    Tree obj = own(mson_create_obj()), arr = own(mson_create_arr());
    EXPECT_EQ("{}", text(obj.get()));
    EXPECT_EQ("[]", text(arr.get()));
    // A null node yields a null pointer rather than the text "null".
    EXPECT_EQ(nullptr, mson_stringify(nullptr, 0));
}

TEST(MsonText, ParseStaysInsideTheCallersText) {
    // The number is read from its token's bytes only, not from what follows in the buffer.
    char buf[] = "1234";
    // Length 2 over "1234" must give 12, which shows the number is read only from its token's
    // bytes.
    Tree t = own(mson_parse(buf, 2));
    ASSERT_TRUE(t);
    EXPECT_EQ(12, mson_get_num(t.get()));
    // A null text fails even when a length of -1 is given.
    EXPECT_EQ(nullptr, mson_parse(nullptr, -1));
    EXPECT_EQ(nullptr, mson_parse_ex(nullptr));
}

TEST(MsonText, ParseExTakesAnyToken) {
    json_token *root = json_safe(R"({"a":{"b":[1,"x"]},"c":2})", -1);
    ASSERT_NE(nullptr, root);
    // Tokens: { "a" { "b" [ 1 "x" "c" 2; a key gives its own text.
    Tree inner = own(mson_parse_ex(&root[2]));
    Tree key = own(mson_parse_ex(&root[1]));
    Tree last = own(mson_parse_ex(&root[8]));
    // The tokens are freed before the trees are written, which shows each tree holds its own
    // copies of the token texts.
    json_free(root);
    EXPECT_EQ(R"({"b":[1,"x"]})", text(inner.get()));
    EXPECT_EQ(R"("a")", text(key.get()));
    EXPECT_EQ("2", text(last.get()));
}

// Whatever the lenient tokenizer accepts builds a tree whose compact text parses back to
// the same text.
TEST(MsonText, AnyAcceptedTextRoundTrips) {
    // The fixed seed makes the 50000 random strings the same on every run, so a failure can be
    // reproduced from the traced input.
    std::mt19937 rng(7);
    // The alphabet covers every structural character, a quote, a letter, a digit, the 'n' that
    // starts null, and a blank, so short strings reach many of the lenient shapes.
    const std::string_view alphabet = R"([]{}:,"a1n )";
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1), length(1, 14);
    int parsed = 0;
    for (int i = 0; i < 50000; i++) {
        std::string in;
        for (size_t n = length(rng); n > 0; n--) in += alphabet[pick(rng)];
        Tree t = parse(in);
        // Inputs the tokenizer rejects are skipped; only accepted ones must round-trip.
        if (!t) continue;
        parsed++;
        SCOPED_TRACE(in);
        const std::string once = text(t.get());
        // ASSERT stops the test at the first input whose written text changes on a second parse.
        ASSERT_EQ(once, round_trip(once));
        // The pretty text is discarded; the call only makes the pretty writer run on every
        // accepted shape, where the sanitizer can see it.
        text(t.get(), 1);
    }
    // At least 1000 of the random inputs must parse, so the round-trip check never passes on an
    // almost empty sample.
    EXPECT_GT(parsed, 1000);
}

TEST(MsonRead, Conversions) {
    Tree t = parse(R"({"s":"2.5","z":"0","w":"abc","e":"","n":3,"third":0.3333333333333333,)"
                   R"("t":true,"f":false,"nul":null,"o":{"k":[1,"x"]}})");
    ASSERT_TRUE(t);
    const mson *o = t.get();
    struct Case {
        const char *key;
        double num;
        bool flag;
        const char *str;  // nullptr: none
    };
    const Case cases[] = {
        {"s", 2.5, true, "2.5"},
        {"z", 0, false, "0"},
        {"w", 0, false, "abc"},
        {"e", 0, false, ""},
        {"n", 3, true, "3"},
        {"third", 1.0 / 3, true, "0.3333333333333333"},
        {"t", 1, true, "true"},
        {"f", 0, false, "false"},
        {"nul", 0, false, nullptr},
        {"o", 0, false, R"({"k":[1,"x"]})"},
        {"missing", 0, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        // The comparison is exact; "0.3333333333333333" reads back to the same double as 1.0/3.
        EXPECT_EQ(c.num, mson_get_obj_num(o, c.key));
        EXPECT_EQ(c.flag, mson_get_obj_bool(o, c.key));
        const char *s = mson_get_obj_str(o, c.key);
        EXPECT_EQ(c.str ? std::string(c.str) : "<none>", s ? std::string(s) : "<none>");
    }
    // Defaults count only for a missing member.
    EXPECT_EQ(9, mson_get_obj_num_def(o, "missing", 9));
    // "nul" exists, so its own value 0 is returned instead of the default 9.
    EXPECT_EQ(0, mson_get_obj_num_def(o, "nul", 9));
    EXPECT_TRUE(mson_get_obj_bool_def(o, "missing", true));
    EXPECT_FALSE(mson_get_obj_bool_def(o, "f", true));
    EXPECT_STREQ("d", mson_get_obj_str_def(o, "missing", "d"));
    // The member exists as null, so the result is a null pointer and not the default "d".
    EXPECT_EQ(nullptr, mson_get_obj_str_def(o, "nul", "d"));
    EXPECT_STREQ("abc", mson_get_obj_str_def(o, "w", "d"));

    EXPECT_TRUE(mson_check_obj_key(o, "nul"));
    EXPECT_FALSE(mson_check_obj_key(o, "missing"));
    EXPECT_FALSE(mson_check_obj_key(o, nullptr));
    // The inner call returns null because "s" is a string, and the outer call must accept that
    // null and return null.
    EXPECT_EQ(nullptr, mson_get_obj_obj(mson_get_obj_obj(o, "s"), "x"));  // not an object
    // There are ten members in the parsed document.
    EXPECT_EQ(10, mson_count(o));
    EXPECT_EQ(2, mson_count(mson_get_obj_obj(mson_get_obj_obj(o, "o"), "k")));
    // -1 marks a node that is not a container, and also a null node.
    EXPECT_EQ(-1, mson_count(mson_get_obj_obj(o, "s")));
    EXPECT_EQ(-1, mson_count(nullptr));
    EXPECT_EQ(nullptr, mson_get_str(nullptr));
    EXPECT_EQ(0, mson_get_num(nullptr));
}

// A number's text is rebuilt from its value after each set; NaN writes "nan" here and still counts
// as true.
TEST(MsonRead, NumberTextFollowsTheValue) {
    Tree n = own(mson_create_num());
    mson_set_num(n.get(), 3);
    EXPECT_STREQ("3", mson_get_str(n.get()));
    mson_set_num(n.get(), 1e20);
    EXPECT_STREQ("1e+20", mson_get_str(n.get()));
    mson_set_num(n.get(), std::nan(""));
    EXPECT_STREQ("nan", mson_get_str(n.get()));
    EXPECT_TRUE(mson_get_bool(n.get()));

    Tree o = parse(R"({"id":5})");
    EXPECT_STREQ("5", mson_get_obj_str(o.get(), "id"));
    mson_set_obj_num(o.get(), "id", 6);
    EXPECT_STREQ("6", mson_get_obj_str(o.get(), "id"));
    // A container's text is made anew on each call.
    EXPECT_STREQ(R"({"id":6})", mson_get_str(o.get()));
    mson_set_obj_num(o.get(), "id", 7);
    EXPECT_STREQ(R"({"id":7})", mson_get_str(o.get()));
}

// Elements are matched by their text form. "3" finds the number at index 1 before the string at
// index 6, null has no text so "null" is not found, and a non-array gives -1.
TEST(MsonRead, IndexOfComparesTextForms) {
    Tree a = parse(R"(["x",3,true,null,{"k":1},[2],"3"])");
    struct Case {
        const char *text;
        int32_t want;
    };
    const Case cases[] = {
        {"x", 0},   {"3", 1},     {"true", 2}, {R"({"k":1})", 4},
        {"[2]", 5}, {"null", -1}, {"y", -1},   {nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "<null>");
        EXPECT_EQ(c.want, mson_indexof_str(a.get(), c.text));
    }
    Tree o = parse(R"({"x":1})");
    EXPECT_EQ(-1, mson_indexof_str(o.get(), "1"));
}

// Setters replace a member of any type with the new type and add missing keys; a bool of 2 is
// stored as true, and a null text creates a null member.
TEST(MsonChange, SettersConvertMembers) {
    Tree o = parse(R"({"id":"7","s":{"deep":[1,2]},"b":1})");
    EXPECT_EQ(0, mson_set_obj_num(o.get(), "id", 12));
    EXPECT_EQ(0, mson_set_obj_str(o.get(), "s", "txt"));
    EXPECT_EQ(0, mson_set_obj_bool(o.get(), "b", 2));
    EXPECT_EQ(0, mson_set_obj_bool(o.get(), "new", 0));
    EXPECT_EQ(0, mson_set_obj_str(o.get(), "nul", nullptr));
    EXPECT_EQ(R"({"b":true,"id":12,"new":false,"nul":null,"s":"txt"})", text(o.get()));

    // Wrong node types change nothing and answer the type the call needed.
    Tree a = parse("[1]");
    // A node of the wrong type returns the type constant the call needed; a null key or a null
    // node to insert returns -1 instead.
    EXPECT_EQ(MSON_OBJECT, mson_set_obj_num(a.get(), "k", 1));
    EXPECT_EQ(MSON_OBJECT, mson_set_obj_str(nullptr, "k", "v"));
    EXPECT_EQ(MSON_ARRAY, mson_add_arr_str(o.get(), "v"));
    EXPECT_EQ(MSON_NUMBER, mson_set_num(a.get(), 1));
    EXPECT_EQ(MSON_STRING, mson_set_str(mson_get_obj_obj(o.get(), "id"), "v"));
    EXPECT_EQ(MSON_BOOL, mson_set_bool(mson_get_obj_obj(o.get(), "id"), 1));
    EXPECT_EQ(-1, mson_set_obj_num(o.get(), nullptr, 1));
    EXPECT_EQ(-1, mson_set_obj_obj(o.get(), "k", nullptr));
    EXPECT_EQ(R"({"b":true,"id":12,"new":false,"nul":null,"s":"txt"})", text(o.get()));
    EXPECT_EQ("[1]", text(a.get()));

    mson *str = mson_create_str();
    EXPECT_EQ(0, mson_set_str(str, "v"));
    // The replaced number is freed and str is owned by the object from here on.
    EXPECT_EQ(0, mson_set_obj_obj(o.get(), "id", str));  // frees the number it replaces
    EXPECT_EQ(0, mson_set_obj_obj(o.get(), "id", str));  // the same node again
    mson *held = mson_create_num();
    EXPECT_EQ(MSON_OBJECT, mson_set_obj_obj(a.get(), "k", held));  // the caller keeps it
    // The array refused held, so the test still owns it and frees it itself.
    mson_free(held);
    EXPECT_STREQ("v", mson_get_obj_str(o.get(), "id"));
}

// Each setter is given a text that lives inside the tree it changes, so the text must be copied
// before the old value is freed.
TEST(MsonChange, TextsFromTheSameTreeAreCopiedFirst) {
    Tree o = parse(R"({"n":5,"s":"abc","o":{"k":1}})");
    // The number's text lives in the node that becomes a string.
    mson_set_obj_str(o.get(), "n", mson_get_obj_str(o.get(), "n"));
    mson_set_obj_str(o.get(), "o", mson_get_obj_str(o.get(), "o"));
    mson *s = mson_get_obj_obj(o.get(), "s");
    mson_set_str(s, mson_get_str(s));
    // The object's text is taken before "all" exists, so the stored text lacks the member it
    // becomes.
    mson_set_obj_str(o.get(), "all", mson_get_str(o.get()));
    EXPECT_EQ(R"({"all":"{\"n\":\"5\",\"o\":\"{\\\"k\\\":1}\",\"s\":\"abc\"}",)"
              R"("n":"5","o":"{\"k\":1}","s":"abc"})",
              text(o.get()));
}

TEST(MsonChange, ArrayAndMemberRemoval) {
    Tree a = parse(R"([0,{"x":[1]},2,3])");
    EXPECT_EQ(0, mson_del_arr_index(a.get(), 1));
    EXPECT_EQ("[0,2,3]", text(a.get()));
    // After the removal the array has three elements, so index 3 is out of range and fails like -1
    // does.
    EXPECT_EQ(-1, mson_del_arr_index(a.get(), 3));
    EXPECT_EQ(-1, mson_del_arr_index(a.get(), -1));
    EXPECT_EQ(0, mson_add_arr_str(a.get(), "s"));
    EXPECT_EQ(0, mson_add_arr_obj(a.get(), mson_create_obj()));
    EXPECT_EQ("[0,2,3,\"s\",{}]", text(a.get()));
    EXPECT_EQ(0, mson_reset_arr(a.get()));
    EXPECT_EQ("[]", text(a.get()));
    EXPECT_EQ(0, mson_count(a.get()));

    Tree o = parse(R"({"a":[1,{"b":2}],"c":3})");
    mson *kept = mson_get_obj_obj(o.get(), "a");
    // The member is unlinked but not freed; the test owns kept and frees it at the end.
    EXPECT_EQ(0, mson_del_obj_key_wo_free(o.get(), "a"));
    EXPECT_EQ(0, mson_del_obj_key(o.get(), "c"));
    EXPECT_EQ(-1, mson_del_obj_key(o.get(), "c"));
    // a is an array, so the object call returns MSON_OBJECT and changes nothing.
    EXPECT_EQ(MSON_OBJECT, mson_del_obj_key(a.get(), "c"));
    EXPECT_EQ("{}", text(o.get()));
    EXPECT_EQ(R"([1,{"b":2}])", text(kept));
    mson_free(kept);
}

// Objects merge key by key and recursively. With arrays set, arrays merge index by index and keep
// the destination's extra tail, so [9,9,9] merged with [1,2] gives [1,2,9]. With arrays clear, an
// array is replaced. A type mismatch, or a null in the source, replaces the destination value.
TEST(MsonMerge, Rules) {
    struct Case {
        std::string_view dst, src;
        uint8_t arrays;
        std::string_view want;
    };
    const Case cases[] = {
        {R"({"a":{"y":2},"b":[9,9,9]})", R"({"a":{"x":1},"b":[1,2]})", 1,
         R"({"a":{"x":1,"y":2},"b":[1,2,9]})"},
        {R"({"a":{"y":2},"b":[9,9,9]})", R"({"a":{"x":1},"b":[1,2]})", 0,
         R"({"a":{"x":1,"y":2},"b":[1,2]})"},
        {"[1]", "[2,[3],{}]", 1, "[2,[3],{}]"},
        {"[[1,2],{\"k\":1}]", "[[9],{\"j\":2}]", 1, R"([[9,2],{"j":2,"k":1}])"},
        {"[[1,2],{\"k\":1}]", "[[9],{\"j\":2}]", 0, R"([[9],{"j":2}])"},
        {R"({"a":1})", R"({"a":null,"b":"s"})", 1, R"({"a":null,"b":"s"})"},
        {R"({"a":[1]})", R"({"a":{"b":[2]}})", 1, R"({"a":{"b":[2]}})"},
        {R"({"a":{"b":1}})", "5", 1, "5"},
        {"5", R"({"a":[1]})", 0, R"({"a":[1]})"},
        {"true", R"("s")", 0, R"("s")"},
        {"1", "2", 0, "2"},
        {"[1,2]", "{}", 0, "{}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dst << " <- " << c.src << " " << int{c.arrays});
        Tree dst = parse(c.dst), src = parse(c.src);
        const std::string before = text(src.get());
        EXPECT_EQ(0, mson_merge(dst.get(), src.get(), c.arrays));
        EXPECT_EQ(c.want, text(dst.get()));
        // The source's text must be unchanged after the merge.
        EXPECT_EQ(before, text(src.get()));
    }
    Tree t = parse("{}");
    // A null source or a null destination returns -1.
    EXPECT_EQ(-1, mson_merge(t.get(), nullptr, 0));
    EXPECT_EQ(-1, mson_merge(nullptr, t.get(), 0));
}

// Merges where the source lies inside the destination or holds it read the source as it was
// before the call.
TEST(MsonMerge, OverlappingTrees) {
    struct Case {
        std::string_view doc;
        const char *dst;  // member of the document, or nullptr for the document itself
        const char *src;
        uint8_t arrays;
        std::string_view want;
    };
    const Case cases[] = {
        {R"({"a":{"b":1},"l":[1,[2]]})", nullptr, nullptr, 0, R"({"a":{"b":1},"l":[1,[2]]})"},
        {R"({"a":{"b":1},"l":[1,[2]]})", nullptr, nullptr, 1, R"({"a":{"b":1},"l":[1,[2]]})"},
        {R"({"a":{"b":1}})", "a", nullptr, 0, R"({"a":{"a":{"b":1},"b":1}})"},
        {R"({"a":{"a":5}})", nullptr, "a", 0, R"({"a":5})"},
        {R"({"l":[[1,2],3]})", "l", "l", 0, R"({"l":[[1,2],3]})"},
        {R"({"a":{"a":{"a":1}}})", nullptr, "a", 1, R"({"a":{"a":1}})"},
        {R"({"l":[1,2]})", "l", nullptr, 0, R"({"l":{"l":[1,2]}})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.doc << " " << (c.dst ? c.dst : "/") << " <- " << (c.src ? c.src : "/"));
        Tree doc = parse(c.doc);
        // dst and src point into the same document, so the merge reads and writes one tree. With
        // dst "a" and src the whole document, the merge gives {"a":{"a":{"b":1},"b":1}}, which
        // shows the source was read as it was before the call.
        mson *dst = c.dst ? mson_get_obj_obj(doc.get(), c.dst) : doc.get();
        mson *src = c.src ? mson_get_obj_obj(doc.get(), c.src) : doc.get();
        EXPECT_EQ(0, mson_merge(dst, src, c.arrays));
        EXPECT_EQ(c.want, text(doc.get()));
    }

    // An array merged element-wise into its own first element, and emptied by its own element.
    Tree a = parse("[[1]]");
    // items[0] is the array's first element, [1]. Merging [[1]] into it element-wise replaces its
    // 1 with a copy of [1], giving [[[1]]].
    mson_merge(static_cast<mson *>(a->value.items->items[0]), a.get(), 1);
    EXPECT_EQ("[[[1]]]", text(a.get()));
    Tree b = parse("[[1,2],3]");
    // With arrays clear the whole array is replaced by a copy of its own first element, which the
    // replacement frees.
    mson_merge(b.get(), static_cast<mson *>(b->value.items->items[0]), 0);
    EXPECT_EQ("[1,2]", text(b.get()));
}

// Runs the body on a thread with a 256 KiB stack: any walk that recursed once per level would
// overflow it long before the depths below, and crash the test.
void on_small_stack(const std::function<void()> &body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    auto run = [](void *p) -> void * {
        (*static_cast<const std::function<void()> *>(p))();
        return nullptr;
    };
    pthread_t thread;
    // pthread_create takes a void pointer, so const is cast away; the body is only called through
    // it.
    ASSERT_EQ(0, pthread_create(&thread, &attr, run, const_cast<std::function<void()> *>(&body)));
    // Joining before returning keeps the body reference valid for the thread's whole run.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Chains built by hand, deeper than the tokenizer allows, written, copied by merges and freed.
TEST(MsonDeep, HandBuiltChains) {
    constexpr int kDepth = 50000;
    for (int32_t type : {MSON_ARRAY, MSON_OBJECT}) {
        SCOPED_TRACE(type);
        // Each chain is built, written, merged and freed on the small stack, so every one of those
        // walks must run without deep recursion.
        on_small_stack([type] {
            Tree root = own(type == MSON_ARRAY ? mson_create_arr() : mson_create_obj());
            mson *tip = root.get();
            // The loop starts at 1 because root is already the first level.
            for (int i = 1; i < kDepth; i++) {
                mson *next = type == MSON_ARRAY ? mson_create_arr() : mson_create_obj();
                if (type == MSON_ARRAY) {
                    mson_add_arr_obj(tip, next);
                } else {
                    mson_set_obj_obj(tip, "k", next);
                }
                tip = next;
            }
            const std::string compact = text(root.get());
            // [[...]] or {"k":{"k":...{}}}
            EXPECT_EQ(type == MSON_ARRAY ? 2u * kDepth : 6u * kDepth - 4, compact.size());
            // Merging into a null node replaces it with a copy of root; the second merge, with
            // arrays clear, must leave that copy unchanged.
            Tree copy = own(mson_create_null());
            mson_merge(copy.get(), root.get(), 1);
            mson_merge(copy.get(), root.get(), 0);
            EXPECT_EQ(compact, text(copy.get()));
            // root and copy are equal, so this merge must leave root's text unchanged.
            mson_merge(root.get(), copy.get(), 1);
            mson_merge(tip, root.get(), 1);  // into its own deepest descendant
            // The tip's empty container (2 bytes) is replaced by a copy of the whole chain, so the
            // text grows to 2*size-2.
            EXPECT_EQ(2 * compact.size() - 2, text(root.get()).size());
        });
    }
}

TEST(MsonDeep, ParsedToTheTokenizersLimit) {
    on_small_stack([] {
        const int depth = JSON_MAX_WEIGHT;  // arrays weigh 1 each
        // This is the deepest array nesting the tokenizer accepts; the extra level at the end of
        // the test must fail.
        const std::string in = std::string(depth, '[') + std::string(depth, ']');
        Tree t = parse(in);
        ASSERT_TRUE(t);
        EXPECT_EQ(in, text(t.get()));
        // Indentation stops growing at 202 blanks.
        const std::string pretty = text(t.get(), 1);
        // widest is the longest run of blanks anywhere in the pretty text, which is the deepest
        // indentation used.
        size_t widest = 0, run = 0;
        for (char ch : pretty) {
            run = ch == ' ' ? run + 1 : 0;
            widest = std::max(widest, run);
        }
        EXPECT_EQ(202u, widest);
        EXPECT_EQ(nullptr, parse("[" + in + "]"));

        // Only half as many object levels are parsed, so the object chain stays within the same
        // weight limit.
        const int objects = JSON_MAX_WEIGHT / 2;
        std::string obj;
        for (int i = 0; i < objects; i++) obj += R"({"a":)";
        obj += "1" + std::string(objects, '}');
        Tree o = parse(obj);
        ASSERT_TRUE(o);
        EXPECT_EQ(obj, text(o.get()));
        // The destination is an object and the source an array, so the whole tree is replaced by a
        // copy of the array.
        mson_merge(o.get(), t.get(), 0);
        EXPECT_EQ(in, text(o.get()));
    });
}

// Each test gets a fresh temporary directory and a document whose keys are out of order, so saved
// text shows the sorting.
class MsonFile : public testing::Test {
   protected:
    test::TempDir dir;
    Tree doc = parse(R"({"b":[1,"x"],"a":{}})");
};

TEST_F(MsonFile, SaveWritesTheWholeTextWithMode0600) {
    const std::string path = dir.file("doc.json");
    // The file starts out longer than any new text, so a save that did not truncate would leave a
    // tail of z bytes.
    dir.write_file("doc.json", std::string(1000, 'z'));  // longer than the new text
    const std::string compact = R"({"a":{},"b":[1,"x"]})";
    // The return value is the number of bytes written, checked here for both compact and pretty
    // output.
    EXPECT_EQ(static_cast<int64_t>(compact.size()), mson_save(doc.get(), path.c_str(), 0));
    EXPECT_EQ(compact, dir.read_file("doc.json"));
    const std::string pretty = text(doc.get(), 1);
    EXPECT_EQ(static_cast<int64_t>(pretty.size()), mson_save(doc.get(), path.c_str(), 1));
    EXPECT_EQ(pretty, dir.read_file("doc.json"));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // Saving a null tree returns 0 and leaves the file empty.
    EXPECT_EQ(0, mson_save(nullptr, path.c_str(), 0));
    EXPECT_EQ("", dir.read_file("doc.json"));
    // Nothing but the document is left in the directory.
    int entries = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir.path()))
        entries++;
    EXPECT_EQ(1, entries);
}

TEST_F(MsonFile, SaveRefusesBadPaths) {
    struct Case {
        std::string path;
        int64_t want;
    };
    const Case cases[] = {
        {dir.file("sub/../doc.json"), -1},
        {dir.path(), -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.want, mson_save(doc.get(), c.path.c_str(), 0));
    }
    EXPECT_EQ(-1, mson_save(doc.get(), nullptr, 0));
    // A refused save must create nothing in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A stored number near the top of the double range is loaded and saved again and again: its text
// must neither turn into an infinity on reading (and then into 0 on writing) nor change at all.
TEST_F(MsonFile, LargestDoublesSurviveLoadAndSave) {
    const std::vector<double> values = test::top_doubles(6);
    auto key = [](size_t i) { return "k" + std::string(1, static_cast<char>('a' + i)); };
    std::string stored = "{";
    for (size_t i = 0; i < values.size(); i++)
        stored += (i ? ",\"" : "\"") + key(i) + "\":" + test::dbl_text(values[i]);
    stored += "}";
    // The stored text must hold the largest finite double, the value most at risk of reading as
    // infinity.
    ASSERT_NE(std::string::npos, stored.find("1.7976931348623157e+308"));
    dir.write_file("n.json", stored);
    const std::string path = dir.file("n.json");
    // The second pass opens the file the first pass saved, so any drift would show as a changed
    // text.
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        Tree t = own(mson_open(path.c_str()));
        ASSERT_TRUE(t);
        for (size_t i = 0; i < values.size(); i++) {
            const std::string want = test::dbl_text(values[i]);
            SCOPED_TRACE(want);
            const double v = mson_get_obj_num(t.get(), key(i).c_str());
            // The expected value comes from strtod on the same text, so both sides round the same
            // way.
            EXPECT_EQ(strtod(want.c_str(), nullptr), v);
            EXPECT_EQ(want, mson_get_obj_str(t.get(), key(i).c_str()));
        }
        // Key "ka" is the first value; it must read back as the largest finite double.
        EXPECT_EQ(std::numeric_limits<double>::max(), mson_get_obj_num(t.get(), "ka"));
        ASSERT_GT(mson_save(t.get(), path.c_str(), 0), 0);
        EXPECT_EQ(stored, dir.read_file("n.json"));
    }
    // The same numbers set on a new tree and written pretty.
    Tree n = own(mson_create_arr());
    for (double v : values) {
        mson *num = mson_create_num();
        mson_set_num(num, v);
        mson_add_arr_obj(n.get(), num);
    }
    // Pretty text written from set values must parse back to the same compact text.
    Tree back = parse(text(n.get(), 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(text(n.get()), text(back.get()));
}

TEST_F(MsonFile, OpenReadsWhatSaveWrote) {
    ASSERT_GT(mson_save(doc.get(), dir.file("d.json").c_str(), 1), 0);
    Tree back = own(mson_open(dir.file("d.json").c_str()));
    EXPECT_EQ(text(doc.get()), text(back.get()));
    // mson_open_subpath takes a directory and a file name within it and reads the same document.
    Tree sub = own(mson_open_subpath(dir.path().c_str(), "d.json"));
    EXPECT_EQ(text(doc.get()), text(sub.get()));

    dir.write_file("bad.json", "[1,");
    // Text that does not parse, a missing file and null arguments all give no tree.
    EXPECT_EQ(nullptr, mson_open(dir.file("bad.json").c_str()));
    EXPECT_EQ(nullptr, mson_open(dir.file("none.json").c_str()));
    EXPECT_EQ(nullptr, mson_open(nullptr));
    EXPECT_EQ(nullptr, mson_open_subpath(nullptr, "d.json"));
    EXPECT_EQ(nullptr, mson_open_subpath(dir.path().c_str(), nullptr));
}

}  // namespace
