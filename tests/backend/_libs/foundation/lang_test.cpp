/*
 * Tests a translation table loaded from a JSON file of language objects. lang gives the text for a
 * key, and the key itself when there is none. langf formats with a translation only when its
 * conversions match the arguments passed, and otherwise with the key, or returns the key
 * unformatted when neither fits. A Table helper writes the file into a temporary directory, loads
 * it with lang_init and frees it on destruction, and each test reaches it through its handle. Most
 * tests are case tables run in loops under SCOPED_TRACE.
 */
#include "lang.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tmpdir.h"

namespace {

// A table loaded from a lang.json holding the given bytes (or from no file at all).
class Table {
   public:
    Table(const char *json, const char *language) {
        const std::string path = dir_.file("lang.json");
        // With json null no file is written, so lang_init gets a path that does not exist; the
        // missing-file case relies on this.
        if (json) dir_.write_file("lang.json", json);
        lang_init(&table_, path.c_str(), language);
    }
    ~Table() { lang_free(&table_); }
    // Hands out the address of the pointer, since lang_free sets the table to null through it, as
    // NullKeysAndFree checks before the destructor frees again.
    lang_table **handle() { return &table_; }

   private:
    test::TempDir dir_;
    lang_table *table_ = nullptr;
};

using Lookups = std::vector<std::pair<const char *, const char *>>;  // key, text

struct LoadCase {
    const char *name;
    const char *json;  // null: no file
    const char *language;
    // Pairs of key and expected text; a key with no usable text expects the key itself, as "b"
    // gives "b".
    Lookups want;
};

TEST(Lang, LoadsTheChosenLanguage) {
    // "de" comes first, so it is the table taken when the chosen language is unknown or null.
    const char *two = R"({"de":{"a":"A1"},"en":{"a":"A2"}})";
    // In "values as texts" numbers keep their spelling ("12.50") and booleans become words, while
    // null, objects and arrays give no text; the nested "x" is not reachable as a key.
    const LoadCase cases[] = {
        {"named language", two, "en", {{"a", "A2"}, {"b", "b"}}},
        {"unknown language takes the first", two, "fr", {{"a", "A1"}}},
        {"no language takes the first", two, nullptr, {{"a", "A1"}}},
        {"last member of the name wins",
         R"({"en":{"a":"1"},"de":{"a":"2"},"en":{"a":"3"}})",
         "en",
         {{"a", "3"}}},
        {"first occurrence of a key wins",
         R"({"en":{"a":"x","a":"y","b":"z"}})",
         "en",
         {{"a", "x"}, {"b", "z"}}},
        {"values as texts",
         R"({"en":{"s":"t\u00e9\"\n","n":12.50,"t":true,"f":false,"z":null,)"
         R"("o":{"x":"inner"},"arr":[1,2],"k":"v"}})",
         "en",
         {{"s", "t\xc3\xa9\"\n"},
          {"n", "12.50"},
          {"t", "true"},
          {"f", "false"},
          {"z", "z"},
          {"o", "o"},
          {"arr", "arr"},
          {"x", "x"},
          {"k", "v"}}},
        {"member without value is skipped",
         R"({"en":{"a","b":"B"}})",
         "en",
         {{"a", "a"}, {"b", "B"}}},
        {"value with a child of its own", R"({"en":{"a":1:2}})", "en", {{"a", "1"}}},
        {"bare-word keys", R"({en:{a:"A"}})", "en", {{"a", "A"}}},
        {"bare-word keys beginning with n",
         R"({en:{a:"A"},no:{nei:"Nei"}})",
         "no",
         {{"nei", "Nei"}}},
        {"language that is no object", R"({"en":"x","de":{"a":"y"}})", "en", {{"a", "a"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh directory, file and table.
        Table t(c.json, c.language);
        for (const auto &[key, text] : c.want) EXPECT_STREQ(text, lang(t.handle(), key)) << key;
    }
}

TEST(Lang, BadFilesGiveAnEmptyTable) {
    const LoadCase cases[] = {
        {"missing file", nullptr, "en", {}},
        {"empty file", "", "en", {}},
        {"unterminated", R"({"en":{"a":"x"})", "en", {}},
        {"invalid", R"({"en":{"a":"x\q"}})", "en", {}},
        {"top level is an array", R"([{"a":"x"}])", "en", {}},
        {"top level is a string", R"("a")", "en", {}},
        {"empty object", "{}", "en", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Table t(c.json, c.language);
        // An unreadable file still leaves a table, so lookups fall back to the key and langf
        // formats with the key, as "Hi %s" with "Bob" gives "Hi Bob".
        ASSERT_NE(nullptr, *t.handle());
        EXPECT_STREQ("a", lang(t.handle(), "a"));
        EXPECT_STREQ("Hi Bob", langf(t.handle(), "Hi %s", "Bob"));
    }
}

TEST(Lang, NullKeysAndFree) {
    Table t(R"({"en":{"a":"A"}})", "en");
    // A null key yields null from both functions rather than a text.
    EXPECT_EQ(nullptr, lang(t.handle(), nullptr));
    EXPECT_EQ(nullptr, langf(t.handle(), nullptr, 1));
    lang_free(t.handle());
    EXPECT_EQ(nullptr, *t.handle());
    EXPECT_STREQ("a", lang(t.handle(), "a"));  // no table: the key stands for itself
}

// The translations of a file that a careless or hostile translator wrote. Every call passes
// the int 3 and the text "x"; a text used as a format that reads anything else would crash or
// read garbage under the sanitizers.
TEST(Langf, UsesATranslationOnlyWhenItFitsTheArguments) {
    Table t(R"({"en":{)"
            R"("fits":"%d of %s",)"
            R"("fewer":"only %d",)"
            R"("flags":"%05.2d|%-4s|%%",)"
            R"("swapped":"%s of %d",)"
            R"("more":"%d %s %s",)"
            R"("count":"%n%d %s",)"
            R"("numbered":"%2$s %1$d",)"
            R"("long":"%ld %s",)"
            R"("stray":"100%",)"
            R"("star":"%*d %s",)"
            R"("wide":"%d %ls",)"
            R"("number":42,)"
            R"("%d-%s":"%s-%d")"
            R"(}})",
            "en");
    const struct {
        const char *key;
        const char *want;
    } cases[] = {
        {"fits", "3 of x"},
        {"fewer", "only 3"},
        {"flags", "   03|x   |%"},
        {"number", "42"},
        {"swapped", "swapped"},
        {"more", "more"},
        {"count", "count"},
        {"numbered", "numbered"},
        {"long", "long"},
        {"stray", "stray"},
        {"star", "star"},
        {"wide", "wide"},
        {"%d-%s", "3-x"},    // the key is the untranslated format and fits
        {"odd %", "odd %"},  // neither fits: the key as it is
        {"%s %d", "%s %d"},  // a key that does not fit either
        {"untranslated %d %s", "untranslated 3 x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        // For "%d-%s" the translation "%s-%d" reads a text where the int 3 is passed, so it is
        // refused; the key fits and gives "3-x". For "%s %d" neither fits, and the key comes back
        // unformatted.
        EXPECT_STREQ(c.want, langf(t.handle(), c.key, 3, "x"));
    }
}

TEST(Langf, ChecksEveryArgumentKind) {
    Table t(nullptr, "en");
    lang_table **h = t.handle();
    short s = -2;
    unsigned char uc = 200;
    long long ll = -1234567890123LL;
    int local = 0;
    // sizeof(long long) prints 8 here, and the float 1.5f is promoted to double, so "%.1f" accepts
    // it.
    EXPECT_STREQ("-2 200 -1234567890123 8 c 1.5 2.50 y",
                 langf(h, "%hd %hhu %lld %zu %c %.1f %.2Lf %s", s, uc, ll, sizeof(ll), 'c', 1.5f,
                       2.5L, "y"));
    EXPECT_STREQ("(nil) ok", langf(h, "%p %s", nullptr, "ok"));
    EXPECT_NE(nullptr, strstr(langf(h, "%p", &local), "0x"));
    EXPECT_STREQ("(null)", langf(h, "%s", static_cast<const char *>(nullptr)));
    // Wrong sizes and kinds are refused even in the key.
    EXPECT_STREQ("%d", langf(h, "%d", ll));
    // An argument of the wrong kind or size makes langf return the key text unformatted.
    EXPECT_STREQ("%lld", langf(h, "%lld", 1));
    EXPECT_STREQ("%f", langf(h, "%f", 1));
    EXPECT_STREQ("%s", langf(h, "%s", &local));
    EXPECT_STREQ("%Lf", langf(h, "%Lf", 1.0));
    // "ll" and "q" before a floating conversion make printf read a long double.
    EXPECT_STREQ("%llf", langf(h, "%llf", 1.5));
    EXPECT_STREQ("%qf", langf(h, "%qf", 1.5));
    // Given long double arguments, the same "ll" and "q" forms are accepted.
    EXPECT_STREQ("2.50 2.5", langf(h, "%.2llf %.1qf", 2.5L, 2.5L));
}

TEST(Langf, BufferGrowsToTheLongestTextAndIsReused) {
    Table t(R"({"en":{"greet":"Hello, %s!"}})", "en");
    const std::string long_name(5000, 'n');
    // langf returns a pointer into a buffer kept by the handle, which each later call overwrites.
    const char *shortest = langf(t.handle(), "greet", "a");
    EXPECT_STREQ("Hello, a!", shortest);
    const char *longest = langf(t.handle(), "greet", long_name.c_str());
    EXPECT_EQ("Hello, " + long_name + "!", longest);
    const char *again = langf(t.handle(), "greet", "Bob");
    // Once grown to hold the 5008 characters of "Hello, ", the 5000 letters and "!", the buffer
    // serves the shorter text at the same address.
    EXPECT_EQ(longest, again);
    EXPECT_STREQ("Hello, Bob!", again);
    // A text exactly as long as the buffer's room still fits without growing.
    const std::string fill(long_name.size(), 'm');
    // The fill gives the same 5008 characters, so the pointer still matches the longest one.
    EXPECT_EQ(longest, langf(t.handle(), "greet", fill.c_str()));
    EXPECT_EQ("Hello, " + fill + "!", langf(t.handle(), "greet", fill.c_str()));
}

}  // namespace
