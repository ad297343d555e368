#include "json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tmpdir.h"

using namespace std::string_view_literals;

namespace {

// A text parsed into a caller-owned context. The text lives in a block of exactly its length,
// without a spare byte or NUL, so the sanitizer reports any byte the tokenizer reads or writes
// beyond the text.
class Parsed {
   public:
    explicit Parsed(std::string_view in) : len_(static_cast<int32_t>(in.size())) {
        buf_ = static_cast<char *>(malloc(in.size() ? in.size() : 1));
        memcpy(buf_, in.data(), in.size());
        json_init_ctx(&ctx_);
        root_ = json_read_ctx(&ctx_, buf_, len_);
    }
    ~Parsed() {
        json_free_ctx(&ctx_);
        free(buf_);
    }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;

    const json_token *root() const { return root_; }
    const json_ctx &ctx() const { return ctx_; }
    const json_token &tok(int i) const { return ctx_.tokens[i]; }
    std::string text(int i) const { return std::string(buf_ + tok(i).start, buf_ + tok(i).end); }

   private:
    char *buf_;
    int32_t len_;
    json_ctx ctx_;
    json_token *root_;
};

// One line per parse: each token as "{size/descendants", "[size/descendants", 'string' or the
// primitive's text, then "/size" for a string or primitive with children, then "@parent".
std::string dump(const json_ctx &ctx) {
    std::string out;
    for (int i = 0; i < ctx.count; i++) {
        const json_token &t = ctx.tokens[i];
        const std::string text(ctx.text + t.start, ctx.text + t.end);
        if (i) out += ' ';
        switch (t.type) {
            case JSON_OBJECT:
            case JSON_ARRAY:
                out += (t.type == JSON_OBJECT ? "{" : "[") + std::to_string(t.size) + "/" +
                       std::to_string(t.descendants);
                break;
            case JSON_STRING:
                out += "'" + text + "'";
                break;
            default:
                out += text;
        }
        if (t.type >= JSON_STRING && t.size) out += "/" + std::to_string(t.size);
        out += "@" + std::to_string(t.parent);
    }
    return out;
}

// What every successful parse must hold, whatever the input.
testing::AssertionResult well_formed(const json_ctx &ctx) {
    if (ctx.error != JSON_OK || ctx.count < 1) return testing::AssertionFailure() << "no tokens";
    if (ctx.parse_end < 1 || ctx.parse_end > ctx.text_len) {
        return testing::AssertionFailure() << "parse_end " << ctx.parse_end;
    }
    std::vector<int> children(ctx.count);
    for (int i = 0; i < ctx.count; i++) {
        const json_token &t = ctx.tokens[i];
        auto fail = [&] { return testing::AssertionFailure() << "token " << i << ": "; };
        if (t.ctx != &ctx) return fail() << "ctx not set";
        if ((i == 0) != (t.parent == -1) || t.parent >= i) return fail() << "parent " << t.parent;
        if (t.parent >= 0) children[t.parent]++;
        if (t.start < 0 || t.start > t.end || t.end > ctx.text_len) return fail() << "span";
        if (t.type == JSON_OBJECT || t.type == JSON_ARRAY) {
            const char open = t.type == JSON_OBJECT ? '{' : '[';
            const char close = t.type == JSON_OBJECT ? '}' : ']';
            if (ctx.text[t.start] != open || ctx.text[t.end - 1] != close) return fail() << "ends";
            if (t.descendants < 0 || i + t.descendants >= ctx.count) return fail() << "range";
            for (int j = i + 1; j <= i + t.descendants; j++) {
                int a = ctx.tokens[j].parent;
                while (a > i) a = ctx.tokens[a].parent;
                if (a != i) return fail() << "token " << j << " is not below it";
            }
        } else if (t.descendants != 0) {
            return fail() << "descendants of a leaf";
        }
    }
    for (int i = 0; i < ctx.count; i++) {
        if (children[i] != ctx.tokens[i].size) {
            return testing::AssertionFailure() << "token " << i << ": size " << ctx.tokens[i].size
                                               << " but " << children[i] << " children";
        }
    }
    return testing::AssertionSuccess();
}

TEST(JsonRead, TokenizesTheDocumentExample) {
    Parsed p(R"({"a":1,"b":[true,null]})");
    ASSERT_NE(nullptr, p.root());
    ASSERT_EQ(7, p.ctx().count);
    EXPECT_EQ(23, p.ctx().parse_end);
    EXPECT_EQ(3, p.ctx().max_weight);
    EXPECT_EQ(JSON_OK, p.ctx().error);
    struct Want {
        int32_t type, parent, start, end, size, descendants;
    };
    const Want want[] = {
        {JSON_OBJECT, -1, 0, 23, 2, 6},    {JSON_STRING, 0, 2, 3, 1, 0},
        {JSON_PRIMITIVE, 1, 5, 6, 0, 0},   {JSON_STRING, 0, 8, 9, 1, 0},
        {JSON_ARRAY, 3, 11, 22, 2, 2},     {JSON_PRIMITIVE, 4, 12, 16, 0, 0},
        {JSON_PRIMITIVE, 4, 17, 21, 0, 0},
    };
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        const json_token &t = p.tok(i);
        EXPECT_EQ(&p.ctx(), t.ctx);
        EXPECT_EQ(want[i].type, t.type);
        EXPECT_EQ(want[i].parent, t.parent);
        EXPECT_EQ(want[i].start, t.start);
        EXPECT_EQ(want[i].end, t.end);
        EXPECT_EQ(want[i].size, t.size);
        EXPECT_EQ(want[i].descendants, t.descendants);
    }
}

