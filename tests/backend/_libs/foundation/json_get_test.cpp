#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "json.h"
#include "json_doc.h"
#include "tmpdir.h"

namespace {

using Doc = test::JsonDoc;

std::string str_or_null(const char *s) {
    return s ? std::string(s) : std::string("(null)");
}

TEST(JsonConvert, ReadsEveryTokenTypeForgivingly) {
    struct Case {
        const char *value;  // one JSON value
        int64_t toi;
        uint64_t toui;
        double tod;
        bool tob;
        const char *tos;
    };
    constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
    const Case cases[] = {
        {"true", 1, 1, 1, true, "true"},
        {"false", 0, 0, 0, false, "false"},
        {"null", 0, 0, 0, false, nullptr},
        {"nonsense", 0, 0, 0, false, nullptr},  // any primitive beginning "n" is null
        {"12", 12, 12, 12, true, "12"},
        {R"("12")", 12, 12, 12, true, "12"},
        {R"("-7")", -7, kMaxU - 6, -7, true, "-7"},
        {"0x1F", 31, 0, 31, false, "0x1F"},  // hexadecimal for json_toi only
        {"12.9", 12, 12, 12.9, true, "12.9"},
        {"1e3", 1, 1, 1000, true, "1e3"},
        {R"("2,25")", 2, 2, 2.25, true, "2,25"},  // the decimal comma
        {R"("  42")", 42, 42, 42, true, "  42"},
        {R"("+5")", 5, 5, 5, true, "+5"},
        {R"("true")", 1, 1, 1, true, "true"},
        {R"("t")", 1, 1, 1, true, "t"},
        {R"("yes")", 0, 0, 0, false, "yes"},
        {R"("no")", 0, 0, 0, false, "no"},
        {R"("abc")", 0, 0, 0, false, "abc"},
        {R"("")", 0, 0, 0, false, ""},
        {"{}", 0, 0, 0, false, nullptr},
        {"[1]", 0, 0, 0, false, nullptr},
        {"99999999999999999999", INT64_MAX, kMaxU, 1e20, true, "99999999999999999999"},
        {"-99999999999999999999", INT64_MIN, kMaxU, -1e20, true, "-99999999999999999999"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // The value stands last in its array, so its end is the closing bracket.
        Doc d(std::string("[") + c.value + "]");
        json_token *t = d["0"];
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(c.toi, json_toi(t));
        EXPECT_EQ(c.toui, json_toui(t));
        EXPECT_DOUBLE_EQ(c.tod, json_tod(t));
        EXPECT_EQ(c.tob, json_tob(t));
        // A container's text in place is not JSON: only values are compared.
        if (t->type >= JSON_STRING) {
            EXPECT_EQ(str_or_null(c.tos), str_or_null(json_tos(t)));
        }
    }
}

TEST(JsonConvert, MissingTokenGivesZeroFalseAndNull) {
    EXPECT_EQ(nullptr, json_toktostr(nullptr));
    EXPECT_EQ(0, json_tol(nullptr));
    EXPECT_EQ(0, json_toi(nullptr));
    EXPECT_EQ(0u, json_toui(nullptr));
    EXPECT_EQ(0.0, json_tod(nullptr));
    EXPECT_EQ(0.0f, json_tof(nullptr));
    EXPECT_FALSE(json_tob(nullptr));
}

TEST(JsonConvert, ReadsOnlyTheTokensOwnBytes) {
    // Numbers end at their delimiter: "3" and "5" of [3,5] must not join into 3.5, and a value
    // that ends the text must not take in the byte after it.
    Doc d("[3,5,7.5, 4 ,\"2,25\"]");
    EXPECT_EQ(3.0, json_dbl(d.root(), "0"));
    EXPECT_EQ(5.0, json_dbl(d.root(), "1"));
    EXPECT_EQ(4.0, json_dbl(d.root(), "3"));
    EXPECT_EQ(2.25, json_dbl(d.root(), "4"));
    EXPECT_STREQ("2,25", json_str(d.root(), "4"));  // the comma rule left the text alone
    Doc top("12");
    EXPECT_EQ(12, json_toi(top.root()));
    EXPECT_EQ(12.0, json_tod(top.root()));
    EXPECT_EQ(2, json_tol(top.root()));
}

TEST(JsonConvert, IgnoresTheProcessLocale) {
    // A locale with a decimal comma, compiled into a private directory.
    test::TempDir dir;
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir.file("de") + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE";
    setenv("LOCPATH", dir.path().c_str(), 1);
    const bool switched = setlocale(LC_NUMERIC, "de") != nullptr;
    Doc d(R"(["1.5","2,5",0.25])");
    const double a = json_dbl(d.root(), "0"), b = json_dbl(d.root(), "1"),
                 c = json_dbl(d.root(), "2");
    const double probe = strtod("0,5", nullptr);
    setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    if (!switched) GTEST_SKIP() << "de_DE cannot be selected";
    ASSERT_EQ(0.5, probe);  // the locale took effect
    EXPECT_EQ(1.5, a);
    EXPECT_EQ(2.5, b);
    EXPECT_EQ(0.25, c);
}

TEST(JsonTypes, TestsByTypeAndFirstByte) {
    // Flags: o object, a array, s string, b bool, T true, F false, 0 null, n number, i integer,
    // d double, c can be read as a number.
    struct Case {
        const char *value;
        const char *flags;
    };
    const Case cases[] = {
        {"{}", "o"},      {"[]", "a"},     {R"("x")", "s"}, {R"("5")", "sc"}, {R"("-5")", "sc"},
        {R"("+x")", "s"}, {R"("-")", "s"}, {R"("")", "s"},  {"true", "bTc"},  {"false", "bFc"},
        {"null", "0c"},   {"12", "nic"},   {"1.5", "ndc"},  {"-3", "nic"},    {"tx", "bTc"},
        {"hello", "nic"}, {"1e5", "nic"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        Doc d(std::string("[") + c.value + "]");
        json_token *t = d["0"];
        ASSERT_NE(nullptr, t);
        std::string got;
        if (json_is_object(t)) got += 'o';
        if (json_is_array(t)) got += 'a';
        if (json_is_str(t)) got += 's';
        if (json_is_bool(t)) got += 'b';
        if (json_is_true(t)) got += 'T';
        if (json_is_false(t)) got += 'F';
        if (json_is_null(t)) got += '0';
        if (json_is_num(t)) got += 'n';
        if (json_is_int(t)) got += 'i';
        if (json_is_dbl(t)) got += 'd';
        if (json_can_num(t)) got += 'c';
        EXPECT_EQ(c.flags, got);
    }
    EXPECT_TRUE(json_is_null(nullptr));
    EXPECT_FALSE(json_is_num(nullptr) || json_can_num(nullptr) || json_is_object(nullptr));
}

// ---- navigation ----

TEST(JsonNavigate, FollowsKeysIndexesAndPaths) {
    Doc d(R"({"a":{"b":[10,20,"30",{"c":[0,1,2,3,4,5]}]},"x":null,"e":{}})");
    struct Case {
        const char *path;
        const char *want;  // text of the value found, "(null)" for a null value, "-" for missing
    };
    const Case cases[] = {
        {"a/b/1", "20"},   {"a/b/2", "30"},    {"a/b/4", "-"},      {"a//b/0", "10"},
        {"/a/b/0/", "10"}, {"a/b/3/c/5", "5"}, {"a/b/03/c/1", "1"}, {"a/x", "-"},
        {"a/b/1x", "20"},  {"a/b/ 1", "20"},   {"a/b/+1", "20"},    {"a/b/-0", "10"},
        {"a/b/-1", "-"},   {"a/b/x", "-"},     {"x", "(null)"},     {"x/y", "-"},
        {"e/a", "-"},      {"a/b/0/0", "-"},   {"A", "-"},          {"a/b/99999999999", "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        json_token *t = json_tok(d.root(), c.path);
        EXPECT_EQ(c.want, t ? str_or_null(json_toktostr(t)) : "-");
    }
    EXPECT_EQ(d["a/b"], d["a/b/"]);
    EXPECT_EQ(d.root(), json_path_tok(d.root(), ""));
    EXPECT_EQ(d.root(), json_path_tok(d.root(), "//"));
    EXPECT_EQ(nullptr, json_path_tok(d.root(), nullptr));
    EXPECT_EQ(nullptr, json_tok(d.root(), nullptr));
    EXPECT_EQ(nullptr, json_tok(nullptr, "a"));
    EXPECT_EQ(nullptr, json_param_tok(d.root(), "a/b"));  // one level only
    EXPECT_EQ(6, json_count(d.root(), "a/b/3/c"));
    EXPECT_EQ(4, json_count(d.root(), "a/b"));
}

TEST(JsonNavigate, MatchesKeysByExactBytes) {
    // Keys compared with their unescaped text and length; the first of equal keys wins.
    Doc d(R"({"ab":1,"a":2,"a\u0000b":3,"a\"b":4,"a":5,null:6,nul:7,k:8,"n":9})");
    EXPECT_EQ(2, json_int(d.root(), "a"));
    EXPECT_EQ(1, json_int(d.root(), "ab"));
    EXPECT_EQ(4, json_int(d.root(), "a\"b"));
    EXPECT_EQ(8, json_int(d.root(), "k"));  // a bare key
    EXPECT_EQ(9, json_int(d.root(), "n"));
    EXPECT_FALSE(json_exist(d.root(), "null"));  // bare keys beginning "n" never match
    EXPECT_FALSE(json_exist(d.root(), "nul"));
}

TEST(JsonNavigate, LenientShapesDoNotMisplaceChildren) {
    // A key without value, a second value of a key and values hanging below a primitive or a
    // closed array ([]:7) sit between the real children, or beyond a container's range while its
    // size counts them; lookups must step over them.
    Doc d(R"({"a","b":1 2,"c":[1:9,2,[3],4],"d":[[]:7,5],"e":[{"k"}:6]})");
    ASSERT_NE(nullptr, d.root());
    EXPECT_FALSE(json_exist(d.root(), "a"));
    EXPECT_EQ(1, json_int(d.root(), "b"));
    EXPECT_EQ(2, json_int(d.root(), "c/1"));
    EXPECT_EQ(3, json_int(d.root(), "c/2/0"));
    EXPECT_EQ(4, json_int(d.root(), "c/3"));
    EXPECT_FALSE(json_exist(d.root(), "c/4"));
    EXPECT_FALSE(json_in_array(d["c"], "9"));
    EXPECT_TRUE(json_in_array(d["c"], "4"));
    EXPECT_TRUE(json_is_array(d["d/0"]));
    EXPECT_FALSE(json_exist(d.root(), "d/0/0"));
    EXPECT_FALSE(json_exist(d.root(), "d/1"));
    EXPECT_FALSE(json_in_array(d["d/0"], "7"));
    EXPECT_FALSE(json_exist(d.root(), "e/0/k"));  // 6 came after the object closed
}

TEST(JsonNavigate, ParentIsTheEnclosingContainer) {
    Doc d(R"({"a":{"b":[1,[2]]},"c":[3:4]})");
    json_token *a = d["a"];
    EXPECT_EQ(d.root(), json_parent(a));
    EXPECT_EQ(a, json_parent(json_tok(a, "b")));
    EXPECT_EQ(d["a/b"], json_parent(d["a/b/1"]));
    EXPECT_EQ(d["a/b/1"], json_parent(d["a/b/1/0"]));
    EXPECT_EQ(d.root(), json_parent(d.root() + 1));  // the key "a"
    EXPECT_EQ(nullptr, json_parent(d.root()));
    EXPECT_EQ(nullptr, json_parent(nullptr));
    // 4 hangs below the primitive 3; its container is the array.
    json_token *four = d["c/0"] + 1;
    ASSERT_STREQ("4", json_toktostr(four));
    EXPECT_EQ(d["c"], json_parent(four));
}

// The children of a container as walked by json_first and json_next: elements written out, members
// as key=value with "-" for a key without a value.
std::string walk(const json_token *container) {
    std::string out;
    for (const json_token *c = json_first(container); c != nullptr; c = json_next(c)) {
        if (!out.empty()) out += ' ';
        const json_token *v = json_is_object(container) ? json_value(c) : c;
        if (json_is_object(container)) out += str_or_null(json_toktostr(c)) + "=";
        char *text = json_stringify(v, nullptr);
        out += text ? text : "-";
        free(text);
    }
    return out;
}

TEST(JsonNavigate, WalksDirectChildrenAndMembersWithoutValue) {
    struct Case {
        const char *text;
        const char *path;  // the container walked
        const char *want;
    };
    const Case cases[] = {
        {R"({"a","b"})", "", "a=- b=-"},
        {R"({"a":1,"b"})", "", "a=1 b=-"},
        {R"({"a","b":{"c":[1]},"d":2})", "", R"(a=- b={"c":[1]} d=2)"},
        {R"({"a","b":1 2,"c":[1:9,2,[3],4]})", "", "a=- b=1 c=[1,2,[3],4]"},
        {R"({"c":[1:9,2,[3],4]})", "c", "1 2 [3] 4"},
        // After "[]:" the tokens that follow hang below the closed array, as lookups see them.
        {R"([[]:7,5])", "", "[]"},
        {R"([{"k"}:6,{"x":[]}])", "", R"({"k"})"},
        {R"({"o":{"k"}})", "o", "k=-"},
        {"[]", "", ""},
        {"{}", "", ""},
        {R"("x")", "", ""},
        {"[1,2]", "0", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Doc d(c.text);
        ASSERT_NE(nullptr, d.root());
        EXPECT_EQ(c.want, walk(json_path_tok(d.root(), c.path)));
    }
    Doc d(R"({"a":{"b":1},"c":[2]})");
    EXPECT_EQ(nullptr, json_next(d["a"]));  // a value: its key is the child
    EXPECT_EQ(nullptr, json_next(d.root()));
    EXPECT_EQ(nullptr, json_value(d["c/0"]));  // an element has no value
    EXPECT_EQ(nullptr, json_value(d["a"]));
    EXPECT_EQ(d["a/b"], json_value(json_first(d["a"])));
    Doc odd(R"({[1]:2})");  // a container where a key should be
    ASSERT_TRUE(json_is_array(json_first(odd.root())));
    EXPECT_EQ(nullptr, json_value(json_first(odd.root())));
    EXPECT_EQ(nullptr, json_first(nullptr));
    EXPECT_EQ(nullptr, json_next(nullptr));
    EXPECT_EQ(nullptr, json_value(nullptr));
}

TEST(JsonNavigate, FindsElementsByText) {
    Doc d(R"([5,"5","x",null,{"y":"z"},"z"])");
    EXPECT_TRUE(json_in_array(d.root(), "5"));
    EXPECT_TRUE(json_in_array(d.root(), "x"));
    EXPECT_TRUE(json_in_array(d.root(), nullptr));
    EXPECT_TRUE(json_in_array(d.root(), "z"));
    EXPECT_FALSE(json_in_array(d.root(), "y"));  // not inside the object
    EXPECT_FALSE(json_in_array(d.root(), "null"));
    EXPECT_FALSE(json_in_array(d.root(), ""));
    Doc no_null(R"(["a"])");
    EXPECT_FALSE(json_in_array(no_null.root(), nullptr));
    Doc obj(R"({"k":"5"})");
    EXPECT_FALSE(json_in_array(obj.root(), "5"));
    EXPECT_FALSE(json_in_array(nullptr, nullptr));
}

// ---- getters ----

TEST(JsonGetters, DefaultsApplyOnlyToMissingValues) {
    Doc d(R"({"n":null,"s":"txt","i":"0x10","f":"1,5","b":"t","o":{"k":[1,2]}})");
    const json_token *r = d.root();
    EXPECT_EQ(nullptr, json_str(r, "n"));
    EXPECT_EQ(nullptr, json_str_def(r, "n", "def"));
    EXPECT_STREQ("def", json_str_def(r, "m", "def"));
    EXPECT_STREQ("txt", json_str_def(r, "s", "def"));
    EXPECT_EQ(nullptr, json_param_str_def(r, "n", "def"));
    EXPECT_STREQ("def", json_param_str_def(r, "m", "def"));
    EXPECT_EQ(16, json_int(r, "i"));
    EXPECT_EQ(0, json_int_def(r, "n", 9));
    EXPECT_EQ(9, json_int_def(r, "m", 9));
    EXPECT_EQ(0, json_uint(r, "i"));
    EXPECT_EQ(1.5, json_dbl(r, "f"));
    EXPECT_EQ(0.0, json_dbl_def(r, "n", 2.5));
    EXPECT_EQ(2.5, json_dbl_def(r, "m", 2.5));
    EXPECT_TRUE(json_bool(r, "b"));
    EXPECT_FALSE(json_bool_def(r, "n", true));
    EXPECT_TRUE(json_bool_def(r, "m", true));
    EXPECT_EQ(3, json_size(r, "s"));
    EXPECT_EQ(0, json_size(r, "m"));
    EXPECT_EQ(2, json_count(r, "o/k"));
    EXPECT_EQ(0, json_count(r, "m"));
    EXPECT_TRUE(json_exist(r, "n"));
    EXPECT_FALSE(json_exist(r, "o/x"));
    EXPECT_EQ(2, json_path_int(r, "o/k/1"));
    EXPECT_EQ(1.5, json_path_dbl(r, "f"));
    EXPECT_STREQ("txt", json_path_str(r, "s"));
    EXPECT_EQ(nullptr, json_path_str(r, "o/k/2"));
}

TEST(JsonGetters, BoolReadsWordsAndNumbers) {
    Doc d(R"({"v":[true,1,"1","t","no",0,null,"0x1",2.5,"-3"]})");
    const bool want[] = {true, true, true, true, false, false, false, false, true, true};
    for (int i = 0; i < 10; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i], json_bool(d.root(), ("v/" + std::to_string(i)).c_str()));
    }
    EXPECT_FALSE(json_bool(d.root(), "v/10"));
}

TEST(JsonGetters, CopiesAreTheCallers) {
    Doc d(R"({"s":"x\ty","n":null,"o":{"a" : [1, "b"]}})");
    const json_token *r = d.root();
    struct Case {
        char *got;
        const char *want;
    };
    const Case cases[] = {
        {json_strd(r, "s"), "x\ty"},
        {json_strd(r, "n"), nullptr},
        {json_strd(r, "m"), nullptr},
        {json_strd_def(r, "m", "def"), "def"},
        {json_strd_def(r, "m", nullptr), nullptr},
        {json_strd_def(r, "n", "def"), nullptr},
        {json_param_strd(r, "s"), "x\ty"},
        {json_param_strd_def(r, "m", "d2"), "d2"},
        {json_param_stringify(r, "o"), R"({"a":[1,"b"]})"},
        {json_param_stringify(r, "o/a"), R"([1,"b"])"},
        {json_param_stringify(r, "m"), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(str_or_null(c.want));
        EXPECT_EQ(str_or_null(c.want), str_or_null(c.got));
        free(c.got);
    }
}

TEST(JsonGetters, ParamFormsLookOneLevel) {
    Doc d(R"({"a/b":1,"a":{"b":2},"f":"0,5","g":"0.25","t":true,"n":null,"l":[4,5]})");
    const json_token *r = d.root();
    EXPECT_EQ(1, json_param_int(r, "a/b"));  // a key holding a slash, not a path
    EXPECT_EQ(2, json_int(r, "a/b"));
    EXPECT_EQ(0, json_param_int_def(r, "n", 7));
    EXPECT_EQ(7, json_param_int_def(r, "m", 7));
    EXPECT_FLOAT_EQ(0.25f, json_param_flt(r, "g"));
    EXPECT_FLOAT_EQ(0.0f, json_param_flt(r, "f"));  // the decimal comma is for doubles only
    EXPECT_FLOAT_EQ(1.0f, json_param_flt_def(r, "t", 3.0f));
    EXPECT_FLOAT_EQ(3.0f, json_param_flt_def(r, "m", 3.0f));
    EXPECT_EQ(0.5, json_param_dbl(r, "f"));
    EXPECT_EQ(0.0, json_param_dbl_def(r, "n", 3.0));
    EXPECT_EQ(3.0, json_param_dbl_def(r, "m", 3.0));
    EXPECT_TRUE(json_param_bool(r, "t"));
    EXPECT_FALSE(json_param_bool_def(r, "n", true));
    EXPECT_TRUE(json_param_bool_def(r, "m", true));
    EXPECT_STREQ("5", json_param_str(json_param_tok(r, "l"), "1"));
}

TEST(JsonGetters, ReadingLeavesTheTokensIntact) {
    // Every read terminates its value in place; the tokens and the written-out text must not
    // change whatever is read first.
    const std::string text = R"({"a":[1,2.5,"x"],"b":{"c":true},"d":"e"})";
    Doc d(text);
    for (const char *path : {"a/0", "a/1", "a/2", "b/c", "d", "a", "b"}) json_str(d.root(), path);
    char *out = json_stringify(d.root(), nullptr);
    EXPECT_STREQ(text.c_str(), out);
    free(out);
    EXPECT_EQ(1, json_int(d.root(), "a/0"));
    EXPECT_EQ(2.5, json_dbl(d.root(), "a/1"));
    EXPECT_TRUE(json_bool(d.root(), "b/c"));
}

}  // namespace

// ---- A member set in place ----

// Only the members of the key change: every other byte stays as it came (numbers past a double's
// digits, escapes, repeated keys, blanks, what the lenient grammar takes), the first member of the
// key keeps its place, later ones go with their separators, and the lookup reads the new value.
TEST(JsonSetMember, ChangesTheKeysMembersAndNothingElse) {
    struct Case {
        std::string_view given;
        const char *value;  // null: every member of the key goes
        const char *want;   // null: refused
    };
    const Case cases[] = {
        {R"({"t":"h5","r":0.30000000000000004,"s":123456789012345678,"g":"a\u0000b"})", "1",
         R"({"id":1,"t":"h5","r":0.30000000000000004,"s":123456789012345678,"g":"a\u0000b"})"},
        {R"({"n":9007199254740993,"x":1e400,"w":bare,"a":1,"a":2,"id":"1"})", "1",
         R"({"n":9007199254740993,"x":1e400,"w":bare,"a":1,"a":2,"id":1})"},
        {"{}", "7", R"({"id":7})"},
        {" { } ", "7", R"( {"id":7 } )"},
        {R"({ "x" : 1, "id" : 2 })", "7", R"({ "x" : 1, "id" : 7 })"},
        {R"({"id":[1,{"id":2}],"q":"\"}"})", "7", R"({"id":7,"q":"\"}"})"},
        {R"({"\u0069d":"a\"b","id":3})", "7", R"({"\u0069d":7})"},
        {R"({"a":1,"id":2,"b":2,"id":3,"c":3})", "7", R"({"a":1,"id":7,"b":2,"c":3})"},
        {R"({"id":2 , "a":1})", nullptr, R"({"a":1})"},
        {R"({"a":1 ,"id":2, "b":3,"id":4})", nullptr, R"({"a":1, "b":3})"},
        {R"({"id":2})", nullptr, "{}"},
        {R"({"a":1})", nullptr, R"({"a":1})"},
        {R"({"id"} )", "7", R"({"id":7,"id"} )"},
        {R"({id:2,'k':v,})", "7", R"({id:7,'k':v,})"},
        {R"({"id":1} {"id":2})", "7", R"({"id":7} {"id":2})"},
        {"[1]", "7", nullptr},
        {R"("{}")", "7", nullptr},
        {R"({"id":)", "7", nullptr},
        {"", "7", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        int32_t len = -1;
        char *got = json_set_member(c.given.data(), int32_t(c.given.size()), "id", c.value, &len);
        EXPECT_EQ(str_or_null(c.want), str_or_null(got));
        EXPECT_EQ(got != nullptr ? int32_t(strlen(got)) : 0, len);
        if (got != nullptr) {
            test::JsonDoc back(got);
            EXPECT_EQ(str_or_null(c.value), str_or_null(json_param_str(back.root(), "id")));
        }
        free(got);
    }
}
