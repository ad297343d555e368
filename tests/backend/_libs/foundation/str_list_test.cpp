/*
 * Checks the list, compare, match, scan and in-place edit helpers of str.h, mostly as tables of
 * cases run through the function under test with a scoped trace naming the failing case. Three
 * small adapters sit in front of the C API: opt keeps NULL apart from "" by turning pointers into
 * optionals, edit runs an in-place function on a writable copy and returns both the edited text
 * and the function's result, and sign reduces a comparison to -1, 0 or 1. Allocated results go
 * through test::take so that they compare with Text values, and the wildcard matcher is also
 * checked against a plain recursive reference, both on stated cases and on random ones.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "str.h"
#include "testutil.h"

namespace {

using Text = std::optional<std::string>;

using test::take;

// NULL becomes nullopt rather than "", so an expected NULL result and an expected empty text stay
// different cases.
Text opt(const char *p) {
    return p ? Text(p) : std::nullopt;
}

// An in-place edit applied to a copy of the text; returns the edited text and the result.
template <typename Fn>
auto edit(const char *text, Fn fn) {
    // The copy includes the terminator (strlen + 1), so fn gets a writable, terminated buffer that
    // a string literal could not give; text must not be NULL here. The result is read back up to
    // the first NUL, so a function that cuts by writing '\0' shows its cut.
    std::vector<char> buf(text, text + strlen(text) + 1);
    auto r = fn(buf.data());
    return std::make_pair(std::string(buf.data()), r);
}

// Each comparison yields 0 or 1, so v = -37 gives 0 - 1 = -1 and v = 5 gives 1 - 0 = 1; the tests
// compare only signs because str_cmp and str_diff may return any magnitude.
int sign(int v) {
    return (v > 0) - (v < 0);
}

// The table requires NULL to sort before every text, "" included, and str_equal to be 1 only for
// two NULLs or two equal texts. The case "\xff" against "a" expects 1, so bytes must compare as
// unsigned: a signed char would put 0xff below 'a'.
TEST(StrCompare, NullSortsFirstAndEqualsOnlyNull) {
    struct Case {
        const char *a, *b;
        int order, equal;
    };
    const Case cases[] = {
        {nullptr, nullptr, 0, 1}, {nullptr, "", -1, 0}, {"", nullptr, 1, 0}, {"", "a", -1, 0},
        {"a", "", 1, 0},          {"ab", "ab", 0, 1},   {"ab", "b", -1, 0},  {"\xff", "a", 1, 0},
    };
    for (const auto &c : cases) {
        // NULL pointers are printed as "NULL" so a failing case can be told apart from one with
        // "".
        SCOPED_TRACE(testing::Message()
                     << opt(c.a).value_or("NULL") << " / " << opt(c.b).value_or("NULL"));
        EXPECT_EQ(c.order, sign(str_cmp(c.a, c.b)));
        EXPECT_EQ(c.order, sign(str_diff(c.a, c.b)));
        EXPECT_EQ(c.equal, str_equal(c.a, c.b));
    }
}

TEST(StrCompare, PrefixSuffixAndSearchPositions) {
    const char *t = "file.tar.gz";
    const char *null_text = nullptr;  // a bare nullptr would not pick between the overloads
    // str_start returns the text itself on a match and nullptr otherwise; an empty prefix matches,
    // while a text shorter than the prefix or a NULL argument gives nullptr.
    EXPECT_EQ(t, str_start(t, "file"));
    EXPECT_EQ(t, str_start(t, ""));
    EXPECT_EQ(nullptr, str_start(t, "tar"));
    EXPECT_EQ(nullptr, str_start("fi", "file"));
    EXPECT_EQ(nullptr, str_start(null_text, ""));
    EXPECT_EQ(nullptr, str_start(t, nullptr));

    // str_end points at where the suffix starts inside t: in the 11-byte "file.tar.gz" the suffix
    // ".gz" starts at offset 8, and the empty suffix points at the terminator, t + 11.
    EXPECT_EQ(t + 8, str_end(t, ".gz"));
    EXPECT_EQ(nullptr, str_end(t, ".tar"));
    EXPECT_EQ(t + 11, str_end(t, ""));
    EXPECT_EQ(t, str_end(t, t));
    EXPECT_EQ(nullptr, str_end("gz", ".gz"));
    EXPECT_EQ(nullptr, str_end(null_text, ""));

    // str_rstr returns the last occurrence: ".gz" at offset 8, ".t" only at offset 4, "fil" at the
    // start, and the empty needle at the terminator, t + 11; a needle longer than the text gives
    // nullptr.
    EXPECT_EQ(t + 8, str_rstr(t, ".gz"));
    EXPECT_EQ(t + 4, str_rstr(t, ".t"));
    EXPECT_EQ(t, str_rstr(t, "fil"));
    EXPECT_EQ(t + 11, str_rstr(t, ""));
    EXPECT_EQ(nullptr, str_rstr(t, ".zip"));
    EXPECT_EQ(nullptr, str_rstr("a", "aa"));

    // str_str returns the first occurrence: "." appears at offsets 4 and 8, and 4 is expected.
    EXPECT_EQ(t + 4, str_str(t, "."));
    EXPECT_EQ(nullptr, str_str(t, "x"));
    EXPECT_EQ(nullptr, str_str(null_text, "x"));
    EXPECT_EQ(nullptr, str_str(t, nullptr));

    char writable[] = "abc";
    char *w = str_end(writable, "c");  // the writable overload lets a caller cut there
    ASSERT_NE(nullptr, w);
    *w = '\0';
    EXPECT_STREQ("ab", writable);
}

// str_prefix removes a leading prefix from the buffer and returns 1; when the text does not start
// with it, as with "xapi" or the shorter "ap", it returns 0 and leaves the text as it was. An
// empty prefix counts as found, and the whole text may be removed, leaving "".
TEST(StrCompare, PrefixIsRemovedInPlace) {
    struct Case {
        const char *text, *prefix, *after;
        int result;
    };
    const Case cases[] = {
        {"api/users", "api/", "users", 1},
        {"api", "api", "", 1},
        {"api", "", "api", 1},
        {"ap", "api", "ap", 0},
        {"xapi", "api", "xapi", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " - " << c.prefix);
        // The lambda captures the case so edit can hand its writable copy to str_prefix.
        auto [after, r] = edit(c.text, [&](char *t) { return str_prefix(t, c.prefix); });
        EXPECT_EQ(c.result, r);
        EXPECT_EQ(c.after, after);
    }
    EXPECT_EQ(0, str_prefix(nullptr, "a"));
}

// A path lies under a parent only when the parent is its prefix and the next byte of the path is
// '/' or the end: "/ab" fails under "/a", and "/a/b" fails under "/a/" because the byte after
// "/a/" is 'b'. An empty parent accepts "/x" since '/' follows it, and a NULL on either side gives
// 0.
TEST(StrCompare, SubpathNeedsSlashOrEndAfterParent) {
    struct Case {
        const char *parent, *path;
        int want;
    };
    const Case cases[] = {
        {"/a", "/a", 1}, {"/a", "/a/b", 1},  {"/a", "/ab", 0},   {"/a/b", "/a", 0},
        {"", "/x", 1},   {"/a/", "/a/b", 0}, {nullptr, "/a", 0}, {"/a", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << opt(c.parent).value_or("NULL") << " in " << opt(c.path).value_or("NULL"));
        EXPECT_EQ(c.want, str_is_subpath(c.parent, c.path));
    }
}

// The matcher's rules written as the plain recursion they are stated as.
int reference_match(const char *t, const char *p) {
    // An empty pattern matches only an empty text.
    if (!*p) return !*t;
    if (*p == '*') {
        // A star with more pattern behind it needs at least one text byte, so "a" against "a**"
        // fails at the end of the text even though only stars remain.
        if (p[1] && !*t) return 0;
        // A '*' in the text is taken by a pattern star alone and both advance, so "*x" against "*"
        // leaves "x" facing an empty pattern and fails, and "a*xb" against "a*b" fails.
        if (*t == '*') return reference_match(t + 1, p + 1);
        // Otherwise the star either matches nothing and is dropped, or takes one text byte and
        // stays for the next.
        return reference_match(t, p + 1) || (*t && reference_match(t + 1, p));
    }
    // '?' takes exactly one byte, so it fails at the end of the text.
    if (*p == '?') return *t && reference_match(t + 1, p + 1);
    return *p == *t && reference_match(t + 1, p + 1);
}

// Each case is checked against both str_match and reference_match, so the table also confirms that
// the reference states the same rules the matcher follows.
TEST(StrMatch, StatedCases) {
    struct Case {
        const char *text, *pattern;
        int want;
    };
    const Case cases[] = {
        {"a", "a*", 1},
        {"abc", "a*", 1},
        {"a", "a**", 0},
        {"abc", "a?c", 1},
        {"ac", "a?c", 0},
        {"", "*", 1},
        {"xyz", "*", 1},
        {"*", "*", 1},
        {"*x", "*", 0},
        {"a", "a?", 0},
        {"abc", "abc**", 0},
        {"", "", 1},
        {"a", "", 0},
        {"", "?", 0},
        {"abc", "ABC", 0},
        {"a*xb", "a*b", 0},
        {"a*b", "a*b", 1},
        {"192.168.1.7", "192.168.*", 1},
        {"10.0.0.1", "10.?.0.*", 1},
        {"abc", "*c", 1},
        {"abcd", "*c", 0},
        {"abc", "a*b*c", 1},
        {"aXbYc", "a*b*c", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "' vs '" << c.pattern << "'");
        EXPECT_EQ(c.want, str_match(c.text, c.pattern));
        EXPECT_EQ(c.want, reference_match(c.text, c.pattern));
    }
    // A NULL text or a NULL pattern never matches, not even the pattern "*".
    EXPECT_EQ(0, str_match(nullptr, "*"));
    EXPECT_EQ(0, str_match("a", nullptr));
}

// The text alphabet holds '*' and the pattern alphabet holds '*' and '?', so the star-in-text rule
// and the single-byte rule are drawn often; 50000 pairs of up to 8 and 7 bytes are compared, and
// ASSERT stops at the first disagreement and prints that pair.
TEST(StrMatch, AgreesWithReferenceOnRandomShortInputs) {
    std::mt19937 rng(20240611);
    auto draw = [&](const char *alphabet, int max_len) {
        std::string s(std::uniform_int_distribution<int>(0, max_len)(rng), ' ');
        // The index is drawn from 0 to 3, so each alphabet passed to draw must hold exactly four
        // characters.
        for (char &ch : s) ch = alphabet[std::uniform_int_distribution<int>(0, 3)(rng)];
        return s;
    };
    for (int i = 0; i < 50000; i++) {
        std::string text = draw("ab*c", 8), pattern = draw("a*?b", 7);
        ASSERT_EQ(reference_match(text.c_str(), pattern.c_str()),
                  str_match(text.c_str(), pattern.c_str()))
            << "'" << text << "' vs '" << pattern << "'";
    }
}

TEST(StrMatch, LongTextWithManyStarsNeedsNoBacktracking) {
    // A backtracking matcher takes exponential time here and a recursive one nests a frame per
    // text character; both results are known without either.
    std::string text(200000, 'a');
    // The text holds no 'b', so the final literal can never match and the result is 0.
    EXPECT_EQ(0, str_match(text.c_str(), "*a*a*a*a*a*a*a*a*a*a*b"));
    EXPECT_EQ(1, str_match(text.c_str(), "*a*a*a*a*a*a*a*a*a*a"));
    // With the last byte changed to 'b', the ten starred 'a's find their bytes before it and the
    // pattern's final 'b' meets the text's last byte.
    text.back() = 'b';
    EXPECT_EQ(1, str_match(text.c_str(), "*a*a*a*a*a*a*a*a*a*a*b"));
}

// One expected result of str_scan: names and values give each slot's expected text, where nullopt
// means the slot must be left NULL.
struct ScanCase {
    const char *text, *tpl;
    int result;
    std::vector<Text> names, values;  // expected slots, count = names.size()
};

// Fields in a template are written %name%; the result counts the fields found, even beyond the
// slots given, is 0 for an exact literal match, and -1 where the table expects no match, including
// an unfinished or unclosed field and a star template that matches without yielding any field.
TEST(StrScan, FieldsByTemplate) {
    const ScanCase cases[] = {
        {"Content-Length: 42", "Content-Length:%len%", 1, {"%len%"}, {"42"}},
        {"x/y", "%a%/%b%", 2, {"%a%", "%b%"}, {"x", "y"}},
        {"id=42;name=bob", "*name=%n%", 1, {"%n%"}, {"bob"}},
        // The first "n" is no start of "name": the star resumes after it.
        {"nx;name=v", "*name=%n%", 1, {"%n%"}, {"v"}},
        // A non-ASCII byte halts the star's scan; it must step over it rather than spin.
        {"\xc3\xa9k=1", "*k=%v%", 1, {"%v%"}, {"1"}},
        {"k=abc", "k=%v%*", 1, {"%v%"}, {"abc"}},
        {"ab=1", "a?=%v%", 1, {"%v%"}, {"1"}},
        {"x/y", "%a%/%b%", 2, {"%a%"}, {"x"}},  // more fields than slots: all counted
        {"a=", "a=%v%;", -1, {std::nullopt}, {std::nullopt}},  // unfinished field is dropped
        {"x", "%abc", -1, {std::nullopt}, {std::nullopt}},     // unclosed name is dropped
        {"same", "same", 0, {std::nullopt}, {std::nullopt}},
        {"same", "other", -1, {std::nullopt}, {std::nullopt}},
        {"abc", "a*", -1, {}, {}},  // matching without fields still reports -1
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "' by '" << c.tpl << "'");
        int count = static_cast<int>(c.names.size());
        // One extra slot, poisoned, shows that nothing is written past count.
        char poison[] = "poison";
        // Every slot starts out pointing at the stack array poison, so a slot the call does not
        // set is seen as poison rather than as NULL.
        std::vector<char *> names(count + 1, poison), values(count + 1, poison);
        EXPECT_EQ(c.result, str_scan(c.text, c.tpl, names.data(), values.data(), count));
        EXPECT_EQ(poison, names[count]);
        EXPECT_EQ(poison, values[count]);
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(c.names[i], opt(names[i])) << "name " << i;
            EXPECT_EQ(c.values[i], opt(values[i])) << "value " << i;
        }
        // Only the first count slots are handed to str_free_arr; the extra slot still holds the
        // stack array poison.
        str_free_arr(names.data(), count);
        str_free_arr(values.data(), count);
    }
}

// A NULL text or template returns -1 and clears both arrays to NULL up to count. A negative count
// writes nothing, yet the field is still found and counted, so the result is 1.
TEST(StrScan, NullInputsClearTheArraysAndNegativeCountIsZero) {
    char poison[] = "poison";
    char *names[2] = {poison, poison}, *values[2] = {poison, poison};
    EXPECT_EQ(-1, str_scan(nullptr, "%a%", names, values, 2));
    EXPECT_EQ(nullptr, names[1]);
    EXPECT_EQ(nullptr, values[0]);
    EXPECT_EQ(-1, str_scan("a", nullptr, names, values, 2));

    names[0] = values[0] = poison;
    EXPECT_EQ(1, str_scan("x", "%a%", names, values, -1));
    EXPECT_EQ(poison, names[0]);
    EXPECT_EQ(poison, values[0]);
}

TEST(StrScan, FirstValueAsTextAndNumber) {
    // str_scan_value returns the first field's text, and str_scan_value_int reads that text as a
    // number, so "t=-7;" by "t=%v%;" gives -7; with no match they give NULL and 0.
    EXPECT_EQ(Text("42"), take(str_scan_value("Content-Length: 42", "Content-Length:%len%")));
    EXPECT_EQ(42, str_scan_value_int("Content-Length: 42", "Content-Length:%len%"));
    EXPECT_EQ(-7, str_scan_value_int("t=-7;", "t=%v%;"));
    EXPECT_EQ(std::nullopt, take(str_scan_value("Host: x", "Content-Length:%len%")));
    EXPECT_EQ(0, str_scan_value_int("Host: x", "Content-Length:%len%"));
    EXPECT_EQ(std::nullopt, take(str_scan_value(nullptr, "%a%")));
}

// The keys hold a NULL that must be stepped over and "a" twice, so the first equal key wins: "a"
// gives 1, not 4. Count bounds the search, so "b" at index 2 is not seen with count 2, and unknown
// or NULL keys give 0. The setter returns 1 and writes only the first "a" slot, giving values 9,
// 2, 3, 4.
TEST(StrKeys, ValueOfKeyFindsFirstEqualKey) {
    const char *keys[] = {"a", nullptr, "b", "a"};
    int values[] = {1, 2, 3, 4};
    EXPECT_EQ(1, str_value_of_key("a", keys, values, 4));
    EXPECT_EQ(3, str_value_of_key("b", keys, values, 4));
    EXPECT_EQ(0, str_value_of_key("c", keys, values, 4));
    EXPECT_EQ(0, str_value_of_key("b", keys, values, 2));  // beyond count is not looked at
    EXPECT_EQ(0, str_value_of_key(nullptr, keys, values, 4));

    EXPECT_EQ(1, str_set_value_of_key("a", 9, keys, values, 4));
    EXPECT_EQ(0, str_set_value_of_key("c", 9, keys, values, 4));
    EXPECT_EQ(0, str_set_value_of_key(nullptr, 9, keys, values, 4));
    EXPECT_EQ((std::vector<int>{9, 2, 3, 4}), std::vector<int>(values, values + 4));
}

TEST(StrList, JoinsWithSeparator) {
    // str_list joins its items up to the closing nullptr; a NULL separator joins them with nothing
    // between, an empty item still gets its separator, and a NULL first item gives a NULL result.
    EXPECT_EQ(Text("a, b, c"), take(str_list(", ", "a", "b", "c", nullptr)));
    EXPECT_EQ(Text("abc"), take(str_list(nullptr, "a", "b", "c", nullptr)));
    EXPECT_EQ(Text("a"), take(str_list(",", "a", nullptr)));
    EXPECT_EQ(Text(",x"), take(str_list(",", "", "x", nullptr)));
    EXPECT_EQ(std::nullopt, take(str_list(",", nullptr, "x", nullptr)));
}

// An empty list counts one empty item and a trailing separator adds an empty one. With the
// two-byte separator "::", "a:::b" splits at its first "::" and leaves ":b". A NULL separator
// counts 1 but yields no item, and a NULL list counts 0.
TEST(StrList, CountItemAndMembership) {
    struct Case {
        const char *list, *sep;
        int count;
        std::vector<Text> items;  // items[i] = str_list_item(i); one past the last is NULL
    };
    const Case cases[] = {
        {"a,b,c", ",", 3, {"a", "b", "c", std::nullopt}},
        {"", ",", 1, {"", std::nullopt}},
        {"a,,b", ",", 3, {"a", "", "b", std::nullopt}},
        {"a,", ",", 2, {"a", "", std::nullopt}},
        {"a::b::", "::", 3, {"a", "b", "", std::nullopt}},
        {"a:::b", "::", 2, {"a", ":b", std::nullopt}},
        {"a,b", nullptr, 1, {std::nullopt}},
        {nullptr, ",", 0, {std::nullopt}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << opt(c.list).value_or("NULL") << "' by '"
                                        << opt(c.sep).value_or("NULL") << "'");
        EXPECT_EQ(c.count, str_list_count(c.list, c.sep));
        // The last expected item lies one past the end of the list and must be NULL; each present
        // item must also be reported as a member by str_inlist.
        for (size_t i = 0; i < c.items.size(); i++) {
            EXPECT_EQ(c.items[i], take(str_list_item(c.list, c.sep, static_cast<int>(i))))
                << "item " << i;
            if (c.items[i]) {
                EXPECT_EQ(1, str_inlist(c.list, c.items[i]->c_str(), c.sep));
            }
        }
        EXPECT_EQ(0, str_inlist(c.list, "zz", c.sep));
    }
    EXPECT_EQ(std::nullopt, take(str_list_item("a,b", ",", -1)));
    // Membership compares whole elements, so "a" is no member of "ab,c".
    EXPECT_EQ(0, str_inlist("ab,c", "a", ","));  // whole elements only
    EXPECT_EQ(0, str_inlist("a,b", nullptr, ","));
}

TEST(StrList, IndexOfItem) {
    struct Case {
        const char *list, *item, *sep;
        int want;
    };
    // Only whole elements are found: an empty item, an empty separator or a NULL list or separator
    // gives -1, and a trailing separator does not hide the element before it.
    const Case cases[] = {
        {"x", "x", ",", 0},
        {"a,b", "b", ",", 1},
        {"a,b", "c", ",", -1},
        {"x,", "x", ",", 0},
        {"a::bc", "bc", "::", 1},
        {"a,,b", ",b", ",", 1},  // an empty element is joined to the one after it
        {"a,,b", "b", ",", -1},
        {"", "x", ",", -1},
        {"a", "", ",", -1},
        {"a", "a", "", -1},
        {nullptr, "a", ",", -1},
        {"a", "a", nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "'" << opt(c.list).value_or("NULL") << "' has '" << c.item << "'");
        EXPECT_EQ(c.want, str_list_index(c.list, c.item, c.sep));
    }
}

// Each case runs three popping functions, every one on its own copy. Trace "1,2,37": the last
// element reads as 37 and is cut with its separator, leaving "1,2", while popping the first gives
// "1" and leaves "2,37". A single element without separator is returned by every pop, but
// pop_last_int leaves its text in place while pop_last and pop_first empty it; a last element that
// is no number reads as 0 and is still cut. An empty separator changes nothing.
TEST(StrList, PopLastAndFirst) {
    struct Case {
        const char *list, *sep;
        int64_t last_int;
        const char *after_last_int;
        Text last;
        const char *after_last;
        Text first;
        const char *after_first;
    };
    const Case cases[] = {
        {"1,2,37", ",", 37, "1,2", "37", "1,2", "1", "2,37"},
        {"7", ",", 7, "7", "7", "", "7", ""},
        {"a::b", "::", 0, "a", "b", "a", "a", "b"},
        {"a,", ",", 0, "a", "", "a", "a", ""},
        {"", ",", 0, "", std::nullopt, "", std::nullopt, ""},
        {"4,5", "", 0, "4,5", std::nullopt, "4,5", std::nullopt, "4,5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.list << "' by '" << c.sep << "'");
        EXPECT_EQ(c.last_int, str_list_last_int(c.list, c.sep));
        auto [a1, n] = edit(c.list, [&](char *t) { return str_list_pop_last_int(t, c.sep); });
        EXPECT_EQ(c.last_int, n);
        EXPECT_EQ(c.after_last_int, a1);
        // take runs inside the lambda, so the pair holds a Text that compares with the expected
        // one.
        auto [a2, last] = edit(c.list, [&](char *t) { return take(str_list_pop_last(t, c.sep)); });
        EXPECT_EQ(c.last, last);
        EXPECT_EQ(c.after_last, a2);
        auto [a3, first] =
            edit(c.list, [&](char *t) { return take(str_list_pop_first(t, c.sep)); });
        EXPECT_EQ(c.first, first);
        EXPECT_EQ(c.after_first, a3);
    }
    // A NULL list gives 0 from the numeric forms and NULL from the text forms.
    EXPECT_EQ(0, str_list_last_int(nullptr, ","));
    EXPECT_EQ(0, str_list_pop_last_int(nullptr, ","));
    EXPECT_EQ(std::nullopt, take(str_list_pop_last(nullptr, ",")));
    EXPECT_EQ(std::nullopt, take(str_list_pop_first(nullptr, ",")));
}

// Replacement runs left to right without overlap, so "aaa" with "aa" becomes "ba". A NULL
// replacement removes like "", an empty or NULL pattern returns the text unchanged, and only a
// NULL text gives NULL.
TEST(StrEdit, Replace) {
    struct Case {
        const char *text, *pattern, *repl;
        Text want;
    };
    const Case cases[] = {
        {"a-b-c", "-", "+", "a+b+c"},
        {"a-b-c", "-", "--", "a--b--c"},
        {"a-b-c", "-", nullptr, "abc"},
        {"a-b-c", "-", "", "abc"},
        {"aaa", "aa", "b", "ba"},  // non-overlapping, left to right
        {"xx", "x", "yy", "yyyy"},
        {"abc", "abcd", "z", "abc"},
        {"abc", "abc", "", ""},
        {"", "a", "b", ""},
        {"abc", "", "z", "abc"},
        {"abc", nullptr, "z", "abc"},
        {nullptr, "a", "b", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << opt(c.text).value_or("NULL") << " / " << opt(c.pattern).value_or("NULL")
                     << " -> " << opt(c.repl).value_or("NULL"));
        EXPECT_EQ(c.want, take(str_replace(c.text, c.pattern, c.repl)));
    }
}

TEST(StrEdit, Unescape) {
    struct Case {
        const char *text;
        Text want;
    };
    const Case cases[] = {
        {R"(a\"b)", "a\"b"},
        {R"(\\)", "\\"},
        {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
        {R"(\x)", "\\x"},
        {R"(\\n)", "\\n"},  // an escaped backslash does not start another escape
        {R"(\u0041)", "\\u0041"},
        {R"(\)", "\\"},
        {R"(\\\)", "\\\\"},
        {"", ""},
        {nullptr, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(opt(c.text).value_or("NULL"));
        EXPECT_EQ(c.want, take(str_unescape(c.text)));
    }
}

TEST(StrEdit, TrimInPlace) {
    struct Case {
        const char *text, *trimmed, *slashes_trimmed;
    };
    const Case cases[] = {
        {" \t a b \r\n", "a b", " \t a b \r\n"},
        {"//a/b//", "//a/b//", "a/b"},
        {"   ", "", "   "},
        {"///", "///", ""},
        {"", "", ""},
        {"x", "x", "x"},
        {"\x85x\xa0", "\x85x\xa0", "\x85x\xa0"},  // bytes above ASCII are no white space
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The comma operator gives edit an int result whatever the trim itself returns.
        auto trim = [](char *t) { return str_trim(t), 0; };
        auto slashes = [](char *t) { return str_trim_ex(t, '/'), 0; };
        EXPECT_EQ(c.trimmed, edit(c.text, trim).first);
        EXPECT_EQ(c.slashes_trimmed, edit(c.text, slashes).first);
    }
    // NULL texts must be accepted by both trims without effect.
    str_trim(nullptr);
    str_trim_ex(nullptr, 'x');
}

// Size counts the terminator, so at most size - 1 bytes remain. A longer text is cut and ends in
// "...": "abcdefghij" in 10 keeps six letters plus the three dots, in 4 only "...", in 3 "..", and
// in 1 nothing. "abcd" in 4 does not fit its four letters, so it becomes "...". Size 0 and a NULL
// text give NULL.
TEST(StrEdit, ShortFitsInSize) {
    struct Case {
        const char *text;
        int size;
        Text want;
    };
    const Case cases[] = {
        {"abcdefghij", 10, "abcdef..."},
        {"abcdefghij", 11, "abcdefghij"},
        {"abcdefghij", 4, "..."},
        {"abcdefghij", 3, ".."},
        {"abcdefghij", 1, ""},
        {"abc", 4, "abc"},
        {"abcd", 4, "..."},
        {"abc", 0, std::nullopt},
        {nullptr, 5, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << opt(c.text).value_or("NULL") << " in " << c.size);
        EXPECT_EQ(c.want, take(str_short(c.text, c.size)));
    }
}

// The trailing digits are read as a number, raised by one and written back without leading zeros,
// so "file007" becomes "file8" and "v2.9" becomes "v2.10". A text without trailing digits gets "1"
// appended, and so does one made only of digits: "123" becomes "1231".
TEST(StrEdit, NextNumberedName) {
    struct Case {
        const char *text;
        Text want;
    };
    const Case cases[] = {
        {"file1", "file2"}, {"file9", "file10"}, {"file007", "file8"}, {"name", "name1"},
        {"123", "1231"},    {"", "1"},           {"v2.9", "v2.10"},    {nullptr, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(opt(c.text).value_or("NULL"));
        EXPECT_EQ(c.want, take(str_next(c.text)));
    }
}

TEST(StrEdit, CaseChangesOnlyAsciiLetters) {
    // '@', '[', '`' and '{' sit next to the letter ranges, and "\xc3\x84" is a two-byte UTF-8
    // letter; all of them must come out unchanged, as must the digit and the dash.
    const char *mixed = "Ab1-Z\xc3\x84z@[`{";
    EXPECT_EQ("ab1-z\xc3\x84z@[`{", edit(mixed, [](char *t) { return str_to_lower(t), 0; }).first);
    EXPECT_EQ("AB1-Z\xc3\x84Z@[`{", edit(mixed, [](char *t) { return str_to_upper(t), 0; }).first);
    str_to_lower(nullptr);
    str_to_upper(nullptr);
}

// Colors 0 to 7 give the normal form "0;3n" and 8 to 15 the bold form "1;3(n-8)": 1 gives 0;31, 8
// gives 1;30 and 15 gives 1;37. Outside 0 to 15 the text comes back without codes.
TEST(StrEdit, Colorize) {
    EXPECT_EQ(Text("\033[0;31mhi\033[0m"), take(str_colorize("hi", 1)));
    EXPECT_EQ(Text("\033[1;37mhi\033[0m"), take(str_colorize("hi", 15)));
    EXPECT_EQ(Text("\033[1;30mhi\033[0m"), take(str_colorize("hi", 8)));
    EXPECT_EQ(Text("hi"), take(str_colorize("hi", 16)));
    EXPECT_EQ(Text("hi"), take(str_colorize("hi", -1)));
}

// The name is searched with its quotes, so "xid" does not match "id", and only its first
// occurrence is read, even when that is a value. Spaces may stand around the colon; anything other
// than an integer after it gives 0, as do a 257-byte name, an empty name, NULL input and a name
// that ends the text.
TEST(StrFastJson, NumberAfterName) {
    struct Case {
        const char *json, *name;
        int64_t want;
    };
    const std::string long_name(257, 'k');
    const std::string json_long = "{\"" + long_name + "\":5}";
    const Case cases[] = {
        {R"({"id":42,"x":1})", "id", 42},
        {R"({"id" : -7})", "id", -7},
        {R"({ "a" :  12 , "b":3})", "b", 3},
        {R"({"ts":1718000000000})", "ts", 1718000000000},
        {R"({"id":})", "id", 0},
        {R"({"id":"5"})", "id", 0},
        {R"({"n":"id","id":3})", "id", 0},  // the first "id" is a value, and it is the one read
        {R"({"xid":9})", "id", 0},
        {R"({"id")", "id", 0},  // the name closes the text: nothing is read past it
        {json_long.c_str(), long_name.c_str(), 0},
        {R"({"":1})", "", 0},
        {nullptr, "id", 0},
        {"{}", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(opt(c.json).value_or("NULL"));
        EXPECT_EQ(c.want, str_fast_json_int(c.json, c.name));
    }
}

// The string value comes back still escaped, as it stands in the JSON: a\"b keeps its backslash,
// and in "C:\\" the escaped backslash does not hide the closing quote. An unclosed string, a value
// that is no string, or a missing name gives NULL.
TEST(StrFastJson, StringAfterName) {
    struct Case {
        const char *json, *name;
        Text want;
    };
    const Case cases[] = {
        {R"({"user":"bob","x":1})", "user", "bob"},  {R"({"user" : "a\"b"})", "user", R"(a\"b)"},
        {R"({"p":"C:\\","q":"z"})", "p", R"(C:\\)"}, {R"({"user":""})", "user", ""},
        {R"({"user":"open)", "user", std::nullopt},  {R"({"user":5})", "user", std::nullopt},
        {R"({"other":"x"})", "user", std::nullopt},  {nullptr, "user", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(opt(c.json).value_or("NULL"));
        EXPECT_EQ(c.want, take(str_fast_json_str(c.json, c.name)));
    }
}

}  // namespace