TEST(JsonRead, GrowsTheTokenArrayWhileAContainerOpens) {
    // The 17th token opens the inner array just when the array of 16 is full.
    Parsed p("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,[1]] [5]");
    ASSERT_NE(nullptr, p.root());
    EXPECT_EQ(18, p.ctx().count);
    EXPECT_EQ(32, p.ctx().capacity);
    EXPECT_EQ(2, p.ctx().max_weight);
    EXPECT_EQ(41, p.ctx().parse_end);
    EXPECT_EQ(JSON_ARRAY, p.tok(16).type);
    EXPECT_EQ(0, p.tok(16).parent);
    EXPECT_EQ(16, p.tok(0).size);
    EXPECT_TRUE(well_formed(p.ctx()));
}

TEST(JsonRead, AcceptsValidAndLenientTexts) {
    struct Case {
        std::string_view in;
        std::string_view want;  // dump()
        int32_t parse_end;
    };
    const Case cases[] = {
        {"42", "42@-1", 2},
        {R"("x")", "'x'@-1", 3},
        {R"({"k":"x\ty"})", "{1/2@-1 'k'/1@0 'x\ty'@1", 12},
        {R"(["\n\r\t\b\f\"\\\/"])", "[1/1@-1 '\n\r\t\b\f\"\\/'@0", 20},
        {"  \n\t{\"a\":[]}", "{1/2@-1 'a'/1@0 [0/0@1", 12},  // leading blanks are skipped
        {R"({"a":{"b":{}},"c":[[]]})",
         "{2/7@-1 'a'/1@0 {1/2@1 'b'/1@2 {0/0@3 'c'/1@0 [1/1@5 [0/0@6", 23},
        {"[1,,2]", "[2/2@-1 1@0 2@0", 6},
        {"[1 2]", "[2/2@-1 1@0 2@0", 5},
        {"[1,]", "[1/1@-1 1@0", 4},
        {R"({"a":1,})", "{1/2@-1 'a'/1@0 1@1", 8},
        {R"({"a"})", "{1/1@-1 'a'@0", 5},
        {"{a:1}", "{1/2@-1 a/1@0 1@1", 5},
        {"hello", "hello@-1", 5},
        {"tru", "tru@-1", 3},
        {"01", "01@-1", 2},
        {"1.2.3", "1.2.3@-1", 5},
        {"\"a\x01\x1f\x7f\"", "'a\x01\x1f\x7f'@-1", 6},  // raw control bytes in strings
        {R"("\U00e9")", "'\xc3\xa9'@-1", 8},
        {"[1:2]", "[1/2@-1 1/1@0 2@1", 5},
        {R"([1"a"])", "[1/1@-1 1\"a\"@0", 6},
        {"{}}", "{0/0@-1", 2},
        {"{} x", "{0/0@-1", 2},
        {"[1,2]garbage\xff", "[2/2@-1 1@0 2@0", 5},
        {"42\0junk"sv, "42@-1", 2},
        {"\"x\" rest", "'x'@-1", 3},
        {"[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"]",
         "[1/1@-1 'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80'@0", 18},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        Parsed p(c.in);
        ASSERT_NE(nullptr, p.root()) << "error " << int{p.ctx().error};
        EXPECT_EQ(c.want, dump(p.ctx()));
        EXPECT_EQ(c.parse_end, p.ctx().parse_end);
        EXPECT_TRUE(well_formed(p.ctx()));
    }
}

TEST(JsonRead, RefusesInvalidAndUnterminatedTexts) {
    struct Case {
        std::string_view in;
        uint8_t error;
    };
    constexpr uint8_t kInvalid = JSON_ERROR_INVALID, kOpen = JSON_ERROR_UNTERMINATED;
    const Case cases[] = {
        {"[1,\0]"sv, kInvalid},            // NUL outside a string
        {"[\"\xc0\x80\"]", kInvalid},      // overlong
        {"[\"\xe0\x80\x80\"]", kInvalid},  // overlong
        {"[\"\xf0\x80\x80\x80\"]", kInvalid},
        {"[\"\x80\"]", kInvalid},              // lone continuation byte
        {"[\"\xed\xa0\x80\"]", kInvalid},      // encoded surrogate
        {"[\"\xf4\x90\x80\x80\"]", kInvalid},  // above U+10FFFF
        {"[\"\xf5\x80\x80\x80\"]", kInvalid},
        {"[\"\xc3\"]", kInvalid},      // sequence cut by the closing quote
        {"[\"\xc3\0\"]"sv, kInvalid},  // ... or by a NUL
        {"[\xc3\xa9]", kInvalid},      // non-ASCII outside strings
        {"[}", kInvalid},
        {"{]", kInvalid},
        {"]", kInvalid},
        {"}", kInvalid},
        {R"({"a":})", kInvalid},
        {R"({"a":,1})", kInvalid},
        {":", kInvalid},
        {",", kInvalid},
        {"[\x7f]", kInvalid},
        {"[a\x01]", kInvalid},
        {"[\x01]", kInvalid},
        {R"(["\x"])", kInvalid},
        {R"(["\u12G4"])", kInvalid},
        {R"(["\u12"])", kInvalid},
        {R"("\u12)", kInvalid},  // the four digits must lie within the text
        {"", kOpen},
        {" \n\t ", kOpen},
        {"[", kOpen},
        {R"({"a":1)", kOpen},
        {R"("abc)", kOpen},
        {R"(["a\)", kOpen},
        {"[\"a\0\"]"sv, kOpen},
        {"[1,[2,3]", kOpen},
        {"[\"\xe2\x82", kOpen},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        Parsed p(c.in);
        EXPECT_EQ(nullptr, p.root());
        EXPECT_EQ(c.error, p.ctx().error);
        EXPECT_EQ(0, p.ctx().count);
        EXPECT_EQ(static_cast<int32_t>(c.in.size()), p.ctx().text_len);
    }
}

TEST(JsonRead, DecodesEscapesAndSurrogatePairsInPlace) {
    struct Case {
        std::string_view escaped;  // between the quotes
        std::string_view want;
    };
    const Case cases[] = {
        {R"(\u00e9)", "\xc3\xa9"},
        {R"(\u0041\u07FF)", "A\xdf\xbf"},
        {R"(\u20AC\uFFFF)", "\xe2\x82\xac\xef\xbf\xbf"},
        {R"(\uD83D\uDE00)", "\xf0\x9f\x98\x80"},
        {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
        {R"(\uDBFF\UDFFF)", "\xf4\x8f\xbf\xbf"},
        {R"(\uD83Dx)", "\xef\xbf\xbdx"},  // lone halves become U+FFFD
        {R"(\uDE00)", "\xef\xbf\xbd"},
        {R"(\uD83D)", "\xef\xbf\xbd"},
        {R"(\uDE00\uD83D)", "\xef\xbf\xbd\xef\xbf\xbd"},
        {R"(\uD83D\uD83D\uDE00)", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {R"(\uD83D\n)", "\xef\xbf\xbd\n"},
        {R"(\uD83D\u0041)",
         "\xef\xbf\xbd"
         "A"},
        {R"(\u0000)", "\0"sv},
        {R"(a\/b\\)", "a/b\\"},
        {"\\u00e9 \xc3\xa9 \\t", "\xc3\xa9 \xc3\xa9 \t"},  // raw UTF-8 moved behind an escape
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.escaped));
        const std::string in = "[\"" + std::string(c.escaped) + "\",1]";
        Parsed p(in);
        ASSERT_NE(nullptr, p.root());
        EXPECT_EQ(std::string(c.want), p.text(1));
        EXPECT_EQ(static_cast<int32_t>(4 + c.escaped.size()), p.tok(2).start);
        EXPECT_EQ("1", p.text(2));  // offsets after the string are unchanged
    }
}

TEST(JsonRead, EveryTruncatedPrefixFailsAsUnterminated) {
    const std::string doc =
        " {\"id\":\"17\",\"method\":\"var_set\",\"params\":{\"var\":\"P1_N2.T\\u00e9mp\","
        "\"value\":-12.5e3,\"flags\":[true,false,null],\"note\":\"a\\\"b\\\\c \xc3\xbc "
        "\xf0\x9f\x98\x80 \\ud83d\\ude00\",\"deep\":[[[{}]]]}}";
    {
        Parsed whole(doc);
        ASSERT_NE(nullptr, whole.root());
        EXPECT_EQ(static_cast<int32_t>(doc.size()), whole.ctx().parse_end);
        EXPECT_TRUE(well_formed(whole.ctx()));
    }
    // A prefix that cuts a \u escape short lacks its four digits, which is invalid; every other
    // prefix ends inside a string or a container.
    const std::regex cut_escape(R"(\\[uU][0-9A-Fa-f]{0,3}$)");
    for (size_t k = 0; k < doc.size(); k++) {
        const std::string prefix = doc.substr(0, k);
        SCOPED_TRACE(prefix);
        Parsed p(prefix);
        EXPECT_EQ(nullptr, p.root());
        const uint8_t want =
            std::regex_search(prefix, cut_escape) ? JSON_ERROR_INVALID : JSON_ERROR_UNTERMINATED;
        EXPECT_EQ(want, p.ctx().error);
    }
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

TEST(JsonRead, RefusesNestingBeyondTheWeightLimit) {
    struct Case {
        const char *name;
        std::string in;
        int16_t max_weight;  // 0: refused as invalid
    };
    const Case cases[] = {
        {"arrays at the limit", repeat("[", 32767) + repeat("]", 32767), 32767},
        {"one array more", repeat("[", 32768) + repeat("]", 32768), 0},
        {"objects at the limit", repeat("{", 16383) + repeat("}", 16383), 32766},
        {"one object more", repeat("{", 16384) + repeat("}", 16384), 0},
        {"mixed at the limit", "{" + repeat("[", 32765) + repeat("]", 32765) + "}", 32767},
        // A weight that a 16-bit counter would wrap back to a small number.
        {"far beyond", repeat("[", 65537) + repeat("]", 65537), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p(c.in);
        if (c.max_weight == 0) {
            EXPECT_EQ(nullptr, p.root());
            EXPECT_EQ(JSON_ERROR_INVALID, p.ctx().error);
            continue;
        }
        ASSERT_NE(nullptr, p.root());
        EXPECT_EQ(c.max_weight, p.ctx().max_weight);
        EXPECT_EQ(static_cast<int32_t>(c.in.size()), p.ctx().parse_end);
        const int32_t count = p.ctx().count;
        for (int32_t i = 0; i < count; i++) {
            ASSERT_EQ(i - 1, p.tok(i).parent);
            ASSERT_EQ(count - i - 1, p.tok(i).descendants);
            ASSERT_EQ(c.in.size() - i, static_cast<size_t>(p.tok(i).end));
        }
    }
    Parsed open(repeat("[", 32767));
    EXPECT_EQ(JSON_ERROR_UNTERMINATED, open.ctx().error);
}

TEST(JsonContext, IsReusedAcrossParses) {
    json_ctx ctx;
    json_init_ctx(&ctx);
    std::string big = "[" + repeat("1,", 99) + "1]";
    std::string small = R"({"a":"b\n"})";
    std::string bad = "[}";

    ASSERT_NE(nullptr, json_read_ctx(&ctx, big.data(), -1));
    EXPECT_EQ(101, ctx.count);
    const json_token *tokens = ctx.tokens;
    const int32_t capacity = ctx.capacity;
    EXPECT_EQ(128, capacity);

    json_token *root = json_read_ctx(&ctx, small.data(), static_cast<int32_t>(small.size()));
    ASSERT_EQ(tokens, root);
    EXPECT_EQ(capacity, ctx.capacity);
    EXPECT_EQ(3, ctx.count);
    EXPECT_EQ(small.data(), ctx.text);
    EXPECT_EQ("b\n", std::string(ctx.text + ctx.tokens[2].start, ctx.text + ctx.tokens[2].end));

    EXPECT_EQ(nullptr, json_read_ctx(&ctx, bad.data(), -1));
    EXPECT_EQ(JSON_ERROR_INVALID, ctx.error);
    EXPECT_EQ(0, ctx.count);
    EXPECT_EQ(nullptr, json_read_ctx(&ctx, nullptr, 5));

    ASSERT_NE(nullptr, json_read_ctx(&ctx, big.data(), -1));
    EXPECT_EQ(JSON_OK, ctx.error);

    json_free_ctx(&ctx);
    EXPECT_EQ(nullptr, ctx.tokens);
    EXPECT_EQ(0, ctx.capacity);
    json_free_ctx(nullptr);
}

TEST(JsonRead, ParsesTheCallersTextInPlace) {
    EXPECT_EQ(nullptr, json_read(nullptr, -1));
    char empty[] = "";
    EXPECT_EQ(nullptr, json_read(empty, -1));
    char blank[] = "  ";
    EXPECT_EQ(nullptr, json_read(blank, 2));
    EXPECT_EQ(nullptr, json_read(blank, 0));
    char bad[] = "[1,";
    EXPECT_EQ(nullptr, json_read(bad, -1));  // the sanitizer reports a context not freed

    char text[] = R"({"k":"x\ty"})";
    json_token *root = json_read(text, -1);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(text, root->ctx->text);
    EXPECT_EQ(0, root->ctx->owns_text);
    EXPECT_EQ(0, memcmp(text, "{\"k\":\"x\ty", 9));  // unescaped where it stood
    EXPECT_EQ(0, json_free(&root->ctx->tokens[2]));  // any token frees the whole context
    EXPECT_EQ(0, json_free(nullptr));
}

TEST(JsonRead, SafeParsesAPrivateCopy) {
    const std::string text = R"({"k":"x\ty"})";
    json_token *root = json_safe(text.c_str(), -1);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(R"({"k":"x\ty"})", text);
    EXPECT_NE(text.c_str(), root->ctx->text);
    EXPECT_EQ(1, root->ctx->owns_text);
    EXPECT_EQ(0, root->ctx->text[root->ctx->text_len]);
    const json_token &v = root->ctx->tokens[2];
    EXPECT_EQ("x\ty", std::string(root->ctx->text + v.start, root->ctx->text + v.end));
    json_free(root);

    json_token *cut = json_safe("[1][2]", 3);
    ASSERT_NE(nullptr, cut);
    EXPECT_EQ(3, cut->ctx->text_len);
    json_free(cut);

    EXPECT_EQ(nullptr, json_safe(nullptr, -1));
    EXPECT_EQ(nullptr, json_safe("{", -1));  // the sanitizer reports a copy not freed
    EXPECT_EQ(nullptr, json_safe("", -1));
}

TEST(JsonOpen, ReadsRegularFilesOnly) {
    test::TempDir dir;
    dir.write_file("ok.json", R"( {"a":[1,"\u00e9"]} )");
    dir.write_file("empty.json", "");
    dir.write_file("bad.json", R"({"a":)");
    ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0700));
    dir.write_file("sub/in.json", "[2]");
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));

    json_token *root = json_open(dir.file("ok.json").c_str());
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(1, root->ctx->owns_text);
    EXPECT_EQ(5, root->ctx->count);
    const json_token &s = root->ctx->tokens[4];
    EXPECT_EQ("\xc3\xa9", std::string(root->ctx->text + s.start, root->ctx->text + s.end));
    json_free(root);

    root = json_open_subpath(dir.file("sub").c_str(), "in.json");
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(2, root->ctx->count);
    json_free(root);

    const std::string refused[] = {
        dir.file("sub/../ok.json"), dir.file("empty.json"), dir.file("bad.json"),
        dir.file("missing.json"),   dir.file("sub"),        dir.file("fifo"),  // must not block
    };
    for (const auto &path : refused) {
        SCOPED_TRACE(path);
        EXPECT_EQ(nullptr, json_open(path.c_str()));
    }
    EXPECT_EQ(nullptr, json_open(nullptr));
    EXPECT_EQ(nullptr, json_open_subpath(nullptr, "ok.json"));
    EXPECT_EQ(nullptr, json_open_subpath(dir.path().c_str(), nullptr));
}

TEST(JsonCopy, OutlivesTheOriginalText) {
    char *text = strdup(R"({"list":[1,{"k":"x\ty"}],"z":true})");
    json_token *root = json_read(text, -1);
    ASSERT_NE(nullptr, root);
    json_token *arr = json_copy(&root->ctx->tokens[2]);
    json_token *str = json_copy(&root->ctx->tokens[6]);
    json_token *prim = json_copy(&root->ctx->tokens[8]);
    json_free(root);
    memset(text, '#', strlen(text));  // the copies must not look at it any more
    free(text);

    ASSERT_NE(nullptr, arr);
    const json_ctx &c = *arr->ctx;
    EXPECT_EQ("[2/4@-1 1@0 {1/2@0 'k'/1@2 'x\ty'@3", dump(c));
    EXPECT_EQ(0, arr->start);
    EXPECT_EQ(c.text_len, arr->end);
    EXPECT_EQ(0, c.text[c.text_len]);  // the spare byte
    EXPECT_EQ(5, c.max_weight);        // taken over from the whole text
    EXPECT_EQ(1, c.owns_text);
    EXPECT_TRUE(well_formed(c));

    ASSERT_NE(nullptr, str);
    EXPECT_EQ("'x\ty'@-1", dump(*str->ctx));
    EXPECT_STREQ("x\ty", str->ctx->text);
    ASSERT_NE(nullptr, prim);
    EXPECT_STREQ("true", prim->ctx->text);

    json_free(arr);
    json_free(str);
    json_free(prim);
    EXPECT_EQ(nullptr, json_copy(nullptr));
}

// A parse moved out of a shared context keeps its tokens on a text of its own, while the context
// parses the next message.
TEST(JsonDetach, TakesTheParseAndLeavesTheContextEmpty) {
    json_ctx ctx;
    json_init_ctx(&ctx);
    std::string text = R"([{"id":"a\u0041"},{"id":"b"}])";
    json_token *el = json_next(json_first(json_read_ctx(&ctx, text.data(), int32_t(text.size()))));
    const ptrdiff_t at = el - ctx.tokens;
    const std::string before = dump(ctx);
    json_token *root = json_detach(&ctx);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(nullptr, ctx.tokens);
    EXPECT_EQ(0, ctx.count);
    EXPECT_EQ(nullptr, ctx.text);
    std::string next = R"({"other":1})";
    ASSERT_NE(nullptr, json_read_ctx(&ctx, next.data(), int32_t(next.size())));
    text.assign(text.size(), '#');  // the moved parse must not look at it any more

    EXPECT_EQ(before, dump(*root->ctx));
    EXPECT_TRUE(well_formed(*root->ctx));
    EXPECT_EQ(1, root->ctx->owns_text);
    EXPECT_EQ(0, root->ctx->text[root->ctx->text_len]);
    EXPECT_STREQ("aA", json_str(json_first(root), "id"));
    EXPECT_STREQ("b", json_str(root + at, "id"));
    json_free(root);
    json_free_ctx(&ctx);

    json_ctx empty;
    json_init_ctx(&empty);
    EXPECT_EQ(nullptr, json_detach(&empty));
    EXPECT_EQ(nullptr, json_detach(nullptr));
}

// Bytes that steer the tokenizer into its branches, plus some it must refuse.
std::string random_text(std::mt19937 &rng) {
    static const std::string_view pieces[] = {
        "{",
        "}",
        "[",
        "]",
        "\"",
        ":",
        ",",
        " ",
        "\\",
        "\\u",
        "\\uD83D",
        "\\uDE00",
        "1",
        "-2.5",
        "true",
        "null",
        "\"k\":",
        "x",
        "\n",
        "\t",
        "\xc3",
        "\xa9",
        "\xed",
        "\xff",
        "\0"sv,
        "\x01",
        "\x7f",
        "\\n",
        "0a1B",
        "é",
        "\xf0\x9f\x98\x80",
    };
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 40);
    std::string out;
    for (int n = length(rng); n > 0; n--) out += pieces[pick(rng)];
    return out;
}

TEST(JsonRead, SurvivesRandomAndMutatedTexts) {
    std::mt19937 rng(20240611);
    const std::string seeds[] = {
        R"({"a":1,"b":[true,null,"x\ty"],"c":{"d":"\u00e9\uD83D\uDE00"}})",
        R"([[1,2],{"k":[{},[]]},"s",-3e5])",
    };
    int parsed = 0;
    for (int i = 0; i < 20000; i++) {
        std::string in;
        if (i % 2) {
            in = random_text(rng);
        } else {
            // A valid text with a few bytes flipped, dropped or repeated.
            in = seeds[i / 2 % std::size(seeds)];
            std::uniform_int_distribution<size_t> at(0, in.size() - 1);
            for (int k = 0; k < 3; k++) {
                size_t p = at(rng) % in.size();
                switch (rng() % 3) {
                    case 0:
                        in[p] = static_cast<char>(rng());
                        break;
                    case 1:
                        in.erase(p, 1);
                        break;
                    default:
                        in.insert(p, 1, in[p]);
                        break;
                }
            }
        }
        Parsed p(in);
        if (p.root()) {
            parsed++;
            ASSERT_TRUE(well_formed(p.ctx())) << testing::PrintToString(in);
        } else {
            ASSERT_TRUE(p.ctx().error == JSON_ERROR_INVALID ||
                        p.ctx().error == JSON_ERROR_UNTERMINATED);
            ASSERT_EQ(0, p.ctx().count);
        }
    }
    EXPECT_GT(parsed, 1000);  // the inputs reach past the first bytes
}

// Keys of one object must differ as the lookups read them: escapes are decoded first, a pair of
// surrogate escapes is its character, and each half alone is U+FFFD. Each pair of keys is also
// tokenized, to show that the check and the tokenizer agree on which keys are one.
TEST(JsonStrict, TwoKeysOfOneObjectMustDiffer) {
    struct Case {
        std::string_view a, b;  // the keys as written between the quotes
        bool same;
    };
    const Case cases[] = {
        {"view", "view", true},
        {"view", "View", false},
        {"", "", true},
        {"view", "\\u0076iew", true},
        {"\\u0076iew", "\\u0076\\u0069ew", true},
        {"\\/", "/", true},
        {"a\\tb", "a\\u0009b", true},
        {"\\u00e9", "\xc3\xa9", true},
        {"\\u00E9", "\\u00e9", true},
        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80", true},
        {"\\ud800", "\\udc00", true},
        {"\\ud800", "\\ufffd", true},
        {"a\\u0000", "a", false},
        {"a\\u0000b", "a\\u0000c", false},
        {"users", "users ", false},
    };
    for (const Case &c : cases) {
        const std::string doc = "{\"" + std::string(c.a) + "\":1,\"" + std::string(c.b) + "\":2}";
        SCOPED_TRACE(testing::PrintToString(doc));
        EXPECT_TRUE(json_strict_text(doc.data(), int64_t(doc.size())));
        EXPECT_EQ(!c.same, json_strict_unique(doc.data(), int64_t(doc.size())));
        Parsed p(doc);
        ASSERT_NE(nullptr, p.root());
        EXPECT_EQ(c.same, p.text(1) == p.text(3));
    }
}

// The check is json_strict_text's, and the keys of each object are compared among themselves only:
// the same key in another object, at another depth or as a value is no repeat.
TEST(JsonStrict, RepeatsAreFoundInEveryObjectAndOnlyWithinIt) {
    const auto nest = [](int depth, const std::string &inner) {
        std::string doc;
        for (int k = 0; k < depth; k++) doc += R"({"a":)";
        return doc + inner + std::string(size_t(depth), '}');
    };
    struct Case {
        std::string doc;
        bool unique;
    };
    const Case cases[] = {
        {R"({"a":{"a":1},"b":{"a":2}})", true},
        {R"([{"a":1},{"a":1}])", true},
        {R"({"a":"b","b":"a"})", true},
        {R"({"view":{"mode":"allow","mode":"deny"}})", false},
        {R"({"view":{"mode":"allow"},"view":{"mode":"deny"}})", false},
        {R"({"a":1,"b":{"c":1,"d":[{"e":1}]},"a":2})", false},
        {R"({"a":[{"x":1},{"y":1,"y":2}]})", false},
        {R"([1,{"k":{}},{"k":[],"k":null}])", false},
        {nest(20000, R"({"x":1,"y":2})"), true},
        {nest(20000, R"({"x":1,"x":2})"), false},
        {R"({})", true},
        {R"("a")", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.doc.substr(0, 60));
        EXPECT_TRUE(json_strict_text(c.doc.data(), int64_t(c.doc.size())));
        EXPECT_EQ(c.unique, json_strict_unique(c.doc.data(), int64_t(c.doc.size())));
    }
    // What is not strict is not strict with unique keys either.
    for (const std::string_view doc : {R"({"a"})"sv, R"({'a':1})"sv, "{\"a\":\"\xff\"}"sv, ""sv,
                                       R"({"a":1} {"a":1})"sv, R"({"a":1)"sv}) {
        EXPECT_FALSE(json_strict_unique(doc.data(), int64_t(doc.size()))) << doc;
    }
    EXPECT_FALSE(json_strict_unique(nullptr, 0));
}

// The reader of texts from peers takes exactly one JSON text: every form the tokenizer takes
// beyond RFC 8259 fails as invalid, a text cut short too, and a strict text gives json_read_ctx's
// tokens in an array grown once, to their count.
TEST(JsonStrict, ReadStrictTakesExactlyOneJsonText) {
    const std::string_view refused[] = {
        "[1,,2]",
        "[1 2]",
        "[1,]",
        R"({"a":1,})",
        R"({"a"})",
        "{a:1}",
        "hello",
        "tru",
        "01",
        "1.2.3",
        "\"a\x01\"",
        R"("\U00e9")",
        "[1:2]",
        R"([1"a"])",
        "{}}",
        "{} x",
        R"({"a":1 1})",
        "1 1",
        "[1,2]garbage",
        "42\0junk"sv,
        "\"x\" rest",
        "",
        "  ",
        R"({"a":1)",
        "\"ab",
        "[\"\xff\"]",
        "[\xc3\x28]",
        // A key twice in one object: a lookup would read the first, a browser the last.
        R"({"value":60,"value":{"a":1}})",
        R"({"k":"x\ty","k":{"a":[[]]}})",
        R"([{"p":{"a":1,"b":2,"a":3}}])",
        R"({"v":1,"\u0076":2})",
        // Runs of scalars in an array, which are read without the bookkeeping of containers.
        "[1,2,]",
        "[1,2 3]",
        "[1,2,,3]",
        "[0,\"a\",x]",
        "[[1,2],3,]",
        "[1,2,{]",
        "[1,2,\"a]",
        "[1,2,-]",
        "[1,2",
        "[1,2,",
    };
    for (const std::string_view in : refused) {
        SCOPED_TRACE(testing::PrintToString(std::string(in)));
        std::string text(in);
        json_ctx ctx;
        json_init_ctx(&ctx);
        EXPECT_EQ(nullptr, json_read_strict(&ctx, text.data(), int32_t(text.size()), 0));
        EXPECT_EQ(JSON_ERROR_INVALID, ctx.error);
        EXPECT_EQ(0, ctx.count);
        json_free_ctx(&ctx);
    }
    const std::string_view taken[] = {
        "42",
        " \"x\" ",
        "[]",
        "\t{\"a\":[1,-2.5e3,true,false,null,\"\\u00e9\"],\"b\":{}}\r\n",
        R"({"k":"x\ty","j":{"k":[[]]}})",
        "[1, 2 ,\"a\"\t,true,{\"b\":[3,4]} , [5,6],null,[],{}]",
    };
    for (const std::string_view in : taken) {
        SCOPED_TRACE(testing::PrintToString(std::string(in)));
        const Parsed lenient(in);
        std::string text(in);
        json_ctx ctx;
        json_init_ctx(&ctx);
        ASSERT_NE(nullptr, json_read_strict(&ctx, text.data(), int32_t(text.size()), 0));
        EXPECT_EQ(dump(lenient.ctx()), dump(ctx));
        EXPECT_TRUE(well_formed(ctx));
        EXPECT_EQ(std::max(ctx.count, 16), ctx.capacity);
        json_free_ctx(&ctx);
    }
}

// With a bound, the tokens (each value and each key) are counted before any is made: a JSON text
// of more fails with JSON_ERROR_TOO_MANY without growing the array, while a text that is not JSON
// fails as invalid whatever its size, what makes it so before or behind the bound.
TEST(JsonStrict, ReadStrictStopsAtItsTokenBound) {
    std::string zeros = "[0";
    for (int i = 1; i < 1000000; i++) zeros += ",0";
    const std::string open(1 << 20, '[');
    struct Case {
        std::string text;
        int32_t bound;
        uint8_t error;
    };
    const Case cases[] = {
        {"[0,0,0]", 4, JSON_OK},
        {"[0,0,0]", 3, JSON_ERROR_TOO_MANY},
        {R"({"a":1})", 3, JSON_OK},
        {R"({"a":1})", 2, JSON_ERROR_TOO_MANY},
        {"[0,0,0,x", 2, JSON_ERROR_INVALID},
        {"[0,0,0,x", 10, JSON_ERROR_INVALID},
        {zeros + "]", 1000, JSON_ERROR_TOO_MANY},
        {zeros + "]", 1000001, JSON_OK},
        {zeros + "] x", 1000, JSON_ERROR_INVALID},
        {zeros, 1000, JSON_ERROR_INVALID},
        {open, 1000, JSON_ERROR_INVALID},
        // Arrays open one inside the other, each a token, counted as a run.
        {"[[[[0]]]]", 5, JSON_OK},
        {"[[[[0]]]]", 4, JSON_ERROR_TOO_MANY},
        {"[ [\n[ [0] ]]]", 4, JSON_ERROR_TOO_MANY},
        {std::string(100, '[') + std::string(100, ']'), 100, JSON_OK},
        {std::string(100, '[') + std::string(100, ']'), 99, JSON_ERROR_TOO_MANY},
        {std::string(100, '[') + std::string(99, ']'), 99, JSON_ERROR_INVALID},
        {"[0,0,0,\"\xff\"]", 2, JSON_ERROR_INVALID},
        // A key twice before the bound, and past it, where keys are no longer compared.
        {R"([{"a":1,"a":2},0,0,0])", 7, JSON_ERROR_INVALID},
        {R"([{"a":1,"a":2},0,0,0])", 4, JSON_ERROR_TOO_MANY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + " / " + std::to_string(c.bound));
        std::string text = c.text;
        json_ctx ctx;
        json_init_ctx(&ctx);
        const json_token *root = json_read_strict(&ctx, text.data(), int32_t(text.size()), c.bound);
        EXPECT_EQ(c.error, ctx.error);
        EXPECT_EQ(c.error == JSON_OK, root != nullptr);
        if (c.error != JSON_OK) {
            EXPECT_EQ(0, ctx.capacity);
        } else {
            EXPECT_EQ(std::max(c.bound, 16), ctx.capacity);
        }
        json_free_ctx(&ctx);
    }
}

// Every level of a deep text is held as what it opened, an object or an array, however the
// levels follow each other: a closer that does not match its opener, at any depth, is no JSON.
TEST(JsonStrict, EveryLevelClosesWithItsOwnCloser) {
    const auto run = [](int n, const std::string &open) {
        std::string s;
        for (int i = 0; i < n; i++) s += open;
        return s;
    };
    const std::string obj = R"({"a":)";
    struct Case {
        std::string text;
        bool strict;
    };
    const Case cases[] = {
        {run(70, "[") + obj + run(70, "[") + "1" + run(70, "]") + "}" + run(70, "]"), true},
        {run(70, "[") + obj + run(70, "[") + "1" + run(70, "]") + "]" + run(70, "]"), false},
        {run(70, "[") + obj + run(70, "[") + "1" + run(69, "]") + "}" + run(71, "]"), false},
        {run(63, "[") + obj + "[" + obj + "1}]}" + run(63, "]"), true},
        {run(63, "[") + obj + "[" + obj + "1]]}" + run(63, "]"), false},
        {run(64, "[ ") + obj + "1}" + run(64, "]"), true},
        {run(64, "[ ") + obj + "1]" + run(64, "]"), false},
        {run(200, obj + "[") + "1" + run(200, "]}"), true},
        {run(200, obj + "[") + "1" + run(199, "]}") + "}}", false},
        {run(130, "[") + "1," + run(130, "[") + run(260, "]"), true},
        {run(130, "[") + "1," + run(130, "[") + run(259, "]"), false},
        // Levels that held objects hold the arrays of a later run.
        {"[" + run(100, obj) + "1" + run(100, "}") + "," + run(100, "[") + run(101, "]"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(c.strict, json_strict_text(c.text.data(), int64_t(c.text.size())));
    }
}

// The members of a text too large to parse are found by name at the top: the root's, or each
// element's of a root array, never one deeper, each object's first, as written.
TEST(JsonStrict, FindGivesTheMembersOfTheRootOrOfItsElements) {
    struct Case {
        std::string_view text;
        int32_t count;
        std::vector<std::pair<int32_t, std::string>> found;  // element, value text
    };
    const Case cases[] = {
        {R"({"id":"a","method":"m"})", 1, {{-1, R"("a")"}}},
        {R"({"params":{"id":"inner"},"id":"own"})", 1, {{-1, R"("own")"}}},
        {R"({"params":[{"id":1}]})", 0, {}},
        {R"({"\u0069d":"e\u0301", "id" : 7})", 1, {{-1, R"("e\u0301")"}}},
        {R"({"id":{"a":1},"x":2})", 0, {}},
        {R"({"id":null})", 1, {{-1, "null"}}},
        {R"([{"id":1},2,{"a":{"id":3}},[{"id":5}],{"id":-4.5e1}])", 2, {{0, "1"}, {4, "-4.5e1"}}},
        {R"([{"id":1},{"id":2},{"id":3}])", 3, {{0, "1"}, {1, "2"}}},
        // Arrays that open one inside the other are taken as one run: the elements still count.
        {R"([[[[]]],{"id":1}])", 1, {{1, "1"}}},
        {R"([ [ [],[[ ]] ] ,{"id":2},[[{"id":3}]],{"id":4}])", 2, {{1, "2"}, {3, "4"}}},
        {R"([{"id":1},{"id":2)", -1, {}},
        {"{\"id\":\"\xff\"}", -1, {}},
        {R"({"id":1} x)", -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        json_found found[2] = {};
        const int32_t n = json_strict_find(c.text.data(), int64_t(c.text.size()), "id", found, 2);
        EXPECT_EQ(c.count, n);
        std::vector<std::pair<int32_t, std::string>> got;
        for (int32_t i = 0; i < std::min(n, 2); i++)
            got.emplace_back(found[i].element,
                             std::string(c.text.substr(size_t(found[i].start),
                                                       size_t(found[i].end - found[i].start))));
        EXPECT_EQ(c.found, got);
    }
}

// The reader finds in its one pass what json_strict_find finds, whether the text is read or refused
// for its size; a text that is not JSON finds nothing.
TEST(JsonStrict, ReadStrictFindsTheMembersOfItsOnePass) {
    struct Case {
        std::string_view text;
        int32_t bound;
        uint8_t error;
        int32_t count;
    };
    const Case cases[] = {
        {R"({"id":"a","method":"m"})", 0, JSON_OK, 1},
        {R"({"id":"a","method":"m"})", 2, JSON_ERROR_TOO_MANY, 1},
        {R"({"params":{"id":"inner"},"id":"own"})", 3, JSON_ERROR_TOO_MANY, 1},
        {R"({"\u0069d":"e\u0301", "id" : 7})", 3, JSON_ERROR_TOO_MANY, 1},
        {R"({"id":{"a":1},"x":2})", 0, JSON_OK, 0},
        {R"([{"id":1},2,3,{"a":{"id":3}},[{"id":5}],{"id":-4.5e1}])", 0, JSON_OK, 2},
        {R"([{"id":1},2,3,{"a":{"id":3}},[{"id":5}],{"id":-4.5e1}])", 4, JSON_ERROR_TOO_MANY, 2},
        {R"([{"id":1},{"id":2},{"id":3}])", 2, JSON_ERROR_TOO_MANY, 3},
        {R"([{"id":1},{"id":2},{"id":3},x])", 2, JSON_ERROR_INVALID, -1},
        {R"([{"id":1},{"id":1,"id":2}])", 0, JSON_ERROR_INVALID, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " / " + std::to_string(c.bound));
        std::string text(c.text);
        json_ctx ctx;
        json_init_ctx(&ctx);
        json_found found[2] = {};
        int32_t n = 0;
        const uint64_t read = json_stat_strict_bytes;
        json_read_strict_find(&ctx, text.data(), int32_t(text.size()), c.bound, "id", found, 2, &n);
        EXPECT_EQ(read + text.size(), json_stat_strict_bytes);
        EXPECT_EQ(c.error, ctx.error);
        EXPECT_EQ(c.count, n);
        if (c.error != JSON_ERROR_INVALID) {
            json_found alone[2] = {};
            ASSERT_EQ(n, json_strict_find(c.text.data(), int64_t(c.text.size()), "id", alone, 2));
            for (int32_t i = 0; i < std::min(n, 2); i++) {
                EXPECT_EQ(alone[i].element, found[i].element);
                EXPECT_EQ(alone[i].start, found[i].start);
                EXPECT_EQ(alone[i].end, found[i].end);
            }
        }
        json_free_ctx(&ctx);
    }
}

// The reader whose room grows finds every member in its one pass, as many as its limit lets it
// keep, and counts them all: a batch of any size refused for its size is answered without a
// second pass over it.
TEST(JsonStrict, ReadStrictGathersEveryMemberInItsOnePass) {
    const auto batch = [](int n) {
        std::string text = "[";
        for (int i = 0; i < n; i++)
            text += (i != 0 ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"v\":[0,0]}";
        return text + "]";
    };
    struct Case {
        std::string text;
        int32_t limit;
        int32_t count, kept;
    };
    const Case cases[] = {
        {batch(3), 1000, 3, 3},
        {batch(1500), 2000, 1500, 1500},
        {batch(1500), 1001, 1500, 1001},
        {batch(1500), INT32_MAX, 1500, 1500},
        {R"({"id":"a","params":[0,0,0,0,0]})", 1000, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40) + " / " + std::to_string(c.limit));
        std::string text = c.text;
        json_ctx ctx;
        json_init_ctx(&ctx);
        json_found *found = nullptr;
        int32_t room = 0, n = 0;
        const uint64_t read = json_stat_strict_bytes;
        json_read_strict_gather(&ctx, text.data(), int32_t(text.size()), 4, "id", &found, &room,
                                c.limit, &n);
        EXPECT_EQ(read + text.size(), json_stat_strict_bytes);
        EXPECT_EQ(JSON_ERROR_TOO_MANY, ctx.error);
        EXPECT_EQ(c.count, n);
        ASSERT_GE(room, c.kept);
        std::vector<json_found> alone(size_t(c.count));
        ASSERT_EQ(c.count, json_strict_find(c.text.data(), int64_t(c.text.size()), "id",
                                            alone.data(), c.count));
        for (int32_t i = 0; i < c.kept; i++) {
            EXPECT_EQ(alone[size_t(i)].element, found[i].element);
            EXPECT_EQ(alone[size_t(i)].start, found[i].start);
            EXPECT_EQ(alone[size_t(i)].end, found[i].end);
        }
        free(found);
        json_free_ctx(&ctx);
    }
}

}  // namespace
